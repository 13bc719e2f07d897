// The notices that need the user's answer: loading the open ones (with their actors and team
// names), marking one done, and the answers to each kind's buttons. Features add answers with
// `registerNoticeAnswer`; a button without an answer opens the web app's drives page and fails
// with "Opening Fennel Crag on the web to finish this.".
import { hosted, toHostedError, HostedError } from "../hosted";
import { emit, invoke } from "../shell";
import { AgentEvent } from "../frame/events";
import { openWebAppPage } from "../frame/site";
import { actorSnapshot } from "../custody/chain";
import { callRefusing as refusing, newestLoan, returnDrive } from "../custody/loans";
import type { Notice, NoticeRow } from "./kinds";

const COLUMNS = "id,recipient_id,actor_id,drive_id,team_id,type,message,created_at,action_required,read";
/** Kinds whose team is not looked up: a loan's names its lender's team in the message, an unshare none. */
const NO_TEAM_LOOKUP = new Set(["connection_drive_loaned", "connection_drive_unshared"]);

function rows<T>(a: { data: unknown; error: unknown }): T[] {
  if (a.error) throw toHostedError(a.error);
  return (a.data as T[] | null) ?? [];
}

/** The user's open notices, newest first; raises when the read fails. */
export async function loadOpenNotices(userId: string): Promise<Notice[]> {
  const db = hosted();
  const list = rows<NoticeRow & { hard_drives: { label: string | null; drive_crag_id: string | null } | null }>(
    await db
      .from("team_notifications")
      .select(`${COLUMNS},hard_drives!team_notifications_drive_id_fkey(label,drive_crag_id)`)
      .eq("recipient_id", userId)
      .eq("action_required", true)
      .eq("read", false)
      .order("created_at", { ascending: false }),
  );
  if (list.length === 0) return [];
  const actors = [...new Set(list.map((n) => n.actor_id).filter((a): a is string => !!a))];
  const teams = [...new Set(list.filter((n) => n.team_id && !NO_TEAM_LOOKUP.has(n.type)).map((n) => n.team_id!))];
  const [profiles, settings] = await Promise.all([
    actors.length
      ? db
          .from("profiles")
          .select("id,full_name,email")
          .in("id", actors)
          .then(rows<{ id: string; full_name: string | null; email: string | null }>)
      : [],
    teams.length
      ? db
          .from("team_settings")
          .select("team_id,team_name")
          .in("team_id", teams)
          .then(rows<{ team_id: string; team_name: string | null }>)
      : [],
  ]);
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const names = new Map(settings.map((s) => [s.team_id, s.team_name]));
  return list.map(({ hard_drives, ...n }) => {
    const p = n.actor_id ? byId.get(n.actor_id) : undefined;
    const team =
      n.type === "connection_drive_loaned"
        ? n.message
        : n.type === "connection_drive_unshared"
          ? null
          : n.team_id
            ? (names.get(n.team_id) ?? null)
            : null;
    return {
      ...n,
      drive: hard_drives ?? null,
      actor_profile: p ? { full_name: p.full_name, email: p.email } : null,
      actor_team_name: team,
    };
  });
}

/** Marks one of the user's notices done. */
export async function markNoticeDone(id: string, userId: string): Promise<void> {
  const { error } = await hosted()
    .from("team_notifications")
    .update({ read: true, action_required: false })
    .eq("id", id)
    .eq("recipient_id", userId);
  if (error) throw toHostedError(error);
}

/** The user's teams to accept a connection request into: active memberships with their trimmed `team_name`, else "My team". */
export async function loadAcceptTeams(userId: string): Promise<{ id: string; name: string }[]> {
  const db = hosted();
  const ids = rows<{ team_id: string }>(
    await db.from("team_members").select("team_id").eq("member_user_id", userId).eq("status", "active"),
  ).map((r) => r.team_id);
  if (ids.length === 0) return [];
  const names = new Map(
    rows<{ team_id: string; team_name: string | null }>(await db.from("team_settings").select("team_id,team_name").in("team_id", ids)).map(
      (s) => [s.team_id, s.team_name],
    ),
  );
  return ids.map((id) => ({ id, name: names.get(id)?.trim() || "My team" }));
}

// ---------------------------------------------------------------- answers

export interface AnswerContext {
  notice: Notice;
  userId: string;
  accountEmail: string | null;
  /** The context chosen for accepting a connection request (null: personal). */
  teamId: string | null;
  /** Whether drive shipping is on. */
  shippingOn: boolean;
  now: () => Date;
}

export interface AnswerOutcome {
  /** Shown under the list on success. */
  note?: string | null;
  /** The notice stays open and its card comes back (opening a window, for example). */
  keep?: boolean;
}

export type NoticeAnswer = (ctx: AnswerContext) => Promise<AnswerOutcome | void>;

