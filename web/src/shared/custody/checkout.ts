// Check-out and check-in (module `qrScanSession`): whether a drive is out, the loan facts a
// check-in carries, the recipient key of the people picker turned into loan parameters, and
// the two batch operations. It is handed the hosted client once at start.
import type { SupabaseClient } from "@supabase/supabase-js";
import { HostedError, toHostedError } from "../hosted/errors";
import { refusalOf } from "../hosted/database";
import type { ConnectedPeer } from "../connections";
import type { NotificationRequest } from "../frame/notifier";
import { actorSnapshot, type CustodySummary, type CustodyType } from "./chain";
import { newestLoan, returnDrive } from "./loans";

export interface LoanFacts {
  shareId: string | null;
  recipientId: string | null;
  recipientName: string | null;
  contactId: string | null;
  contactName: string | null;
  scheduledReturnId: string | null;
  hasActiveLoan: boolean;
}

export interface CheckinEntry {
  drive_id: string;
  has_active_loan: boolean;
  share_id: string | null;
  recipient_id: string | null;
  scheduled_return_id: string | null;
  borrower_name: string;
  scanned_at: number;
}

export interface RecipientParams {
  p_recipient_id: string | null;
  p_recipient_team_id: string | null;
  p_contact_id: string | null;
  p_custodian_id: string;
  p_notify: boolean;
  p_notify_team_id: string | null;
  suffix: string;
}

/**
 * What a recipient key becomes: "member:<user>", "connteam:<connection>:<user>",
 * "contact:<contact>", or a connection's user id. A contact's custodian is the acting user and
 * nobody is notified.
 */
export function recipientParams(
  key: string,
  ctx: { actorId: string; activeTeamId: string | null; connections: readonly Pick<ConnectedPeer, "id" | "team_id">[] },
): RecipientParams {
  const teamOf = (id: string, wantTeam: boolean) => {
    const same = ctx.connections.filter((c) => c.id === id);
    return (same.find((c) => (wantTeam ? !!c.team_id : !c.team_id)) ?? same[0])?.team_id ?? null;
  };
  if (key.startsWith("member:")) {
    const u = key.slice(7);
    return {
      p_recipient_id: u,
      p_recipient_team_id: ctx.activeTeamId,
      p_contact_id: null,
      p_custodian_id: u,
      p_notify: true,
      p_notify_team_id: ctx.activeTeamId,
      suffix: " (team member)",
    };
  }
  if (key.startsWith("connteam:")) {
    const [, conn, u] = key.split(":");
    const team = teamOf(conn, true);
    return {
      p_recipient_id: u,
      p_recipient_team_id: team,
      p_contact_id: null,
      p_custodian_id: u,
      p_notify: true,
      p_notify_team_id: team,
      suffix: " (connected team member)",
    };
  }
  if (key.startsWith("contact:")) {
    return {
      p_recipient_id: null,
      p_recipient_team_id: null,
      p_contact_id: key.slice(8),
      p_custodian_id: ctx.actorId,
      p_notify: false,
      p_notify_team_id: null,
      suffix: " (contact)",
    };
  }
  const team = teamOf(key, false);
  return {
    p_recipient_id: key,
    p_recipient_team_id: team,
    p_contact_id: null,
    p_custodian_id: key,
    p_notify: true,
    p_notify_team_id: team,
    suffix: "",
  };
}

/** The name drives go back to at a check-in. */
export function ownerName(teamName: string | null, profileName: string | null, actorName: string | null, email: string | null): string {
  return [teamName, profileName, actorName, email].map((v) => (v ?? "").trim()).find((v) => v !== "") ?? "Owner";
}

export function checkinEntry(driveId: string, f: LoanFacts, scannedAt?: number | null): CheckinEntry {
  return {
    drive_id: driveId,
    has_active_loan: f.hasActiveLoan,
    share_id: f.shareId,
    recipient_id: f.recipientId,
    scheduled_return_id: f.scheduledReturnId,
    borrower_name: f.recipientName ?? f.contactName ?? "borrower",
    scanned_at: typeof scannedAt === "number" ? scannedAt : Date.now(),
  };
}

