// The rules both pages apply to This Mac scans: compact counts, relative times, which stored scan
// is shown, how stale it is, and the activity bar's fill.
import type { LocalScanMeta } from "./index";
import { mapBytes } from "../spacemap/types";

export const STALE_DAYS = 7;
export const STALE_DRIFT_BYTES = 5_000_000_000;
export const SHOWN_DRIFT_BYTES = 1_000_000_000;
const DAY_MS = 86_400_000;

/** 999, 1.2k, 12k, 1.5m. */
export function compactCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return n < 10_000 ? `${(Math.floor(n / 100) / 10).toFixed(1)}k` : `${Math.floor(n / 1000)}k`;
  return `${(Math.floor(n / 100_000) / 10).toFixed(1)}m`;
}

/** "just now", "5m ago", "3h ago", "2d ago", else the locale's date; "" when the time does not parse. */
export function relativeTime(iso: string | null | undefined, now: number): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (Number.isNaN(t)) return "";
  const s = (now - t) / 1000;
  if (s < 90) return "just now";
  const m = s / 60;
  if (m < 60) return `${Math.floor(m)}m ago`;
  const h = m / 60;
  if (h < 24) return `${Math.floor(h)}h ago`;
  const d = h / 24;
  if (d < 30) return `${Math.floor(d)}d ago`;
  return new Date(t).toLocaleDateString();
}

/** The scan to show: the latest when asked for or when none was requested, else the requested one when listed. */
export function chooseScan(rows: LocalScanMeta[], requested: string | null | undefined, latest: boolean): string | null {
  if (rows.length === 0) return null;
  if (latest || !requested) return rows[0].id;
  return rows.some((r) => r.id === requested) ? requested : rows[0].id;
}

export interface Staleness {
  stale: boolean;
  /** "+4.9 GB" or "−4.9 GB" when the drift is shown, else null. */
  drift: string | null;
}

/**
 * How stale the shown scan is, judged only for the latest row and while not scanning: 7 days or
 * more, or a drift of the volume's used bytes of 5 GB or more; a drift from 1 GB is shown.
 */
export function staleness(
  row: LocalScanMeta | undefined,
  isLatest: boolean,
  scanning: boolean,
  usedNow: number | null,
  answeredAt: number,
): Staleness {
  if (!row || !isLatest || scanning) return { stale: false, drift: null };
  const t = Date.parse(row.scannedAt);
  const days = Number.isNaN(t) ? 0 : (answeredAt - t) / DAY_MS;
  const drift = usedNow !== null && typeof row.volumeUsedBytes === "number" ? usedNow - row.volumeUsedBytes : null;
  const stale = days >= STALE_DAYS || (drift !== null && Math.abs(drift) >= STALE_DRIFT_BYTES);
  const shown = drift !== null && Math.abs(drift) >= SHOWN_DRIFT_BYTES ? (drift >= 0 ? "+" : "\u2212") + mapBytes(Math.abs(drift)) : null;
  return { stale, drift: shown };
}

/** The activity bar's fill in percent: 100 while saving, else at most 99 of the estimate, none without one. */
export function barFill(count: number, estimate: number | null, saving: boolean): number | null {
  if (saving) return 100;
  if (!estimate || estimate <= 0) return null;
  return Math.min(99, (count / estimate) * 100);
}
