// The rules of the popover's own drive work: when a cadence makes a snapshot due, the night
// window and idle rule of overnight items, the keep-awake hours, what a pass does with an
// item's outcome, and which waiting item runs next.
import type { VerifyQueueItem } from "../../shared/scans";

export type Cadence = "off" | "connect" | "daily" | "weekly" | "monthly";

export const CADENCE_MS: Record<string, number> = {
  daily: 86_400_000,
  weekly: 604_800_000,
  monthly: 2_592_000_000,
};

export const CADENCE_FAILURE_HOLD_MS = 6 * 3600_000;
/** How long a queue item whose attempt failed waits before it is tried again in this page. */
export const FAILED_ITEM_PAUSE_MS = 10 * 60_000;

export function isDue(i: {
  cadence: string | null | undefined;
  lastSnapshotAt: string | null | undefined;
  lastCheckAt: string | null | undefined;
  now: Date;
  justConnected: boolean;
}): boolean {
  if (i.cadence === "connect") return i.justConnected;
  const interval = CADENCE_MS[i.cadence ?? ""];
  if (interval === undefined) return false;
  const times = [i.lastSnapshotAt, i.lastCheckAt].map((t) => (t ? Date.parse(t) : Number.NaN)).filter((t) => Number.isFinite(t));
  if (times.length === 0) return true;
  return i.now.getTime() - Math.max(...times) >= interval;
}

/** 22:00 up to (not including) 06:00, local time. */
export function inNightWindow(now: Date): boolean {
  const h = now.getHours();
  return h >= 22 || h < 6;
}

/** The keep-awake hold's hours: from 21:00 up to 06:00. */
export function inHoldHours(now: Date): boolean {
  const h = now.getHours();
  return h >= 21 || h < 6;
}

export interface Eligibility {
  signedIn: boolean;
  taskRunning: boolean;
  overnightVerify: boolean;
  idleSeconds: number;
  idleThresholdMin: number;
  now: Date;
}

export function overnightEligible(e: Eligibility): boolean {
  return e.overnightVerify && e.signedIn && !e.taskRunning && inNightWindow(e.now) && e.idleSeconds >= e.idleThresholdMin * 60;
}

export function mayRun(item: Pick<VerifyQueueItem, "when">, e: Eligibility): boolean {
  return e.signedIn && !e.taskRunning && (item.when === "now" || overnightEligible(e));
}

/**
 * A run's answer: "done", "refused" (not started), "error"; and of runners that change the
 * queue themselves, "handled" (nothing left to do) and "failed" (kept with one more attempt).
 */
export type TaskAnswer = "done" | "refused" | "error" | "handled" | "failed";

/** What a pass does with a stored item after its run. */
export function outcomeAction(item: Pick<VerifyQueueItem, "when">, answer: TaskAnswer): "remove" | "keep" | "markFailed" {
  if (answer === "done") return "remove";
  if (answer === "refused" || answer === "handled") return "keep";
  if (answer === "failed") return "markFailed";
  return item.when === "now" ? "remove" : "markFailed";
}

/**
 * The first candidate that may run. An item whose attempt failed in this page less than ten
 * minutes ago is passed over, so that one failing item neither loops all night (marking it
 * changes the queue, which starts a pass at once) nor holds back those behind it.
 */
export function nextCandidate<T extends { item: Pick<VerifyQueueItem, "id" | "when"> }>(
  candidates: readonly T[],
  e: Eligibility,
  failedAt: ReadonlyMap<string, number>,
): T | null {
  const t = e.now.getTime();
  for (const c of candidates) {
    const f = failedAt.get(c.item.id);
    if (f !== undefined && t - f < FAILED_ITEM_PAUSE_MS) continue;
    if (mayRun(c.item, e)) return c;
  }
  return null;
}

/** The cadence items of a pass: due records without a queued snapshot and without a recent failed cadence run. */
export function cadenceItems(
  records: readonly {
    id: string;
    label: string | null;
    cadence: string | null;
    lastSnapshotAt: string | null;
    lastCheckAt: string | null;
  }[],
  queued: readonly Pick<VerifyQueueItem, "driveId" | "kind">[],
  cadenceFailures: ReadonlyMap<string, number>,
  now: Date,
): VerifyQueueItem[] {
  const out: VerifyQueueItem[] = [];
  for (const r of records) {
    if (!isDue({ cadence: r.cadence, lastSnapshotAt: r.lastSnapshotAt, lastCheckAt: r.lastCheckAt, now, justConnected: false })) continue;
    if (queued.some((q) => q.driveId === r.id && q.kind === "snapshot")) continue;
    const failed = cadenceFailures.get(r.id);
    if (failed !== undefined && now.getTime() - failed < CADENCE_FAILURE_HOLD_MS) continue;
    out.push({
      id: "cadence:" + r.id,
      driveId: r.id,
      driveLabel: r.label || "Drive",
      kind: "snapshot",
      enqueuedAt: now.toISOString(),
      attempts: 0,
      when: "overnight",
    });
  }
  return out;
}

/** The one newly mounted drive a refresh considers: the first in detection order not seen before; none on the first refresh. */
export function newlyMounted<D extends { mount_point: string }>(drives: readonly D[], previous: ReadonlySet<string> | null): D | null {
  if (previous === null) return null;
  return drives.find((d) => !previous.has(d.mount_point)) ?? null;
}
