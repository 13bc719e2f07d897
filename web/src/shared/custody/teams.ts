// Teams and the active context: the user's teams, the context the library works in
// ("personal" or one team id, kept under "fc.library.context"), its label and team id, which
// drive records belong to it, and the active team's members with the drives each holds.
import { hosted, toHostedError } from "../hosted";
import { readKey, writeKey } from "../frame/storage";
import { emit } from "../shell";
import { AgentEvent } from "../frame/events";
import type { DriveRecord } from "../drives/records";

export const CONTEXT_KEY = "fc.library.context";
export const PERSONAL = "personal";

export interface TeamEntry {
  id: string;
  name: string;
}

export const teamsKey = (userId: string) => ["teams", userId] as const;
export const TEAMS_FRESH_MS = 30 * 60_000;

function rows<T>(a: { data: unknown; error: unknown }): T[] {
  if (a.error) throw toHostedError(a.error);
  return (a.data as T[] | null) ?? [];
}

/** The teams the user is an active member of; raises when the read fails. */
export async function fetchTeams(userId: string): Promise<TeamEntry[]> {
  const db = hosted();
  const ids = rows<{ team_id: string }>(
    await db.from("team_members").select("team_id").eq("member_user_id", userId).eq("status", "active"),
  ).map((r) => r.team_id);
  if (ids.length === 0) return [];
  return rows<TeamEntry>(await db.from("teams").select("id,name").in("id", ids));
}

/** The stored context, checked against the user's teams: unknown, absent or left teams read as personal. */
export function readContext(teams: readonly TeamEntry[]): string {
  const v = readKey(CONTEXT_KEY);
  return v && teams.some((t) => t.id === v) ? v : PERSONAL;
}

/** Stores a context and tells both windows; a storage that cannot be written still lets the switch apply here. */
export async function switchContext(next: string): Promise<void> {
  writeKey(CONTEXT_KEY, next);
  await emit(AgentEvent.contextChanged, {}).catch(() => {});
}

export const contextTeamId = (ctx: string): string | null => (ctx === PERSONAL ? null : ctx);

export function contextLabel(ctx: string, teams: readonly TeamEntry[]): string {
  if (ctx === PERSONAL) return "Personal";
  return teams.find((t) => t.id === ctx)?.name?.trim() || "Team";
}

/** The context a drive record belongs to: a borrowed drive's borrowing team, else its own team. */
export function recordContext(r: Pick<DriveRecord, "team_id" | "borrowed" | "borrowed_team_id">): string {
  const team = r.borrowed ? (r.borrowed_team_id ?? r.team_id) : r.team_id;
  return team ?? PERSONAL;
}

export const inContext = (r: Pick<DriveRecord, "team_id" | "borrowed" | "borrowed_team_id">, ctx: string) => recordContext(r) === ctx;

/** The owner of a team: its creator, else the acting user. */
export async function teamOwnerId(teamId: string, actingUserId: string): Promise<string> {
  const { data } = await hosted().from("teams").select("created_by").eq("id", teamId).maybeSingle();
  return (data as { created_by?: string } | null)?.created_by ?? actingUserId;
}

export interface HeldDrive {
  driveId: string;
  label: string | null;
  cragId: string | null;
}

export interface TeamMember {
  id: string;
  userId: string;
  role: string;
  fullName: string | null;
  email: string | null;
  avatarUrl: string | null;
  drives: HeldDrive[];
}

/**
 * The active members of a team with their profiles and the drives each holds: open team-member
 * custody counts for its custodian, the owner's check-outs for the team's owner. The creator's
 * role reads "owner" whatever the membership row says.
 */
export async function loadTeamMembers(teamId: string | null): Promise<TeamMember[]> {
  if (!teamId) return [];
  const db = hosted();
  const members = rows<{ id: string; member_user_id: string; role: string }>(
    await db.from("team_members").select("id,member_user_id,role").eq("team_id", teamId).eq("status", "active"),
  );
  if (members.length === 0) return [];
  const [profiles, custody, team] = await Promise.all([
    db
      .from("profiles")
      .select("id,full_name,email,avatar_url")
      .in(
        "id",
        members.map((m) => m.member_user_id),
      )
      .then(rows<{ id: string; full_name: string | null; email: string | null; avatar_url: string | null }>),
    db
      .from("drive_custody")
      .select("custody_type,custodian_user_id,drive_id,hard_drives(label,drive_crag_id)")
      .eq("team_id", teamId)
      .is("returned_at", null)
      .in("custody_type", ["team_member", "owner_checkout"])
      .then(
        rows<{
          custody_type: string;
          custodian_user_id: string | null;
          drive_id: string;
          hard_drives: { label: string | null; drive_crag_id: string | null } | null;
        }>,
      ),
    db
      .from("teams")
      .select("created_by")
      .eq("id", teamId)
      .maybeSingle()
      .then((a) => (a.data as { created_by?: string } | null)?.created_by ?? null),
  ]);
  const held = new Map<string, HeldDrive[]>();
  for (const c of custody) {
    const holder = c.custody_type === "owner_checkout" ? team : c.custodian_user_id;
    if (!holder) continue;
    const list = held.get(holder) ?? [];
    list.push({ driveId: c.drive_id, label: c.hard_drives?.label ?? null, cragId: c.hard_drives?.drive_crag_id ?? null });
    held.set(holder, list);
  }
  const byId = new Map(profiles.map((p) => [p.id, p]));
  return members.map((m) => {
    const p = byId.get(m.member_user_id);
    return {
      id: m.id,
      userId: m.member_user_id,
      role: m.member_user_id === team ? "owner" : m.role,
      fullName: p?.full_name ?? null,
      email: p?.email ?? null,
      avatarUrl: p?.avatar_url ?? null,
      drives: held.get(m.member_user_id) ?? [],
    };
  });
}
