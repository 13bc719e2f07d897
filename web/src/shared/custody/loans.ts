// Loans: the recipient directory behind the people picker, the recipient a picker key names,
// the parameters of `loan_drive` and `reassign_drive_loan`, `return_drive`, the newest loan of
// a drive, the hand-over signature, local calendar dates and the return notice and request
// (module `returnRequest`).
import { hosted, rpc, refusalOf, uploadObject, invokeFunction } from "../hosted";
import { HostedError, toHostedError } from "../hosted/errors";
import { loadContextConnections, type ConnectedPeer } from "../connections";
import type { PersonSnapshot } from "./chain";

export interface DirectoryMember {
  id: string;
  full_name: string;
  email: string | null;
}
export interface DirectoryContact {
  id: string;
  name: string;
  email: string | null;
}

export interface RecipientDirectory {
  isTeamAccount: boolean;
  teamMembers: DirectoryMember[];
  connections: ConnectedPeer[];
  contacts: DirectoryContact[];
  teamName: string | null;
  defaultCanSnapshot: boolean;
  defaultCanEditDetails: boolean;
  requireSignature: boolean;
}

export const fallbackDirectory = (teamId: string | null): RecipientDirectory => ({
  isTeamAccount: !!teamId,
  teamMembers: [],
  connections: [],
  contacts: [],
  teamName: null,
  defaultCanSnapshot: true,
  defaultCanEditDetails: true,
  requireSignature: !!teamId,
});

function rows<T>(a: { data: unknown; error: unknown }): T[] {
  if (a.error) throw toHostedError(a.error);
  return (a.data as T[] | null) ?? [];
}
const low = (v: string | null | undefined) => (v ?? "").trim().toLowerCase();

/** The people a drive can go to; a failed load gives the fallback directory. */
export async function loadRecipientDirectory(
  drive: { id: string | null; team_id: string | null },
  userId: string,
): Promise<RecipientDirectory> {
  const teamId = drive.team_id;
  try {
    const db = hosted();
    const [members, connections, contacts, settings, profile, own] = await Promise.all([
      teamId
        ? db
            .from("team_members")
            .select("member_user_id")
            .eq("team_id", teamId)
            .eq("status", "active")
            .then(rows<{ member_user_id: string }>)
        : Promise.resolve([]),
      loadContextConnections({ userId, activeTeamId: teamId }),
      (teamId
        ? db.from("contacts").select("id,name,email").eq("team_id", teamId)
        : db.from("contacts").select("id,name,email").eq("owner_id", userId).is("team_id", null)
      )
        .is("deleted_at", null)
        .then(rows<{ id: string; name: string | null; email: string | null }>),
      teamId
        ? db
            .from("team_settings")
            .select("team_name,default_loan_can_snapshot,default_loan_can_edit_details,require_signature_globally")
            .eq("team_id", teamId)
            .maybeSingle()
            .then((a) => a.data as Record<string, unknown> | null)
        : null,
      teamId
        ? null
        : db
            .from("profiles")
            .select("default_loan_can_snapshot,default_loan_can_edit_details")
            .eq("id", userId)
            .maybeSingle()
            .then((a) => a.data as Record<string, unknown> | null),
      drive.id
        ? db
            .from("hard_drives")
            .select("require_signature")
            .eq("id", drive.id)
            .maybeSingle()
            .then((a) => a.data as { require_signature?: boolean } | null)
        : null,
    ]);
    const team = teamId
      ? await db
          .from("teams")
          .select("name")
          .eq("id", teamId)
          .maybeSingle()
          .then((a) => (a.data as { name?: string } | null)?.name ?? null)
      : null;
    const ids = members.map((m) => m.member_user_id);
    const profiles = ids.length
      ? rows<{ id: string; full_name: string | null; email: string | null }>(
          await db.from("profiles").select("id,full_name,email").in("id", ids),
        )
      : [];
    const byId = new Map(profiles.map((p) => [p.id, p]));
    const teamMembers = ids.map((id) => {
      const p = byId.get(id);
      const name = p?.full_name?.trim() || p?.email || (id === userId ? "You" : "");
      return { id, full_name: id === userId ? `${name || "You"} (You)` : name, email: p?.email ?? null };
    });
    const known = new Set([...teamMembers.map((m) => low(m.email)), ...connections.map((c) => low(c.email))].filter(Boolean));
    const src = (settings ?? profile ?? {}) as Record<string, unknown>;
    return {
      isTeamAccount: !!teamId,
      teamMembers,
      connections,
      contacts: contacts
        .filter((c) => !known.has(low(c.email)))
        .map((c) => ({ id: c.id, name: c.name?.trim() || c.email || "Contact", email: c.email })),
      teamName: team,
      defaultCanSnapshot: src.default_loan_can_snapshot !== false,
      defaultCanEditDetails: src.default_loan_can_edit_details !== false,
      requireSignature: teamId
        ? settings?.require_signature_globally === true || own?.require_signature === true
        : own?.require_signature === true,
    };
  } catch {
    return fallbackDirectory(teamId);
  }
}