export interface Snapshot {
  full_name: string | null;
  email: string | null;
}

export interface CheckoutInput {
  driveIds: string[];
  actorId: string;
  activeTeamId: string | null;
  actorSnapshot: Snapshot;
  recipient: RecipientParams;
  recipientName: string;
  canSnapshot: boolean;
  canEditDetails: boolean;
  teamName: string | null;
  dueDate: string | null;
  via: string;
}

export interface CheckinInput {
  entries: CheckinEntry[];
  actorId: string;
  activeTeamId: string | null;
  actorSnapshot: Snapshot;
  ownerName: string;
}

export function qrScanSession(db: SupabaseClient) {
  const fail = (prefix: string, e: unknown): never => {
    const h = toHostedError(e);
    throw new HostedError(`${prefix} ${h.message}`, { code: h.code, hint: h.hint });
  };
  async function currentCustody(driveId: string) {
    const { data, error } = await db
      .from("v_current_custody")
      .select("custody_type,custodian_user_id,custodian_contact_id")
      .eq("drive_id", driveId)
      .limit(1);
    if (error) fail("Couldn't look up who holds this drive.", error);
    return ((data ?? [])[0] ?? null) as {
      custody_type: string;
      custodian_user_id: string | null;
      custodian_contact_id: string | null;
    } | null;
  }
  async function call(name: string, params: Record<string, unknown>): Promise<void> {
    const { data, error } = await db.rpc(name, params);
    if (error) throw toHostedError(error);
    const refusal = refusalOf(data);
    if (refusal) throw new HostedError(refusal);
  }
  return {
    /** A drive with a loan row, or with custody other than the owner's, is out. */
    async isDriveOut(driveId: string): Promise<boolean> {
      const { data, error } = await db.from("drive_shares").select("id").eq("drive_id", driveId).limit(1);
      if (error) fail("Couldn't check whether this drive is out.", error);
      if ((data ?? []).length > 0) return true;
      const c = await currentCustody(driveId);
      return !!c && c.custody_type !== "owner";
    },

    async loanFacts(driveId: string): Promise<LoanFacts> {
      const { data, error } = await db
        .from("drive_shares")
        .select("id,recipient_id,contact_id")
        .eq("drive_id", driveId)
        .order("created_at", { ascending: false })
        .limit(1);
      if (error) fail("Couldn't look up this drive's loan.", error);
      const share = ((data ?? [])[0] ?? null) as { id: string; recipient_id: string | null; contact_id: string | null } | null;
      const custody = share ? null : await currentCustody(driveId);
      const active = !!custody && custody.custody_type !== "owner";
      const sr = await db.from("scheduled_returns").select("id").eq("drive_id", driveId).is("returned_at", null).limit(1);
      const recipientId = share?.recipient_id ?? (active ? custody!.custodian_user_id : null);
      const contactId = share?.contact_id ?? (active ? custody!.custodian_contact_id : null);
      const [person, contact] = await Promise.all([
        recipientId
          ? db
              .from("profiles")
              .select("full_name,email")
              .eq("id", recipientId)
              .maybeSingle()
              .then((a) => a.data as Snapshot | null)
          : null,
        contactId
          ? db
              .from("contacts")
              .select("name,email")
              .eq("id", contactId)
              .maybeSingle()
              .then((a) => a.data as { name: string | null; email: string | null } | null)
          : null,
      ]);
      const pick = (...v: (string | null | undefined)[]) => v.map((x) => x?.trim() ?? "").find((x) => x !== "") ?? null;
      return {
        shareId: share?.id ?? null,
        recipientId,
        recipientName: pick(person?.full_name, person?.email),
        contactId,
        contactName: pick(contact?.name, contact?.email),
        scheduledReturnId: ((sr.data ?? [])[0] as { id: string } | undefined)?.id ?? null,
        hasActiveLoan: !!share || active,
      };
    },

    async commitCheckout(i: CheckoutInput): Promise<void> {
      const r = i.recipient;
      await call("commit_checkout", {
        p_drive_ids: i.driveIds,
        p_actor_id: i.actorId,
        p_actor_team_id: i.activeTeamId,
        p_actor_snapshot: i.actorSnapshot,
        p_recipient_id: r.p_recipient_id,
        p_recipient_team_id: r.p_recipient_team_id,
        p_contact_id: r.p_contact_id,
        p_custodian_id: r.p_custodian_id,
        p_notify: r.p_notify,
        p_notify_team_id: r.p_notify_team_id,
        p_can_snapshot: i.canSnapshot,
        p_can_edit_details: i.canEditDetails,
        p_location_id: null,
        p_location_name: null,
        p_notify_message: i.teamName,
        p_due_date: i.dueDate,
        p_description: `Loaned to ${i.recipientName}${r.suffix} via ${i.via}`,
      });
    },

    async commitCheckin(i: CheckinInput): Promise<void> {
      await call("commit_checkin", {
        p_drives: i.entries,
        p_actor_id: i.actorId,
        p_actor_team_id: i.activeTeamId,
        p_actor_snapshot: i.actorSnapshot,
        p_owner_name: i.ownerName,
      });
    },
  };
}

