// Whether the signed-in user may snapshot (and so verify) a drive: always for the user's own and
// team records; for a borrowed one only while an open share of it allows snapshots.
import { hosted, unwrap } from "../hosted";

export const NOT_ALLOWED = "The owner hasn't allowed you to verify this drive.";
export const NO_SNAPSHOT_PERMISSION = "You do not have snapshot permission on this drive.";

export async function maySnapshotDrive(record: { id: string; borrowed?: boolean }): Promise<boolean> {
  if (!record.borrowed) return true;
  const shares = unwrap(await hosted().from("drive_shares").select("can_snapshot").eq("drive_id", record.id).is("returned_at", null)) as {
    can_snapshot: boolean | null;
  }[];
  return shares.some((s) => s.can_snapshot !== false);
}

export const snapshotPermissionKey = (driveId: string) => ["maySnapshot", driveId] as const;