/** A failure without a message: the card comes back silently. */
export class SilentFailure extends Error {
  constructor() {
    super("");
  }
}

const answers = new Map<string, NoticeAnswer>();
const keyOf = (type: string, button: string) => `${type}|${button}`;

export function registerNoticeAnswer(type: string, button: string, answer: NoticeAnswer): void {
  answers.set(keyOf(type, button), answer);
}

export const WEB_FALLBACK_TEXT = "Opening Fennel Crag on the web to finish this.";
export const OPEN_WINDOW_FAILED = "Couldn't open the Fennel Crag window.";
export const OFFER_ANSWERED = "That offer was already answered.";

/** Runs one button's answer; raises its failure (a `SilentFailure` has no message). */
export async function answerNotice(ctx: AnswerContext, button: string): Promise<AnswerOutcome> {
  const answer = answers.get(keyOf(ctx.notice.type, button));
  if (!answer) {
    void openWebAppPage("/drives");
    throw new HostedError(WEB_FALLBACK_TEXT);
  }
  return (await answer(ctx)) ?? {};
}

const custodyChanged = () => emit(AgentEvent.custodyChanged, {}).catch(() => {});
const needDrive = (n: Notice): string => {
  if (!n.drive_id) throw new SilentFailure();
  return n.drive_id;
};
const needActor = (n: Notice): string => {
  if (!n.actor_id) throw new SilentFailure();
  return n.actor_id;
};
async function tell(row: Record<string, unknown>): Promise<void> {
  const { error } = await hosted().from("team_notifications").insert(row);
  if (error) throw toHostedError(error);
}
const done = (c: AnswerContext) => markNoticeDone(c.notice.id, c.userId);
const personName = (n: Notice, fallback: string) => n.actor_profile?.full_name?.trim() || n.actor_profile?.email || fallback;

async function myName(c: AnswerContext): Promise<string> {
  const s = await actorSnapshot(c.userId, c.accountEmail);
  return s.full_name || s.email || "Recipient";
}

/** Opens the library window at the drive's custody tab; the notice stays open. */
export async function openDriveCustody(driveId: string, ship: boolean): Promise<AnswerOutcome> {
  try {
    await invoke("open_library", { route: `/drive/${driveId}/custody${ship ? "?ship=1" : ""}` });
  } catch {
    throw new HostedError(OPEN_WINDOW_FAILED);
  }
  return { keep: true };
}

/** Answers an ownership offer of the notice's drive made to the user. */
async function answerOwnershipOffer(c: AnswerContext, accept: boolean): Promise<AnswerOutcome> {
  const drive = needDrive(c.notice);
  const offers = rows<{ id: string }>(
    await hosted().from("drive_ownership_offers").select("id").eq("drive_id", drive).eq("offered_to", c.userId).eq("status", "pending"),
  );
  if (offers.length === 0) {
    await done(c);
    return { note: OFFER_ANSWERED };
  }
  await refusing("respond_drive_ownership_offer", { p_offer_id: offers[0].id, p_accept: accept });
  if (accept) await custodyChanged();
  await done(c);
  return {};
}

registerNoticeAnswer("invitation_received", "accept", async (c) => {
  await refusing("respond_team_invite", { p_owner_id: c.notice.actor_id, p_accept: true });
  await done(c);
});
registerNoticeAnswer("invitation_received", "decline", async (c) => {
  await refusing("respond_team_invite", { p_owner_id: c.notice.actor_id, p_accept: false });
  await done(c);
});

registerNoticeAnswer("connection_drive_loaned", "confirm", async (c) => {
  const actor = needActor(c.notice);
  const drive = needDrive(c.notice);
  await refusing("log_custody_annotation", {
    p_drive_id: drive,
    p_event_type: "drive_received",
    p_description: `Drive receipt confirmed (loaned by ${personName(c.notice, "Connection")})`,
    p_actor_team_id: c.notice.team_id,
    p_custodian_id: c.userId,
    p_actor_snapshot: await actorSnapshot(c.userId, c.accountEmail),
    p_notify_recipient: actor,
    p_notify_type: "connection_drive_received",
    p_notify_team_id: c.notice.team_id,
  });
  await done(c);
});

registerNoticeAnswer("connection_drive_loaned", "decline", async (c) => {
  const actor = needActor(c.notice);
  const drive = needDrive(c.notice);
  await refusing("deny_connection_loan", {
    p_notification_id: c.notice.id,
    p_drive_id: drive,
    p_actor_id: actor,
    p_actor_name: personName(c.notice, "Connection"),
    p_my_name: await myName(c),
    p_recipient_team_id: c.notice.team_id,
    p_actor_snapshot: await actorSnapshot(c.userId, c.accountEmail),
  });
  await custodyChanged();
});

