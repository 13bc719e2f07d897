// The connections service's writes and the Connections page's data: answering, cancelling and
// removing requests, adding a person (a request or an invitation, recorded as a contact),
// owner contacts, and the page's load. E-mail look-ups match exactly apart from case.
import { HostedError, toHostedError } from "../hosted/errors";
import { refusalOf as refusal } from "../hosted/database";
import { connectionsClient as db, isClosedAccount, peerOf, type ConnectionRow, type ProfileRow } from "./index";

function rows<T>(a: { data: unknown; error: unknown }): T[] {
  if (a.error) throw toHostedError(a.error);
  return (a.data as T[] | null) ?? [];
}
const trimmed = (v: string | null | undefined): string | null => (v && v.trim() !== "" ? v.trim() : null);

/** An e-mail address as an ilike pattern that matches only itself (apart from case). */
export const exactEmailPattern = (email: string): string => email.replace(/[\\%_]/g, (c) => `\\${c}`);

// ---------------------------------------------------------------- context

export interface ConnectionContext {
  userId: string;
  teamContext: boolean;
  activeTeamId: string | null;
  /** The team's creator (else the user); null in the personal context. */
  teamOwnerId: string | null;
}

export async function resolveConnectionContext(userId: string, activeTeamId: string | null): Promise<ConnectionContext> {
  if (!activeTeamId) return { userId, teamContext: false, activeTeamId: null, teamOwnerId: null };
  const { data } = await db().from("teams").select("created_by").eq("id", activeTeamId).maybeSingle();
  return { userId, teamContext: true, activeTeamId, teamOwnerId: (data as { created_by?: string } | null)?.created_by ?? userId };
}

/** Who invites in a context: the team's owner, else the user. */
export const inviterOf = (ctx: ConnectionContext): string => (ctx.teamContext ? (ctx.teamOwnerId ?? ctx.userId) : ctx.userId);

// ---------------------------------------------------------------- answering and removing

export function respondErrorText(code: string | null | undefined): string {
  switch (code) {
    case "not_found":
      return "That request is no longer there";
    case "already_answered":
      return "That request was already answered";
    case "not_a_member":
      return "You're not a member of that team";
    case "not_authenticated":
      return "Sign in again to answer this";
    default:
      return "Could not answer that request";
  }
}

async function respond(id: string, accept: boolean, teamId: string | null): Promise<void> {
  const { data, error } = await db().rpc("respond_connection_request", { p_connection_id: id, p_accept: accept, p_team_id: teamId });
  if (error) throw toHostedError(error);
  const code = refusal(data);
  if (code) throw new HostedError(respondErrorText(code), { code });
}

export const acceptConnectionRequest = (id: string, teamId: string | null) => respond(id, true, teamId);
export const declineConnectionRequest = (id: string) => respond(id, false, null);

export interface PendingInvite {
  id: string;
  email: string;
  source: "invite";
}

export async function cancelPendingConnectionRequest(item: PendingInvite): Promise<void> {
  const { error } = await db().from("connection_invites").delete().eq("id", item.id);
  if (error) throw toHostedError(error);
}

export async function removeConnectionRecords(connectionId: string): Promise<void> {
  const { error } = await db().rpc("remove_connection", { p_connection_id: connectionId });
  if (error) throw toHostedError(error);
}

export interface ListedContact {
  id: string;
  name: string | null;
  company: string | null;
  email: string | null;
  linked_user_id: string | null;
}

/** Removes a contact: the context's invites to its address (by the inviter adding writes), then the contact itself (soft). */
export async function removeContactRecords(
  ctx: ConnectionContext,
  contact: Pick<ListedContact, "id" | "email">,
  now: () => Date = () => new Date(),
): Promise<void> {
  const email = trimmed(contact.email);
  if (email) {
    const { error } = await db()
      .from("connection_invites")
      .delete()
      .eq("inviter_id", inviterOf(ctx))
      .ilike("invitee_email", exactEmailPattern(email));
    if (error) throw toHostedError(error);
  }
  const { error } = await db().from("contacts").update({ deleted_at: now().toISOString() }).eq("id", contact.id);
  if (error) throw toHostedError(error);
}

// ---------------------------------------------------------------- adding a person