export type RecipientKind = "member" | "connection" | "connteam" | "contact";

export interface Recipient {
  kind: RecipientKind;
  id: string;
  name: string;
  email: string | null;
  peerTeamId: string | null;
  teamName: string | null;
}

/** The recipient a picker key names in a directory (a connected team's member by its loaded members). */
export function recipientOf(
  key: string,
  dir: RecipientDirectory,
  connectedMembers: Map<
    string,
    { member_user_id: string; profile: { full_name: string | null; email: string | null } | null }[]
  > = new Map(),
): Recipient | null {
  if (key.startsWith("member:")) {
    const m = dir.teamMembers.find((x) => x.id === key.slice(7));
    return m
      ? { kind: "member", id: m.id, name: m.full_name || m.email || "Team member", email: m.email, peerTeamId: null, teamName: null }
      : null;
  }
  if (key.startsWith("contact:")) {
    const c = dir.contacts.find((x) => x.id === key.slice(8));
    return c ? { kind: "contact", id: c.id, name: c.name || "Contact", email: c.email, peerTeamId: null, teamName: null } : null;
  }
  if (key.startsWith("connteam:")) {
    const [, conn, user] = key.split(":");
    const c = dir.connections.find((x) => x.id === conn && x.team_id) ?? dir.connections.find((x) => x.id === conn);
    if (!c) return null;
    const m = (connectedMembers.get(c.team_id ?? "") ?? []).find((x) => x.member_user_id === user);
    const name = m?.profile?.full_name?.trim() || m?.profile?.email || (user === c.id ? c.full_name || c.email : null) || "Connection";
    return { kind: "connteam", id: user, name, email: m?.profile?.email ?? null, peerTeamId: c.team_id, teamName: c.team_name };
  }
  const c = dir.connections.find((x) => x.id === key && !x.team_id) ?? dir.connections.find((x) => x.id === key);
  return c
    ? {
        kind: "connection",
        id: c.id,
        name: c.full_name?.trim() || c.email || "Connection",
        email: c.email,
        peerTeamId: c.team_id,
        teamName: c.team_name,
      }
    : null;
}

export interface LoanInput {
  driveId: string;
  driveTeamId: string | null;
  actorId: string;
  recipient: Recipient;
  ownTeamName: string | null;
  canSnapshot: boolean;
  canEditDetails: boolean;
  dueDate: string | null;
  signaturePath: string | null;
  signedBy: string | null;
  actorSnapshot: PersonSnapshot;
}

