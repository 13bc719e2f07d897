// The rules of the "Stills" rows that do not draw anything: the cloud sync row's status, the
// "Sync now" mark that lasts 10 s, the storage meters, the per-drive breakdown and the lines
// the library actions leave.
import type { Clock } from "../../shared/frame/clock";
import { formatBytes, type StoreStatus } from "../../shared/stills";

export const ASKED_MS = 10_000;

export interface SyncRowInput {
  on: boolean;
  active: boolean;
  done: number;
  total: number;
  asked: boolean;
  backoffUntil: number | null;
  locale?: string;
}

export interface SyncRowState {
  status: string;
  showStatus: boolean;
  button: string;
  enabled: boolean;
}

export function syncRowState(s: SyncRowInput): SyncRowState {
  const n = (v: number) => v.toLocaleString(s.locale);
  if (!s.on) return { status: "Turned off. Stills stay on this Mac.", showStatus: false, button: "Sync now", enabled: false };
  if (s.active || s.asked) {
    const status = s.active && s.total > 0 ? `Syncing… ${n(Math.min(s.done + 1, s.total))} of ${n(s.total)} drives` : "Syncing…";
    return { status, showStatus: true, button: "Syncing…", enabled: false };
  }
  if (s.backoffUntil !== null) {
    const at = new Date(s.backoffUntil).toLocaleTimeString(s.locale, { hour: "numeric", minute: "2-digit" });
    return {
      status: `Paused until ${at} after a failed sync. Syncing now retries anyway.`,
      showStatus: true,
      button: "Sync now",
      enabled: true,
    };
  }
  return {
    status: "Send this Mac's stills to your account, and fetch any it is missing.",
    showStatus: false,
    button: "Sync now",
    enabled: true,
  };
}

/** The mark a "Sync now" press leaves until a sweep reports itself active or 10 s pass. */
export class AskedMark {
  private timer: unknown = null;
  asked = false;
  constructor(
    private readonly clock: Clock,
    private readonly onChange: (asked: boolean) => void,
  ) {}

  press(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.set(true);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.set(false);
    }, ASKED_MS);
  }

  /** A sweep reported itself active. */
  sweepActive(): void {
    this.dispose();
    this.set(false);
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private set(v: boolean) {
    if (this.asked === v) return;
    this.asked = v;
    this.onChange(v);
  }
}

export interface Scope {
  scope_type: string;
  scope_id: string;
  label: string;
  bytes_quota: number;
  bytes_used: number;
}

/** The scopes that get a storage row: none when no scope has a quota; else those with a quota or usage. */
export function storageRows(scopes: readonly Scope[]): Scope[] {
  if (scopes.every((s) => !(Number(s.bytes_quota) > 0))) return [];
  return scopes.filter((s) => Number(s.bytes_quota) > 0 || Number(s.bytes_used) > 0);
}

export function meterOf(used: number, quota: number): { percent: number; width: number; full: boolean } {
  const percent = quota > 0 ? Math.min(100, (used / quota) * 100) : used > 0 ? 100 : 0;
  return { percent, width: percent > 0 ? Math.max(2, percent) : 0, full: percent >= 100 };
}

export interface DriveUsage {
  driveId: string;
  label: string;
  count: number;
  bytes: number;
}

export interface BreakdownRow {
  drive_id: string;
  bytes: number | null;
  hard_drives?: { label?: string | null; drive_crag_id?: string | null } | null;
}

/** Groups manifest rows by drive, largest first. */
export function breakdownOf(rows: readonly BreakdownRow[]): DriveUsage[] {
  const by = new Map<string, DriveUsage>();
  for (const r of rows) {
    const d = by.get(r.drive_id) ?? {
      driveId: r.drive_id,
      label: r.hard_drives?.label || r.hard_drives?.drive_crag_id || "Drive",
      count: 0,
      bytes: 0,
    };
    d.count++;
    d.bytes += Number(r.bytes ?? 0) || 0;
    by.set(r.drive_id, d);
  }
  return [...by.values()].sort((a, b) => b.bytes - a.bytes);
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export type LibraryAction = "move" | "relink" | "reset";

/** The confirmation line of a library action, from the reloaded status or the chosen folder. */
export function actionLine(action: LibraryAction, status: StoreStatus | null, chosen: string | null): string {
  if (status) {
    const captures = plural(status.captureCount, "capture");
    if (action === "move") return `Moved ${captures} (${formatBytes(status.totalBytes)}) to ${status.root}`;
    if (action === "relink") return `Now using ${captures} at ${status.root}`;
    return `Moved ${captures} (${formatBytes(status.totalBytes)}) back to the default location`;
  }
  if (action === "move") return `Moved to ${chosen ?? ""}`;
  if (action === "relink") return `Now using ${chosen ?? ""}`;
  return "Back to the default location";
}

/** The size's tooltip: the root, and the master stills when there are any. */
export function sizeTooltip(status: StoreStatus): string {
  if (!(status.masterCount > 0)) return status.root;
  return `${status.root}\nIncludes ${plural(status.masterCount, "master still")} · ${formatBytes(status.masterBytes)}`;
}

export const stillsCount = (n: number) => plural(n, "still");
