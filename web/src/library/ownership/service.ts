// Giving a drive record away: who may, whom to, the pending offer, the owner contact, and the
// send itself. A connection gets an offer (the owner contact is cleared first and put back if
// the offer is refused); a contact or a new person becomes the owner contact, who is invited.
import { hosted, HostedError, toHostedError } from "../../shared/hosted";
import { callRefusing as refusing } from "../../shared/custody/loans";
import { createOwnerContact, loadContextConnections, setConnectionsClient } from "../../shared/connections";
import type { CustodySummary } from "../../shared/custody/chain";
import type { DriveRecord } from "../../shared/drives/records";

export interface Candidate {
  value: string;
  label: string;
}
export interface Candidates {
  connections: Candidate[];
  contacts: Candidate[];
}

/** Whether the user may give this record away: a personal drive's owner, a team drive's team creator. */
export async function fetchDriveIsOwner(record: Pick<DriveRecord, "team_id" | "customer_id">, userId: string): Promise<boolean> {
  if (!record.team_id) return record.customer_id === userId;
  const { data } = await hosted().from("teams").select("created_by").eq("id", record.team_id).maybeSingle();
  return (data as { created_by?: string } | null)?.created_by === userId;
}

/** The menu entry is offered while the drive is with its owner's side and the record is local. */
export function transferOffered(
  record: Pick<DriveRecord, "status" | "borrowed">,
  custody: CustodySummary | null,
  isOwner: boolean,
): boolean {
  if (!isOwner || record.borrowed) return false;
  const atHome = !custody || custody.custodyType === "owner" || custody.custodyType === "owner_checkout";
  return atHome && (!record.status || record.status === "local");
}

export interface OutgoingOffer {
  id: string;
  recipient: string | null;
}

/** A pending offer of this drive to someone other than the user, with the recipient's name. */
export async function fetchOutgoingOwnershipOffer(driveId: string, userId: string): Promise<OutgoingOffer | null> {
  const { data, error } = await hosted()
    .from("drive_ownership_offers")
    .select("id,offered_to")
    .eq("drive_id", driveId)
    .eq("status", "pending")
    .neq("offered_to", userId)
    .limit(1);
  if (error) throw toHostedError(error);
  const o = ((data ?? []) as { id: string; offered_to: string }[])[0];
  if (!o) return null;
  const p = await hosted().from("profiles").select("full_name,email").eq("id", o.offered_to).maybeSingle();
  const prof = p.data as { full_name: string | null; email: string | null } | null;
  return { id: o.id, recipient: prof?.full_name?.trim() || prof?.email || null };
}

/** Connections of the drive's context and its contacts with an e-mail that are not connected and not the owner already. */
export async function fetchOwnershipCandidates(
  record: Pick<DriveRecord, "team_id" | "owner_contact_id">,
  userId: string,
): Promise<Candidates> {
  setConnectionsClient(hosted());
  const [peers, contacts] = await Promise.all([
    loadContextConnections({ userId, activeTeamId: record.team_id }).catch(() => []),
    (record.team_id
      ? hosted().from("contacts").select("id,name,company,email,linked_user_id").eq("team_id", record.team_id)
      : hosted().from("contacts").select("id,name,company,email,linked_user_id").eq("owner_id", userId).is("team_id", null)
    )
      .is("deleted_at", null)
      .order("name", { ascending: true })
      .then(
        (a) =>
          (a.data ?? []) as {
            id: string;
            name: string | null;
            company: string | null;
            email: string | null;
            linked_user_id: string | null;
          }[],
        () => [],
      ),
  ]);
  const seen = new Set<string>();
  const connections: Candidate[] = [];
  for (const p of peers) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    connections.push({ value: p.id, label: p.full_name?.trim() || p.email || "Connection" });
  }
  return {
    connections,
    contacts: contacts
      .filter((c) => c.email?.trim() && !(c.linked_user_id && seen.has(c.linked_user_id)) && c.id !== record.owner_contact_id)
      .map((c) => {
        const name = c.company?.trim() || c.name?.trim();
        return { value: `contact:${c.id}`, label: name ? `${name} · ${c.email}` : c.email! };
      }),
  };
}

/** Sets (or, with null, withdraws) the drive's owner contact. */
export async function setDriveOwnerContact(driveId: string, contactId: string | null): Promise<void> {
  const { data, error } = await hosted().from("hard_drives").update({ owner_contact_id: contactId }).eq("id", driveId).select("id");
  if (error) {
    const e = error as { code?: string; message?: string };
    if (e.code === "23514" || /same context as the drive/i.test(e.message ?? ""))
      throw new HostedError("That contact belongs to a different personal or team context than this drive.");
    throw new HostedError(e.message?.trim() || "Could not update the owner.");
  }
  if (!data || data.length === 0) throw new HostedError("You do not have permission to set the owner of that drive.");
}

export const offerDriveOwnership = (driveId: string, recipientId: string, keepCustody: boolean) =>
  refusing("offer_drive_ownership", { p_drive_id: driveId, p_recipient_id: recipientId, p_keep_custody: keepCustody, p_message: null });
export const cancelOwnershipOffer = (offerId: string) => refusing("cancel_drive_ownership_offer", { p_offer_id: offerId });

export type OwnershipChoice =
  | { kind: "connection"; userId: string; keepCustody: boolean }
  | { kind: "contact"; contactId: string }
  | { kind: "new"; name: string; email: string };

/**
 * Sends the chosen transfer. An offer to a connection clears the owner contact first; when the
 * offer is then refused or fails, the owner contact is set back so no attribution is lost.
 */
export async function sendOwnership(
  record: Pick<DriveRecord, "id" | "team_id" | "owner_contact_id">,
  userId: string,
  choice: OwnershipChoice,
): Promise<void> {
  if (choice.kind === "new") {
    setConnectionsClient(hosted());
    const made = await createOwnerContact({ userId, teamId: record.team_id, name: choice.name, email: choice.email, requireEmail: true });
    if (!made.ok) throw new HostedError(made.message);
    await setDriveOwnerContact(record.id, made.contact.id);
    return;
  }
  if (choice.kind === "contact") {
    await setDriveOwnerContact(record.id, choice.contactId);
    return;
  }
  const previous = record.owner_contact_id;
  if (previous) await setDriveOwnerContact(record.id, null);
  try {
    await offerDriveOwnership(record.id, choice.userId, choice.keepCustody);
  } catch (e) {
    if (previous) await setDriveOwnerContact(record.id, previous).catch(() => {});
    throw e;
  }
}