/** The named parameters of `loan_drive` for one recipient. */
export function loanParams(i: LoanInput): Record<string, unknown> {
  const signed = i.signedBy ? ` — signed by ${i.signedBy}` : "";
  const r = i.recipient;
  const base = {
    p_drive_id: i.driveId,
    p_actor_team_id: i.driveTeamId,
    p_can_snapshot: i.canSnapshot,
    p_can_edit_details: i.canEditDetails,
    p_signature_url: i.signaturePath,
    p_signed_by: i.signedBy,
    p_location_id: null,
    p_location_name: null,
    p_due_date: i.dueDate,
    p_actor_snapshot: i.actorSnapshot,
  };
  switch (r.kind) {
    case "member":
      return {
        ...base,
        p_recipient_id: r.id,
        p_recipient_team_id: i.driveTeamId,
        p_contact_id: null,
        p_custodian_id: r.id,
        p_description: `Loaned to ${r.name} (team member)${signed}`,
        p_notify: true,
        p_notify_team_id: i.driveTeamId,
        p_notify_message: i.ownTeamName,
      };
    case "connection":
      return {
        ...base,
        p_recipient_id: r.id,
        p_recipient_team_id: r.peerTeamId,
        p_contact_id: null,
        p_custodian_id: r.id,
        p_description: `Loaned to ${r.name}${signed}`,
        p_notify: true,
        p_notify_team_id: r.peerTeamId,
        p_notify_message: i.ownTeamName,
      };
    case "connteam":
      return {
        ...base,
        p_recipient_id: r.id,
        p_recipient_team_id: r.peerTeamId,
        p_contact_id: null,
        p_custodian_id: r.id,
        p_description: `Loaned to ${r.teamName || "connected team"} (connected team member)${signed}`,
        p_notify: true,
        p_notify_team_id: r.peerTeamId,
        p_notify_message: i.ownTeamName,
      };
    case "contact":
      return {
        ...base,
        p_recipient_id: null,
        p_recipient_team_id: null,
        p_contact_id: r.id,
        p_custodian_id: i.actorId,
        p_description: `Loaned to ${r.name} (contact)${signed}`,
        p_notify: false,
        p_notify_team_id: null,
        p_notify_message: null,
      };
  }
}

/** The named parameters of `reassign_drive_loan`. */
export function reassignParams(
  shareId: string,
  r: Recipient,
  ctx: { actorId: string; driveTeamId: string | null; oldHolderName: string | null; actorSnapshot: PersonSnapshot },
): Record<string, unknown> {
  const common = {
    p_share_id: shareId,
    p_actor_snapshot: ctx.actorSnapshot,
    p_old_holder_name: ctx.oldHolderName || "borrower",
    p_new_holder_name: r.name,
  };
  if (r.kind === "contact")
    return { ...common, p_new_recipient_id: null, p_new_contact_id: r.id, p_new_custodian_id: ctx.actorId, p_new_recipient_team_id: null };
  if (r.kind === "member")
    return {
      ...common,
      p_new_recipient_id: r.id,
      p_new_contact_id: null,
      p_new_custodian_id: r.id,
      p_new_recipient_team_id: ctx.driveTeamId,
    };
  return { ...common, p_new_recipient_id: r.id, p_new_contact_id: null, p_new_custodian_id: r.id, p_new_recipient_team_id: r.peerTeamId };
}

/** The text a failed loan or reassignment shows. */
export function loanErrorText(e: unknown): string {
  const x = (e ?? {}) as { message?: unknown; code?: unknown; details?: unknown; hint?: unknown };
  const s = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);
  const parts = [
    s(x.message) ? s(x.message)! + (s(x.code) ? ` (${s(x.code)})` : "") : s(x.code) ? `(${s(x.code)})` : null,
    s(x.details),
    s(x.hint),
  ].filter(Boolean);
  return parts.length ? parts.join(" · ") : "Loan-out failed. Please try again.";
}

/** Calls a procedure that answers refusals as data; a refusal is raised with its text. */
export async function callRefusing(name: string, params: Record<string, unknown>): Promise<unknown> {
  const answer = await rpc(name, params);
  const refusal = refusalOf(answer);
  if (refusal) throw new HostedError(refusal);
  return answer;
}

export const loanDrive = (params: Record<string, unknown>) => callRefusing("loan_drive", params);
export const reassignDriveLoan = (params: Record<string, unknown>) => callRefusing("reassign_drive_loan", params).then(() => {});

export interface ReturnInput {
  driveId: string;
  shareId: string | null;
  actorTeamId: string | null;
  actorSnapshot: PersonSnapshot;
  description: string;
  notify: boolean;
  returnLocationId?: string | null;
}

export async function returnDrive(i: ReturnInput): Promise<void> {
  await callRefusing("return_drive", {
    p_drive_id: i.driveId,
    p_share_id: i.shareId,
    p_actor_team_id: i.actorTeamId,
    p_return_location_id: i.returnLocationId ?? null,
    p_actor_snapshot: i.actorSnapshot,
    p_description: i.description,
    p_notify: i.notify,
    p_recipient_snapshot: null,
  });
}