// ---------------------------------------------------------------- single-drive check-in

/** Whether a drive not borrowed can be checked in by itself: it is out (custody other than the owner's). */
export const canCheckIn = (borrowed: boolean | null | undefined, custody: CustodySummary | null): custody is CustodySummary =>
  !borrowed && !!custody && custody.custodyType !== "owner";

/** The confirmation of a single-drive check-in (title "Check in drive"). */
export function checkinConfirmText(custodyType: CustodyType, name: string, possessor: string | null): string {
  if (custodyType === "owner_checkout") return `Check "${name}" back into storage.`;
  return `Confirm that "${name}" has been returned${possessor ? ` by ${possessor}` : ""}.`;
}

/** The tooltip of the popover's "Check in" on a connected drive that is out. */
export function checkinTooltip(custodyType: CustodyType, possessor: string | null): string {
  return custodyType === "owner_checkout" ? "Checked out by you" : `Loaned to ${possessor || "someone"}, but it is plugged in here`;
}

/** The popover's notice after a check-in: `error` is the failure's text, null on success. */
export function checkinNotice(label: string | null, error: string | null): NotificationRequest {
  if (error === null) {
    const text = `${label || "The drive"} is checked in and back in your custody.`;
    return { level: "routine", tone: "success", title: "Checked in", body: text, toast: text };
  }
  const text = `Couldn't check ${label || "the drive"} in. Open the drive to try again.`;
  return { level: "routine", tone: "warning", title: "Couldn't check it in", body: text, toast: text, report: `Check-in failed: ${error}` };
}

/**
 * Checks one drive back in through `return_drive` on its newest share, as the user, naming the
 * possessor (else "borrower") as who returned it. Answers false, writing nothing, when the drive
 * has no share; errors are raised unchanged.
 */
export async function checkInDrive(
  drive: { id: string; team_id: string | null },
  custody: CustodySummary,
  me: { userId: string; email: string | null },
): Promise<boolean> {
  const share = await newestLoan(drive.id);
  if (!share) return false;
  await returnDrive({
    driveId: drive.id,
    shareId: share.id,
    actorTeamId: drive.team_id,
    actorSnapshot: await actorSnapshot(me.userId, me.email),
    description: `Drive returned by ${custody.possessorLabel || "borrower"}`,
    notify: true,
  });
  return true;
}

export type QrScanSession = ReturnType<typeof qrScanSession>;