export interface OwnProfile {
  full_name: string | null;
  email: string | null;
}

/** Mails an invitation or a request; its failure is ignored. */
export async function sendContactInviteEmail(body: {
  inviteeEmail: string;
  token: string | null;
  existingUser: boolean;
  senderName: string | null;
  senderEmail: string | null;
}): Promise<void> {
  try {
    await db().functions.invoke("send-connection-invite", { body });
  } catch {
    // the add stands whatever the mail does
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- the client library's filter builder has no exported type to name
type Filter = any;
/** Narrows a contacts query to the context: the team's contacts, else the user's own without a team. */
function scopeContacts(q: Filter, ctx: { userId: string; activeTeamId: string | null }): Filter {
  return ctx.activeTeamId ? q.eq("team_id", ctx.activeTeamId) : q.eq("owner_id", ctx.userId).is("team_id", null);
}

/** Sends a connection request or an invitation and records the person as a contact of the context; raises one message. */
export async function addConnection(
  ctx: ConnectionContext,
  me: OwnProfile,
  input: { name: string; company: string; email: string },
): Promise<void> {
  const name = input.name.trim();
  const company = input.company.trim();
  const email = input.email.trim().toLowerCase();
  if (!name || !email) throw new HostedError("Name and email are required.");
  if (email === (me.email ?? "").trim().toLowerCase()) throw new HostedError("You cannot add yourself.");
  const d = db();

  const found = rows<{ id: string }>(await scopeContacts(d.from("contacts").select("id"), ctx).ilike("email", exactEmailPattern(email)));
  const existing = found.length === 1 ? found[0].id : null;

  const sent = await d.rpc("send_connection_request", { p_invitee_email: email, p_team_id: ctx.activeTeamId });
  if (sent.error) throw new HostedError(trimmed((sent.error as { message?: string }).message) ?? "Failed to send connection request.");
  const refused = refusal(sent.data);
  if (refused) throw new HostedError(refused);
  const answer = (sent.data ?? {}) as { existing_user?: boolean; connection_id?: string | null; invitee_id?: string | null };

  let invite: { id: string; token: string } | null = null;
  if (!answer.existing_user) {
    const inviter = inviterOf(ctx);
    const del = await d.from("connection_invites").delete().eq("inviter_id", inviter).ilike("invitee_email", exactEmailPattern(email));
    if (del.error) throw toHostedError(del.error);
    const ins = await d
      .from("connection_invites")
      .insert({ inviter_id: inviter, invitee_email: email, ...(ctx.teamContext ? { team_id: ctx.activeTeamId } : {}) })
      .select("id,token")
      .single();
    if (ins.error) throw toHostedError(ins.error);
    invite = ins.data as { id: string; token: string };
  }

  const linked = answer.invitee_id ?? null;
  if (existing) {
    const up = await d
      .from("contacts")
      .update({ deleted_at: null, name, company, linked_user_id: linked, connection_invite_id: invite?.id ?? null })
      .eq("id", existing);
    if (up.error) throw new HostedError(trimmed((up.error as { message?: string }).message) ?? "Failed to update contact.");
  } else {
    const ins = await d.from("contacts").insert({
      owner_id: ctx.userId,
      name,
      company,
      email,
      linked_user_id: linked,
      connection_invite_id: invite?.id ?? null,
      ...(ctx.teamContext ? { team_id: ctx.activeTeamId } : {}),
    });
    if (ins.error) throw new HostedError(trimmed((ins.error as { message?: string }).message) ?? "Failed to create contact.");
  }

  const sender = { senderName: me.full_name, senderEmail: me.email };
  if (answer.existing_user && answer.connection_id)
    void sendContactInviteEmail({ inviteeEmail: email, token: null, existingUser: true, ...sender });
  else if (invite?.token) void sendContactInviteEmail({ inviteeEmail: email, token: invite.token, existingUser: false, ...sender });
}

// ---------------------------------------------------------------- owner contacts

const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export type OwnerContactAnswer =
  | { ok: false; message: string }
  | {
      ok: true;
      contact: { id: string; name: string | null; company: string | null; email: string | null };
      linkedUserId: string | null;
      reused: boolean;
    };

async function lookupAccount(email: string): Promise<string | null> {
  try {
    const { data, error } = await db().rpc("lookup_account_by_email", { p_email: email });
    return error ? null : ((data as string | null) ?? null);
  } catch {
    return null;
  }
}

/** Creates (or reuses) a contact of the context to attribute a drive to. */
export async function createOwnerContact(i: {
  userId: string;
  teamId: string | null;
  name: string;
  email: string;
  requireEmail?: boolean;
}): Promise<OwnerContactAnswer> {
  const name = i.name.trim();
  const email = i.email.trim();
  if (!name) return { ok: false, message: "Give the contact a name." };
  if (email && !EMAIL_SHAPE.test(email)) return { ok: false, message: "That email address does not look right." };
  if (!email && i.requireEmail) return { ok: false, message: "Add an email address so they can be invited to take the drive." };
  let account: string | null = null;
  if (email) {
    account = await lookupAccount(email);
    if (account === i.userId) return { ok: false, message: "That is your own address. Pick yourself from the list instead." };
    const same = rows<{ id: string; name: string | null; company: string | null; email: string | null; linked_user_id: string | null }>(
      await scopeContacts(db().from("contacts").select("id,name,company,email,linked_user_id"), {
        userId: i.userId,
        activeTeamId: i.teamId,
      })
        .ilike("email", exactEmailPattern(email))
        .is("deleted_at", null)
        .order("created_at", { ascending: true })
        .limit(1),
    );
    if (same.length) {
      const c = same[0];
      return {
        ok: true,
        contact: { id: c.id, name: c.name, company: c.company, email: c.email },
        linkedUserId: c.linked_user_id ?? account,
        reused: true,
      };
    }
  }
  const ins = await db()
    .from("contacts")
    .insert({ owner_id: i.userId, team_id: i.teamId, name, email: email || null, linked_user_id: account })
    .select("id,name,company,email")
    .single();
  if (ins.error || !ins.data)
    return { ok: false, message: trimmed((ins.error as { message?: string } | null)?.message) ?? "Could not create the contact." };
  return {
    ok: true,
    contact: ins.data as { id: string; name: string | null; company: string | null; email: string | null },
    linkedUserId: account,
    reused: false,
  };
}

export interface OwnerChangeFacts {
  hasEmail: boolean;
  hasAccount: boolean;
  connected: boolean;
}

export async function ownerChangeFacts(contactId: string): Promise<OwnerChangeFacts> {
  const { data } = await db().from("contacts").select("email,linked_user_id").eq("id", contactId).maybeSingle();
  const c = data as { email: string | null; linked_user_id: string | null } | null;
  if (!c) return { hasEmail: false, hasAccount: false, connected: false };
  const hasEmail = !!trimmed(c.email);
  const account = c.linked_user_id ?? (hasEmail ? await lookupAccount(c.email!.trim()) : null);
  if (!account) return { hasEmail, hasAccount: false, connected: false };
  const conn = await db()
    .from("connections")
    .select("id")
    .eq("status", "accepted")
    .or(`requester_id.eq.${account},recipient_id.eq.${account}`)
    .limit(1);
  return { hasEmail, hasAccount: true, connected: !conn.error && (conn.data ?? []).length > 0 };
}

export function ownerChangeSentence(f: OwnerChangeFacts): string {
  if (f.hasAccount && f.connected)
    return "You are connected, so they will be asked whether to take ownership of the record. The drive stays with you until they accept.";
  if (f.hasEmail && f.hasAccount)
    return "They have a Fennel Crag account. We will email them the drives you track for them and ask them to connect with you. Once connected, they will be asked whether to take ownership. The drive stays with you until they accept.";
  if (f.hasEmail)
    return "We will email them the drives you track for them with an invitation to join and connect with you. Once connected, they will be asked whether to take ownership. The drive stays with you until they accept.";
  return "They have no email address on file, so nothing is sent. This is a private label for your own records.";
}

/** The context's contacts, not removed, by name; raises when the read fails. */
export async function loadOwnerContacts(scope: { teamId: string } | { userId: string }): Promise<ListedContact[]> {
  const q = db().from("contacts").select("id,name,company,email,linked_user_id").is("deleted_at", null);
  const scoped = "teamId" in scope ? q.eq("team_id", scope.teamId) : q.eq("owner_id", scope.userId).is("team_id", null);
  return rows<ListedContact>(await scoped.order("name", { ascending: true }));
}

// ---------------------------------------------------------------- the ship-from address

export interface ShipFromAddress {
  street: string;
  city: string;
  state: string;
  zip: string;
}

/** Answers per user and context: the street is read once a page load. */
const shipFromNeeded = new Map<string, boolean>();
const shipFromKey = (userId: string, teamId: string | null) => userId + "\n" + (teamId ?? "");

/** True while drive shipping is on and the context (the team, else the user) has no street address. */
export async function shipFromAddressNeeded(i: {
  userId: string;
  teamId: string | null;
  shippingOn: boolean | string | null | undefined;
}): Promise<boolean> {
  if (i.shippingOn !== true && i.shippingOn !== "true") return false;
  const key = shipFromKey(i.userId, i.teamId);
  const known = shipFromNeeded.get(key);
  if (known !== undefined) return known;
  const q = i.teamId
    ? db().from("team_settings").select("address_line1").eq("team_id", i.teamId)
    : db().from("profiles").select("address_line1").eq("id", i.userId);
  const got = rows<{ address_line1: string | null }>(await q.limit(1));
  const needed = !trimmed(got[0]?.address_line1);
  shipFromNeeded.set(key, needed);
  return needed;
}

/** Street and city filled, a two-letter state and a five-digit ZIP (or five plus four). */
export function shipFromAddressComplete(a: ShipFromAddress): boolean {
  return a.street.trim() !== "" && a.city.trim() !== "" && /^[A-Za-z]{2}$/.test(a.state.trim()) && /^\d{5}(-?\d{4})?$/.test(a.zip.trim());
}

/** Writes the context's address (US); raises with the sentence to show. */
export async function saveShipFromAddress(i: { userId: string; teamId: string | null; address: ShipFromAddress }): Promise<void> {
  const a = i.address;
  const values = {
    address_line1: a.street.trim(),
    city: a.city.trim(),
    state: a.state.trim().toUpperCase(),
    zip: a.zip.trim(),
    country: "US",
  };
  const res = i.teamId
    ? await db().from("team_settings").update(values).eq("team_id", i.teamId).select("team_id")
    : await db().from("profiles").update(values).eq("id", i.userId).select("id");
  if (res.error) throw new HostedError(trimmed((res.error as { message?: string }).message) ?? "Could not save the address.");
  if (!res.data || res.data.length === 0) {
    throw new HostedError(i.teamId ? "Only a team admin can set the team's address." : "Could not save the address.");
  }
  shipFromNeeded.set(shipFromKey(i.userId, i.teamId), false);
}

// ---------------------------------------------------------------- the Connections page

export interface PagePeer {
  id: string;
  peerId: string;
  peerTeamId: string | null;
  peerProfile: {
    full_name: string | null;
    email: string | null;
    avatar_url: string | null;
    company: string | null;
    team_name: string | null;
    team_avatar_url: string | null;
    is_deleted: boolean;
    is_closed: boolean;
  };
}
export interface IncomingRequest {
  id: string;
  requesterId: string;
  email: string;
  name: string | null;
  avatar: string | null;
}
export interface HeldDriveRef {
  driveId: string;
  label: string | null;
  cragId: string | null;
}
export interface PageLoan {
  recipient_id: string | null;
  drive_id: string;
  label: string | null;
  drive_crag_id: string | null;
}

export interface ConnectionsPageData {
  connections: PagePeer[];
  incoming: IncomingRequest[];
  pending: PendingInvite[];
  contacts: ListedContact[];
  /** Drives held by each listed contact, by contact id. */
  contactDrives: Record<string, HeldDriveRef[]>;
}

/** The context's accepted connections, the open invites, the requests to the user and the contacts. */
export async function loadConnectionsPage(ctx: ConnectionContext, now: () => Date = () => new Date()): Promise<ConnectionsPageData> {
  const d = db();
  let cq = d.from("connections").select("*").eq("status", "accepted");
  cq = ctx.activeTeamId
    ? cq.or(`team_id.eq.${ctx.activeTeamId},recipient_team_id.eq.${ctx.activeTeamId}`)
    : cq.or(`and(requester_id.eq.${ctx.userId},team_id.is.null),and(recipient_id.eq.${ctx.userId},recipient_team_id.is.null)`);
  let iq = d.from("connection_invites").select("id,invitee_email").eq("status", "pending").gt("expires_at", now().toISOString());
  iq = ctx.activeTeamId ? iq.eq("team_id", ctx.activeTeamId) : iq.eq("inviter_id", ctx.userId).is("team_id", null);
  const [conns, invites, incomingRows, contacts] = await Promise.all([
    cq.order("created_at", { ascending: true }).then(rows<ConnectionRow & { id: string }>),
    iq.order("created_at", { ascending: false }).then(rows<{ id: string; invitee_email: string }>),
    d
      .from("connections")
      .select("id,requester_id")
      .eq("recipient_id", ctx.userId)
      .eq("status", "pending")
      .order("created_at", { ascending: true })
      .then(rows<{ id: string; requester_id: string }>),
    scopeContacts(d.from("contacts").select("id,name,company,email,linked_user_id"), ctx)
      .is("deleted_at", null)
      .order("created_at", { ascending: false })
      .then(rows<ListedContact>),
  ]);
  const peers = conns
    .map((c) => ({ c, ...peerOf(c, ctx.userId, ctx.activeTeamId) }))
    .map((p) => ({ ...p, peerTeam: p.peerTeam === ctx.activeTeamId ? null : p.peerTeam }));
  const people = [...new Set([...peers.map((p) => p.peer), ...incomingRows.map((r) => r.requester_id)])];
  const teamIds = [...new Set(peers.map((p) => p.peerTeam).filter((t): t is string => !!t))];
  const [profiles, teams, held] = await Promise.all([
    people.length
      ? d
          .from("profiles")
          .select("id,full_name,email,company,avatar_url,is_deleted,deletion_requested_at,deletion_completed_at")
          .in("id", people)
          .then(rows<ProfileRow>)
      : [],
    teamIds.length
      ? d
          .from("team_settings")
          .select("team_id,team_name,avatar_url")
          .in("team_id", teamIds)
          .then(rows<{ team_id: string; team_name: string | null; avatar_url: string | null }>, () => [])
      : [],
    contacts.length
      ? d
          .from("drive_custody")
          .select("custodian_contact_id,drive_id,hard_drives(label,drive_crag_id)")
          .is("returned_at", null)
          .in(
            "custodian_contact_id",
            contacts.map((c: ListedContact) => c.id),
          )
          .then(
            rows<{
              custodian_contact_id: string;
              drive_id: string;
              hard_drives: { label: string | null; drive_crag_id: string | null } | null;
            }>,
            () => [],
          )
      : [],
  ]);
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const teamById = new Map(teams.map((t) => [t.team_id, t]));
  const contactDrives: Record<string, HeldDriveRef[]> = {};
  for (const h of held)
    (contactDrives[h.custodian_contact_id] ??= []).push({
      driveId: h.drive_id,
      label: h.hard_drives?.label ?? null,
      cragId: h.hard_drives?.drive_crag_id ?? null,
    });
  return {
    connections: peers.map(({ c, peer, peerTeam }) => {
      const p = byId.get(peer);
      const t = peerTeam ? teamById.get(peerTeam) : undefined;
      return {
        id: c.id,
        peerId: peer,
        peerTeamId: peerTeam,
        peerProfile: {
          full_name: p?.full_name ?? null,
          email: p?.email ?? null,
          avatar_url: p?.avatar_url ?? null,
          company: trimmed(p?.company),
          team_name: peerTeam ? (trimmed(t?.team_name) ?? trimmed(p?.company) ?? "Connected team") : null,
          team_avatar_url: t?.avatar_url ?? null,
          is_deleted: p?.is_deleted === true,
          is_closed: p ? isClosedAccount(p) : false,
        },
      };
    }),
    incoming: incomingRows.map((r) => {
      const p = byId.get(r.requester_id);
      return {
        id: r.id,
        requesterId: r.requester_id,
        email: p?.email ?? r.requester_id,
        name: trimmed(p?.full_name),
        avatar: p?.avatar_url ?? null,
      };
    }),
    pending: invites.map((i) => ({ id: i.id, email: i.invitee_email, source: "invite" as const })),
    contacts,
    contactDrives,
  };
}