export interface LoanRow {
  id: string;
  drive_id: string;
  recipient_id: string | null;
  contact_id: string | null;
  recipient_team_id: string | null;
  owner_id: string;
  owner_team_id: string | null;
  return_requested: boolean;
  return_request_message: string | null;
  return_requested_at: string | null;
  return_direction: string | null;
  created_at: string;
}

/** The drive's current loan (its newest row), or null. */
export async function newestLoan(driveId: string): Promise<LoanRow | null> {
  const { data, error } = await hosted()
    .from("drive_shares")
    .select(
      "id,drive_id,recipient_id,contact_id,recipient_team_id,owner_id,owner_team_id,return_requested,return_request_message,return_requested_at,return_direction,created_at",
    )
    .eq("drive_id", driveId)
    .order("created_at", { ascending: false })
    .limit(1);
  if (error) throw toHostedError(error);
  return ((data ?? [])[0] ?? null) as LoanRow | null;
}

// ---------------------------------------------------------------- signature

export const SIGNATURE_WIDTH = 460;
export const SIGNATURE_HEIGHT = 130;

/** Whether a drawn signature has ink: any pixel with a colour channel below 250. */
export function hasInk(pixels: Uint8ClampedArray): boolean {
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] > 0 && (pixels[i] < 250 || pixels[i + 1] < 250 || pixels[i + 2] < 250)) return true;
  }
  return false;
}

