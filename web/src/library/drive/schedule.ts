// The words of a drive's snapshot schedule: when it was last checked, and whether its cadence
// can run while the drive is away.
import { SNAPSHOT_CADENCES } from "../../shared/drives/records";

const DAY_MS = 86_400_000;

/** "today", "yesterday", "12 days ago" (below 60 days), else "3 months ago". */
export function checkedAge(days: number): string {
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  if (days < 60) return `${days} days ago`;
  return `${Math.floor(days / 30)} months ago`;
}

const parse = (v: string | null | undefined): number | null => {
  const t = v ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : null;
};

export interface ScheduleFacts {
  /** The effective cadence: the drive's own, else the default of the settings. */
  cadence: string;
  lastSnapshotAt: string | null | undefined;
  lastCheckAt: string | null | undefined;
  connected: boolean;
  now: number;
}

/** The schedule dialog's line under the choice. */
export function scheduleLine(f: ScheduleFacts): string {
  const times = [parse(f.lastSnapshotAt), parse(f.lastCheckAt)].filter((t): t is number => t !== null);
  const last = times.length ? Math.max(...times) : null;
  let line = last === null ? "Never snapshotted." : `Last checked ${checkedAge(Math.floor(Math.max(0, f.now - last) / DAY_MS))}.`;
  const runs = f.cadence !== "off" && SNAPSHOT_CADENCES.some((c) => c.value === f.cadence);
  if (runs && !f.connected) line += " Not connected, so nothing will run until you plug it in.";
  return line;
}
