// Which volume of a refresh is newly connected: the first one, in detection order, whose volume
// key the previous shown refresh did not have, when it is a record's drive and that record has
// not had its card yet in this page's life.
import { type DetectedDrive, type DriveRecordLike, matchDrive } from "./match";

/**
 * What tells one mounted volume from another: its mount point with its UUID (else its serial)
 * and size, so a volume swapped for another at the same mount point is a different volume and
 * facts read of the first are never shown for the second.
 */
export function volumeKey(d: Pick<DetectedDrive, "mount_point" | "volume_uuid" | "serial" | "total_bytes">): string {
  return [d.mount_point, (d.volume_uuid ?? d.serial ?? "").toLowerCase(), String(d.total_bytes ?? 0)].join("\u0000");
}

/**
 * The mount points whose volume is not the one there before: gone, or another volume mounted in
 * its place. What was read of such a mount point is of another volume.
 */
export function changedMounts(before: readonly DetectedDrive[], after: readonly DetectedDrive[]): string[] {
  const now = new Map(after.map((d) => [d.mount_point, volumeKey(d)]));
  return before.filter((d) => now.get(d.mount_point) !== volumeKey(d)).map((d) => d.mount_point);
}

export function newlyConnected<R extends DriveRecordLike>(
  previousVolumes: ReadonlySet<string> | null,
  drives: readonly DetectedDrive[],
  records: readonly R[],
  carded: ReadonlySet<string>,
): { drive: DetectedDrive; record: R } | null {
  if (previousVolumes === null) return null;
  const drive = drives.find((d) => !previousVolumes.has(volumeKey(d)));
  if (!drive) return null;
  const record = matchDrive(drive, records);
  if (!record || carded.has(record.id)) return null;
  return { drive, record };
}

/**
 * Orders overlapping refreshes: each start takes a ticket; only the answer of the newest-started
 * refresh is applied, so a slow older one never shows a volume that has gone since.
 */
export class NewestWins {
  private started = 0;
  begin(): number {
    return ++this.started;
  }
  isNewest(ticket: number): boolean {
    return ticket === this.started;
  }
}