/** Stores a signature PNG under "<drive id>/<ms>.png" (never overwriting); answers the path, or null when the upload failed. */
export async function storeSignature(driveId: string, png: Blob, now = Date.now()): Promise<string | null> {
  const path = `${driveId}/${now}.png`;
  try {
    await uploadObject("drive-signatures", path, png, { contentType: "image/png", upsert: false });
    return path;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- dates

const pad = (n: number) => String(n).padStart(2, "0");

/** A day as YYYY-MM-DD in the Mac's own time zone. */
export const localDate = (d: Date = new Date()): string => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** "Mon D, YYYY" of a YYYY-MM-DD day. */
export function dueText(day: string): string {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

export interface CalendarDay {
  date: string;
  day: number;
  inMonth: boolean;
  isToday: boolean;
  selectable: boolean;
}

/** The weeks (from Sunday) of a month; days before today cannot be chosen, nor those of the neighbouring months. */
export function monthGrid(year: number, month: number, today: string = localDate()): CalendarDay[][] {
  const first = new Date(year, month, 1);
  const start = new Date(year, month, 1 - first.getDay());
  const weeks: CalendarDay[][] = [];
  const cur = new Date(start);
  do {
    const week: CalendarDay[] = [];
    for (let i = 0; i < 7; i++) {
      const date = localDate(cur);
      const inMonth = cur.getMonth() === month;
      week.push({ date, day: cur.getDate(), inMonth, isToday: date === today, selectable: inMonth && date >= today });
      cur.setDate(cur.getDate() + 1);
    }
    weeks.push(week);
  } while (cur.getMonth() === month);
  return weeks;
}

// ---------------------------------------------------------------- return notice and request

export const returnRequest = {
  /** The borrower announces a return in person: the loan row, a notice to the owner, the chain. */
  async announce(loan: LoanRow, ownerLabel: string | null, userId: string, actorSnapshot: PersonSnapshot): Promise<void> {
    const { data, error } = await hosted()
      .from("drive_shares")
      .update({
        return_requested: true,
        return_request_message: null,
        return_requested_at: new Date().toISOString(),
        return_direction: "borrower_returns",
      })
      .eq("id", loan.id)
      .select("id");
    if (error || !data || data.length === 0) throw new HostedError("That didn't send. Try again, or return it from the website.");
    await hosted().from("team_notifications").insert({
      recipient_id: loan.owner_id,
      actor_id: userId,
      drive_id: loan.drive_id,
      type: "connection_return_request_sent",
      message: null,
      action_required: true,
      team_id: loan.owner_team_id,
    });
    await rpc("log_custody_annotation", {
      p_drive_id: loan.drive_id,
      p_event_type: "connection_return_req",
      p_description: `Returning to ${ownerLabel || "the owner"}`,
      p_metadata: {},
      p_actor_team_id: loan.recipient_team_id,
      p_actor_snapshot: actorSnapshot,
      p_recipient_id: loan.owner_id,
      p_recipient_team_id: loan.owner_team_id,
    }).catch(() => {});
  },

  /** The owner asks for the drive back; the e-mail is held back when a label is to be bought. */
  async ask(
    loan: LoanRow,
    borrower: string | null,
    message: string,
    userId: string,
    actorSnapshot: PersonSnapshot,
    sendEmail = true,
  ): Promise<void> {
    const text = message.trim() || null;
    const { data, error } = await hosted()
      .from("drive_shares")
      .update({
        return_requested: true,
        return_request_message: text,
        return_requested_at: new Date().toISOString(),
        return_direction: "owner_requests",
      })
      .eq("id", loan.id)
      .select("id");
    if (error || !data || data.length === 0) throw new HostedError("That didn't send. Try again, or ask from the website.");
    if (loan.recipient_id) {
      await hosted().from("team_notifications").insert({
        recipient_id: loan.recipient_id,
        actor_id: userId,
        drive_id: loan.drive_id,
        type: "connection_return_requested",
        message: text,
        action_required: true,
        team_id: loan.recipient_team_id,
      });
    }
    await rpc("log_custody_annotation", {
      p_drive_id: loan.drive_id,
      p_event_type: "connection_return_req",
      p_description: `Return requested from ${borrower || "the borrower"}` + (text ? `: "${text}"` : ""),
      p_metadata: {},
      p_actor_team_id: loan.owner_team_id,
      p_actor_snapshot: actorSnapshot,
      p_recipient_id: loan.recipient_id,
      p_recipient_team_id: loan.recipient_team_id,
    }).catch(() => {});
    if (sendEmail) await returnRequest.sendEmail(loan, text);
  },

  async sendEmail(loan: LoanRow, message: string | null): Promise<void> {
    await invokeFunction("send-return-request-email", {
      driveId: loan.drive_id,
      shareId: loan.id,
      direction: "owner_requests",
      message,
    }).catch(() => {});
  },
};

/** Whether the owner has asked for this loan's drive back already. */
export const askedBack = (loan: Pick<LoanRow, "return_requested" | "return_direction">) =>
  loan.return_requested && loan.return_direction === "owner_requests";

/** The owner's button on a lent drive: a first ask, then "Ship it back" while the owner may buy a
 *  label and nothing is on its way, else another ask. */
export function askBackButton(
  loan: Pick<LoanRow, "return_requested" | "return_direction">,
  o: { shippingOn: boolean; shipmentActive: boolean },
): { label: "Ask for it back" | "Ask again" | "Ship it back"; title: string; ships: boolean } {
  const asked = askedBack(loan);
  if (asked && o.shippingOn && !o.shipmentActive)
    return { label: "Ship it back", title: "Buy a prepaid label so they can send it back", ships: true };
  return { label: asked ? "Ask again" : "Ask for it back", title: "Send them a note asking for the drive back", ships: false };
}

/** The ask dialog's texts: the borrower line, the earlier ask (when there was one) and the note's placeholder. */
export function askBackTexts(
  loan: Pick<LoanRow, "return_requested" | "return_direction" | "return_requested_at">,
  borrower: string | null,
  label: string | null,
) {
  const who = borrower?.trim() || null;
  const first = who?.split(/\s+/)[0] || "there";
  const at = askedBack(loan) && loan.return_requested_at ? new Date(loan.return_requested_at) : null;
  return {
    from: `From ${who ?? "the borrower"}`,
    already:
      at && !Number.isNaN(at.getTime())
        ? `You already asked on ${at.toLocaleDateString("en-US", { month: "long", day: "numeric" })}. Asking again sends another note.`
        : null,
    placeholder: `Hi ${first}, could you send ${label?.trim() || "the drive"} back when you get a chance? Thanks.`,
    labelLine: `We email it to ${who ?? "the borrower"}, they pack the box, you get the drive.`,
  };
}