registerNoticeAnswer("connection_return_requested", "confirm", async (c) => {
  const drive = needDrive(c.notice);
  const loan = await newestLoan(drive);
  if (!loan) throw new SilentFailure();
  const { error } = await hosted()
    .from("drive_shares")
    .update({
      return_requested: true,
      return_requested_at: c.now().toISOString(),
      return_direction: "borrower_returns",
    })
    .eq("id", loan.id);
  if (error) throw toHostedError(error);
  await tell({
    recipient_id: loan.owner_id,
    actor_id: c.userId,
    drive_id: drive,
    team_id: loan.owner_team_id,
    type: "connection_return_request_sent",
    message: null,
    action_required: true,
  });
  await refusing("log_custody_annotation", {
    p_drive_id: drive,
    p_event_type: "connection_return_req",
    p_description: `Returning to ${personName(c.notice, "the owner")}`,
    p_actor_team_id: c.notice.team_id,
    p_recipient_id: loan.owner_id,
    p_recipient_team_id: loan.owner_team_id,
    p_actor_snapshot: await actorSnapshot(c.userId, c.accountEmail),
  });
  await custodyChanged();
  await done(c);
});
registerNoticeAnswer("connection_return_requested", "ship", async (c) => openDriveCustody(needDrive(c.notice), true));

registerNoticeAnswer("connection_return_request_sent", "ack", async (c) => {
  const drive = needDrive(c.notice);
  const actor = needActor(c.notice);
  await returnDrive({
    driveId: drive,
    shareId: null,
    actorTeamId: c.notice.team_id,
    actorSnapshot: await actorSnapshot(c.userId, c.accountEmail),
    description: "Return confirmed",
    notify: false,
  });
  await custodyChanged();
  await tell({
    recipient_id: actor,
    actor_id: c.userId,
    drive_id: drive,
    team_id: c.notice.team_id,
    type: "connection_return_acknowledged",
    message: null,
    action_required: false,
  });
  await done(c);
});

registerNoticeAnswer("return_request_sent", "ack", async (c) => {
  if (c.notice.actor_id) {
    await tell({
      recipient_id: c.notice.actor_id,
      actor_id: c.userId,
      drive_id: c.notice.drive_id,
      team_id: c.notice.team_id,
      type: "return_request_acknowledged",
      message: null,
      action_required: false,
    });
  }
  await done(c);
});

registerNoticeAnswer("possession_transfer_initiated", "confirm", async (c) => {
  const drive = needDrive(c.notice);
  await refusing("assign_drive_to_member", {
    p_drive_id: drive,
    p_member_id: c.userId,
    p_actor_snapshot: null,
    p_description: "Possession transfer confirmed",
  });
  await custodyChanged();
  if (c.notice.actor_id) {
    await tell({
      recipient_id: c.notice.actor_id,
      actor_id: c.userId,
      drive_id: drive,
      team_id: c.notice.team_id,
      type: "possession_transfer_confirmed",
      message: null,
      action_required: false,
    });
  }
  await done(c);
});

for (const [button, confirmed] of [
  ["confirm", true],
  ["decline", false],
] as const) {
  registerNoticeAnswer("connection_drive_status_check", button, async (c) => {
    const drive = needDrive(c.notice);
    const actor = needActor(c.notice);
    const { error } = await hosted()
      .from("drive_shares")
      .update({ status_check_confirmed: confirmed, status_check_confirmed_at: c.now().toISOString() })
      .eq("drive_id", drive)
      .eq("recipient_id", c.userId);
    if (error) throw toHostedError(error);
    await tell({
      recipient_id: actor,
      actor_id: c.userId,
      drive_id: drive,
      team_id: c.notice.team_id,
      type: "connection_drive_status_response",
      message: confirmed ? "confirmed" : "denied",
      action_required: false,
    });
    await done(c);
  });
}

registerNoticeAnswer("drive_ownership_offered", "accept", (c) => answerOwnershipOffer(c, true));
registerNoticeAnswer("drive_ownership_offered", "decline", (c) => answerOwnershipOffer(c, false));

registerNoticeAnswer("drive_delivered", "open", async (c) => openDriveCustody(needDrive(c.notice), false));

for (const [button, accept] of [
  ["accept", true],
  ["decline", false],
] as const) {
  registerNoticeAnswer("connection_request_received", button, async (c) => {
    const id = c.notice.message?.trim();
    if (!id) throw new SilentFailure();
    const { acceptConnectionRequest, declineConnectionRequest } = await import("../connections/actions");
    try {
      if (accept) await acceptConnectionRequest(id, c.teamId);
      else await declineConnectionRequest(id);
    } catch (e) {
      if (!(e instanceof HostedError && e.code === "already_answered")) throw e;
    }
    await done(c);
  });
}
