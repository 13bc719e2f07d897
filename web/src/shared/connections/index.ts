// The connections service's reads: the active context's connected peers (one per peer and peer
// team) and the active members of a connected team. It is given the hosted client once at
// start-up; the Connections page's writes build on the same client.
import type { SupabaseClient } from "@supabase/supabase-js";
import { toHostedError } from "../hosted/errors";
import { isUuid } from "../drives/records";

let client: SupabaseClient | null = null;

export function setConnectionsClient(c: SupabaseClient): void {
  client = c;
}

/** The client given at start-up; raises before `setConnectionsClient`. */
export function connectionsClient(): SupabaseClient {
  if (!client) throw new Error("connectionsActions: setConnectionsClient() was not called");
  return client;
}
const db = connectionsClient;

function rows<T>(a: { data: unknown; error: unknown }): T[] {
  if (a.error) throw toHostedError(a.error);
  return (a.data as T[] | null) ?? [];
}

const trimmed = (v: string | null | undefined): string | null => (v && v.trim() !== "" ? v.trim() : null);

export interface ConnectedPeer {
  id: string;
  full_name: string | null;
  email: string | null;
  company: string | null;
  avatar_url: string | null;
  team_id: string | null;
  team_name: string | null;
  is_closed: boolean;
}

export interface ProfileRow {
  id: string;
  full_name: string | null;
  email: string | null;
  company: string | null;
  avatar_url: string | null;
  is_deleted: boolean | null;
  deletion_requested_at: string | null;
  deletion_completed_at: string | null;
}

export const isClosedAccount = (p: Pick<ProfileRow, "is_deleted" | "deletion_requested_at" | "deletion_completed_at">): boolean =>
  p.is_deleted === true || (!!p.deletion_requested_at && !p.deletion_completed_at);

export interface ConnectionRow {
  requester_id: string;
  recipient_id: string;
  team_id: string | null;
  recipient_team_id: string | null;
}

/** The peer and peer team of an accepted connection in a context. */
export function peerOf(c: ConnectionRow, userId: string, activeTeamId: string | null): { peer: string; peerTeam: string | null } {
  if (activeTeamId) {
    return c.team_id === activeTeamId
      ? { peer: c.recipient_id, peerTeam: c.recipient_team_id }
      : { peer: c.requester_id, peerTeam: c.team_id };
  }
  return c.requester_id === userId && c.team_id === null
    ? { peer: c.recipient_id, peerTeam: c.recipient_team_id }
    : { peer: c.requester_id, peerTeam: c.team_id };
}

/** The context's connected peers in connection order; peers without a profile are left out. */
export async function loadContextConnections(ctx: { userId: string; activeTeamId: string | null }): Promise<ConnectedPeer[]> {
  const d = db();
  if (!isUuid(ctx.userId) || (ctx.activeTeamId !== null && !isUuid(ctx.activeTeamId)))
    throw new Error("Could not build a connection scope for this account.");
  let q = d.from("connections").select("requester_id,recipient_id,team_id,recipient_team_id").eq("status", "accepted");
  q = ctx.activeTeamId
    ? q.or(`team_id.eq.${ctx.activeTeamId},recipient_team_id.eq.${ctx.activeTeamId}`)
    : q.or(`and(requester_id.eq.${ctx.userId},team_id.is.null),and(recipient_id.eq.${ctx.userId},recipient_team_id.is.null)`);
  const conns = rows<ConnectionRow>(await q.order("created_at", { ascending: true }));
  const seen = new Set<string>();
  const pairs: { peer: string; peerTeam: string | null }[] = [];
  for (const c of conns) {
    const p = peerOf(c, ctx.userId, ctx.activeTeamId);
    const key = `${p.peer}|${p.peerTeam ?? ""}`;
    if (seen.has(key)) continue;
    seen.add(key);
    pairs.push(p);
  }
  if (pairs.length === 0) return [];
  const teamIds = [...new Set(pairs.map((p) => p.peerTeam).filter((t): t is string => !!t))];
  const [profiles, settings] = await Promise.all([
    d
      .from("profiles")
      .select("id,full_name,email,company,avatar_url,is_deleted,deletion_requested_at,deletion_completed_at")
      .in("id", [...new Set(pairs.map((p) => p.peer))])
      .then(rows<ProfileRow>),
    teamIds.length
      ? d
          .from("team_settings")
          .select("team_id,team_name")
          .in("team_id", teamIds)
          .then(rows<{ team_id: string; team_name: string | null }>, () => [])
      : Promise.resolve([] as { team_id: string; team_name: string | null }[]),
  ]);
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const names = new Map(settings.map((s) => [s.team_id, s.team_name]));
  const out: ConnectedPeer[] = [];
  for (const { peer, peerTeam } of pairs) {
    const p = byId.get(peer);
    if (!p) continue;
    const company = trimmed(p.company);
    out.push({
      id: peer,
      full_name: p.full_name,
      email: p.email,
      company,
      avatar_url: p.avatar_url,
      team_id: peerTeam,
      team_name: peerTeam ? (trimmed(names.get(peerTeam)) ?? company ?? "Connected team") : null,
      is_closed: isClosedAccount(p),
    });
  }
  return out;
}

export interface ConnectedTeamMember {
  member_user_id: string;
  role: string;
  profile: { full_name: string | null; email: string | null; avatar_url: string | null } | null;
}

/** The active members of a connected team; its creator's role reads "owner". */
export async function loadConnectedTeamMembers(teamId: string): Promise<ConnectedTeamMember[]> {
  const d = db();
  const members = rows<{ id: string; member_user_id: string; role: string }>(
    await d.from("team_members").select("id,member_user_id,role").eq("team_id", teamId).eq("status", "active"),
  );
  if (members.length === 0) return [];
  const [profiles, creator] = await Promise.all([
    d
      .from("profiles")
      .select("id,full_name,email,avatar_url")
      .in(
        "id",
        members.map((m) => m.member_user_id),
      )
      .then(rows<{ id: string; full_name: string | null; email: string | null; avatar_url: string | null }>),
    d
      .from("teams")
      .select("created_by")
      .eq("id", teamId)
      .maybeSingle()
      .then((a) => (a.data as { created_by?: string } | null)?.created_by ?? null),
  ]);
  const byId = new Map(profiles.map((p) => [p.id, p]));
  return members.map((m) => {
    const p = byId.get(m.member_user_id);
    return {
      member_user_id: m.member_user_id,
      role: m.member_user_id === creator ? "owner" : m.role,
      profile: p ? { full_name: p.full_name, email: p.email, avatar_url: p.avatar_url } : null,
    };
  });
}

export * from "./actions";
