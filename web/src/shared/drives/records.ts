// The signed-in user's drive records ("hard_drives"): personal records, the records of the
// user's active teams, and drives shared with the user or those teams, the last marked borrowed
// with who lent them.
import { currentSession, hosted } from "../hosted";
import { toHostedError } from "../hosted/errors";

export const DRIVE_RECORD_COLUMNS = [
  "id",
  "drive_crag_id",
  "label",
  "manufacturer_serial",
  "volume_uuid",
  "capacity_gb",
  "brand",
  "model",
  "team_id",
  "customer_id",
  "status",
  "location_id",
  "project_id",
  "owner_contact_id",
  "my_serial",
  "notes",
  "custom_fields",
  "snapshot_cadence",
  "last_snapshot_check_at",
  "media_kind",
  "card_format",
  "art_kind",
] as const;

export interface DriveRecord {
  id: string;
  drive_crag_id: string | null;
  label: string | null;
  manufacturer_serial: string | null;
  volume_uuid: string | null;
  capacity_gb: number | null;
  brand: string | null;
  model: string | null;
  team_id: string | null;
  customer_id: string | null;
  status: string | null;
  location_id: string | null;
  project_id: string | null;
  owner_contact_id: string | null;
  my_serial: string | null;
  notes: string | null;
  custom_fields: unknown;
  snapshot_cadence: string | null;
  last_snapshot_check_at: string | null;
  media_kind: string | null;
  card_format: string | null;
  art_kind: string | null;
  borrowed?: true;
  borrowed_team_id?: string | null;
  borrowed_from?: string | null;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isUuid = (v: unknown): v is string => typeof v === "string" && UUID.test(v);

interface ShareRow {
  drive_id: string;
  recipient_team_id: string | null;
  owner_id: string | null;
  owner_team_id: string | null;
}

/** The PostgREST `or` filter of the user's scope: personal, team and shared records. */
export function driveScopeFilter(userId: string, teamIds: readonly string[], sharedDriveIds: readonly string[]): string {
  if (!isUuid(userId)) throw new Error("Could not build a drive scope for this account.");
  const parts = [`and(customer_id.eq.${userId},team_id.is.null)`];
  const teams = teamIds.filter(isUuid);
  if (teams.length) parts.push(`team_id.in.(${teams.join(",")})`);
  const shared = sharedDriveIds.filter(isUuid);
  if (shared.length) parts.push(`id.in.(${shared.join(",")})`);
  return parts.join(",");
}

function rowsOf<T>(answer: { data: unknown; error: unknown }): T[] {
  if (answer.error) throw toHostedError(answer.error);
  return (answer.data as T[] | null) ?? [];
}

/** Reads the user's drive records; raises on failure. */
export async function fetchDriveRecords(): Promise<DriveRecord[]> {
  const session = await currentSession().catch(() => null);
  const userId = session?.user.id;
  if (!userId) throw new Error("Not signed in — cannot scope the drive list.");
  const db = hosted();
  const teamIds = rowsOf<{ team_id: string }>(
    await db.from("team_members").select("team_id").eq("member_user_id", userId).eq("status", "active"),
  ).map((r) => r.team_id);

  const teamList = teamIds.filter(isUuid);
  const recipients = [`recipient_id.eq.${userId}`];
  if (teamList.length) recipients.push(`recipient_team_id.in.(${teamList.join(",")})`);
  const shareByDrive = new Map<string, ShareRow>();
  if (isUuid(userId)) {
    const shares = rowsOf<ShareRow>(
      await db.from("drive_shares").select("drive_id, recipient_team_id, owner_id, owner_team_id").or(recipients.join(",")),
    );
    for (const s of shares) if (!shareByDrive.has(s.drive_id)) shareByDrive.set(s.drive_id, s);
  }

  const scope = driveScopeFilter(userId, teamIds, [...shareByDrive.keys()]);
  const records = rowsOf<DriveRecord>(await db.from("hard_drives").select(DRIVE_RECORD_COLUMNS.join(",")).is("deleted_at", null).or(scope));

  const mine = new Set(teamIds);
  const borrowed = records.filter((r) => {
    if (!shareByDrive.has(r.id)) return false;
    const personal = r.customer_id === userId && !r.team_id;
    return !personal && !(r.team_id && mine.has(r.team_id));
  });
  if (borrowed.length === 0) return records;

  const shares = borrowed.map((r) => shareByDrive.get(r.id)!);
  const teamNames = new Map<string, string>();
  const people = new Map<string, { full_name: string | null; email: string | null }>();
  const ownerTeams = [...new Set(shares.map((s) => s.owner_team_id).filter(isUuid))];
  const owners = [...new Set(shares.map((s) => s.owner_id).filter(isUuid))];
  await Promise.all([
    ownerTeams.length
      ? db
          .from("team_settings")
          .select("team_id, team_name")
          .in("team_id", ownerTeams)
          .then(
            (a) => {
              for (const t of (a.data as { team_id: string; team_name: string | null }[] | null) ?? [])
                if (t.team_name) teamNames.set(t.team_id, t.team_name);
            },
            () => {},
          )
      : null,
    owners.length
      ? db
          .from("profiles")
          .select("id, full_name, email")
          .in("id", owners)
          .then(
            (a) => {
              for (const p of (a.data as { id: string; full_name: string | null; email: string | null }[] | null) ?? [])
                people.set(p.id, p);
            },
            () => {},
          )
      : null,
  ]);
  for (const r of borrowed) {
    const s = shareByDrive.get(r.id)!;
    const person = s.owner_id ? people.get(s.owner_id) : undefined;
    r.borrowed = true;
    r.borrowed_team_id = s.recipient_team_id ?? null;
    r.borrowed_from = (s.owner_team_id && teamNames.get(s.owner_team_id)) || person?.full_name || person?.email || null;
  }
  return records;
}

/** Query-cache keys of the drive records and of the connected drives. */
export const DRIVE_RECORDS_KEY = ["driveRecords"] as const;
export const DETECTED_DRIVES_KEY = ["detectedDrives"] as const;

/** A drive's own snapshot cadences, in the order the schedule offers them. */
export const SNAPSHOT_CADENCES = [
  { value: "off", label: "Never" },
  { value: "connect", label: "Every time it connects" },
  { value: "daily", label: "Daily" },
  { value: "weekly", label: "Weekly" },
  { value: "monthly", label: "Monthly" },
] as const;

/**
 * Sets a drive record's own snapshot cadence. Raises when the service refuses, and when no row
 * changed (a drive this account may not edit is filtered out rather than refused).
 */
export async function setDriveSnapshotCadence(driveId: string, cadence: string): Promise<void> {
  if (!SNAPSHOT_CADENCES.some((c) => c.value === cadence)) throw new Error(`"${cadence}" is not a snapshot schedule.`);
  const answer = await hosted().from("hard_drives").update({ snapshot_cadence: cadence }).eq("id", driveId).select("id");
  const rows = rowsOf<{ id: string }>(answer);
  if (rows.length === 0) throw new Error("This drive's schedule can't be changed from this account.");
}
