// Backup drives found not to keep the modification times a copy sets ("fc.timesNotKept", by
// drive id): their files carry the time of the copy, so they are told from their sources by
// checksum, never by time. Each copy's report renews the finding.
import { readJson, writeKey } from "../frame/storage";

const KEY = "fc.timesNotKept";

function stored(): string[] {
  const v = readJson<unknown>(KEY);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function timesNotKept(driveId: string | null | undefined): boolean {
  return !!driveId && stored().includes(driveId);
}

/** Records what a copy's report found; a report that copied nothing says nothing. */
export function noteTimesKept(driveId: string, report: { times_kept?: boolean; copied: readonly unknown[] }): void {
  if (typeof report.times_kept !== "boolean" || report.copied.length === 0) return;
  const rest = stored().filter((d) => d !== driveId);
  writeKey(KEY, JSON.stringify(report.times_kept ? rest : [...rest, driveId]));
}
