// Which volume of a refresh is newly connected: the first one, in detection order, whose mount
// point the previous shown refresh did not have, when it is a record's drive and that record has
// not had its card yet in this page's life.
import { type DetectedDrive, type DriveRecordLike, matchDrive } from "./match";

export function newlyConnected<R extends DriveRecordLike>(
  previousMounts: ReadonlySet<string> | null, drives: readonly DetectedDrive[], records: readonly R[], carded: ReadonlySet<string>,
): { drive: DetectedDrive; record: R } | null {
  if (previousMounts === null) return null;
  const drive = drives.find((d) => !previousMounts.has(d.mount_point));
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
