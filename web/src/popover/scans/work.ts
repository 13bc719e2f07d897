// The drive tasks' background work while the popover's main view is shown: the request relay,
// the drive list's refresh triggers, the offline queue's drain schedule and the tree prefetch.
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { notifyUser } from "../../shared/frame/notifier";
import {
  backfillClipMeta,
  type DrainResult,
  flushQueue,
  hostedBackfill,
  latestScansForDrives,
  type LatestScan,
  onServiceBack,
  releaseEarlierRunChannel,
  watchStaleChannel,
} from "../../shared/scans";
import { builtInSettings } from "../../shared/hosted";
import { withKeepAwake } from "../../shared/frame/keepAwake";
import { matchDrive } from "../../shared/drives";
import { updateTrayFacts } from "../frame/slots";
import type { TrayDrive } from "../frame/trayState";
import { driveList, drivesChanged, refreshDriveList, watchDriveList, type DriveListState } from "../drives/store";
import { prefetchTrees } from "./prefetch";
import { cancelActiveScan, lastResult, onRunnerBusy, relayQuietSnapshot, relayScanRequest, runLocalScan } from "./runner";

export const DRAIN_EVERY_MS = 900_000;
export const PREFETCH_FIRST_MS = 3_000;
export const PREFETCH_AFTER_SCAN_MS = 15_000;
export const PREFETCH_EVERY_MS = 6 * 3600_000;

const nf = new Intl.NumberFormat();

/** Tells the user what a drain settled, rejected or gave up on. */
export function reportDrain(r: DrainResult): void {
  const { records } = driveList();
  for (const s of r.settled) {
    if (s.verification !== "mismatch") continue;
    const label = (records.find((x) => x.id === s.driveId)?.label as string | undefined) || "A drive";
    const n = nf.format(s.mismatchCount);
    void notifyUser({
      level: "important",
      tone: "warning",
      title: label + " — verify compared",
      body: n + " file" + (s.mismatchCount === 1 ? "" : "s") + " failed verification.",
      toast: label + " · " + n + " failed verification",
    });
  }
  for (const p of r.permanentFailures) {
    console.warn("[queue] permanent insert rejection");
    void notifyUser({
      level: "important",
      tone: "warning",
      title: "Queued snapshot couldn't sync",
      body: "The server rejected a saved snapshot: " + p.message + ". It stays saved on this Mac.",
      report: "Queued snapshot couldn't sync: " + p.message,
      toast: "A saved snapshot couldn't sync. It stays on this Mac.",
    });
  }
  for (const b of r.blocked) {
    console.warn("[queue] blocked after repeated failures");
    void notifyUser({
      level: "important",
      tone: "warning",
      title: "A snapshot has stopped trying to sync",
      body: b.message + " It's still saved on this Mac, and won't be retried automatically.",
      report: "A snapshot stopped trying to sync: " + b.message,
      toast: "A snapshot stopped trying to sync. It stays on this Mac.",
    });
  }
}

const drainWatchers = new Set<() => void>();
function onDrained(cb: () => void): () => void {
  drainWatchers.add(cb);
  return () => void drainWatchers.delete(cb);
}

export async function drainNow(): Promise<void> {
  try {
    const r = await flushQueue();
    if (r.synced > 0 || r.settled.length > 0) for (const cb of drainWatchers) cb();
    if (r.synced > 0) void refreshDriveList();
    reportDrain(r);
  } catch (e) {
    console.warn("[queue] drain failed:", e);
  }
}

/** The connected drives as the status item weighs them: matched or not, and each one's verifications. */
export function trayDrives(s: DriveListState, latest: { of(id: string): string | null }): TrayDrive[] | null {
  if (s.drives === null) return null;
  return s.drives.map((d) => {
    const record = matchDrive(d, s.records);
    const last = record ? lastResult(record.id) : undefined;
    return {
      matched: !!record,
      sessionVerification: last && !last.cancelled ? last.verification : null,
      latestVerification: record ? latest.of(record.id) : null,
    };
  });
}

const matchedRecordIds = (s: DriveListState): string[] =>
  [...new Set((s.drives ?? []).map((d) => matchDrive(d, s.records)?.id).filter((x): x is string => !!x))].sort();

export const LATEST_FRESH_MS = 5 * 60_000;
export const BACKFILL_AFTER_MS = 15_000;

/** Record id → mount point of each connected drive whose record has the same volume UUID. */
export function connectedMounts(s: DriveListState): Map<string, string> {
  const out = new Map<string, string>();
  for (const d of s.drives ?? []) {
    const r = matchDrive(d, s.records);
    if (r && d.volume_uuid && typeof r.volume_uuid === "string" && r.volume_uuid.toLowerCase() === d.volume_uuid.toLowerCase())
      out.set(r.id, d.mount_point);
  }
  return out;
}

/**
 * The hosted latest verification of each connected drive's record, read again when the set of
 * records changes, when marked stale (a scan ended, the queue settled one, records changed) or
 * once it is older than LATEST_FRESH_MS; a failed read keeps what was known.
 */
export class LatestVerifications {
  private known = new Map<string, string | null>();
  private key: string | null = null;
  private readAt = 0;
  private ids: string[] = [];
  constructor(
    private readonly changed: () => void,
    private readonly read: (ids: string[]) => Promise<Map<string, LatestScan>> = latestScansForDrives,
    private readonly now: () => number = Date.now,
  ) {}

  of(id: string): string | null {
    return this.known.get(id) ?? null;
  }

  follow(ids: string[]): void {
    this.ids = ids;
    const key = ids.join(",");
    if (key === this.key && this.now() - this.readAt < LATEST_FRESH_MS) return;
    this.key = key;
    this.readAt = this.now();
    if (ids.length === 0) return;
    this.read(ids).then(
      (m) => {
        for (const id of ids) this.known.set(id, m.get(id)?.verificationStatus ?? null);
        this.changed();
      },
      () => {},
    );
  }

  stale(): void {
    this.key = null;
    this.follow(this.ids);
  }
}

/** Drive records in prefetch order: those of connected drives first. */
function prefetchOrder(): string[] {
  const { drives, records } = driveList();
  const connected = new Set((drives ?? []).map((d) => matchDrive(d, records)?.id).filter((x): x is string => !!x));
  return [...records.filter((r) => connected.has(r.id)), ...records.filter((r) => !connected.has(r.id))].map((r) => r.id);
}

export function prefetchNow(): Promise<void> {
  return prefetchTrees(prefetchOrder(), (p) => updateTrayFacts({ prefetch: p.done < p.total ? p : null })).then(
    () => updateTrayFacts({ prefetch: null }),
    () => updateTrayFacts({ prefetch: null }),
  );
}

function serviceAddress(): string | null {
  try {
    return builtInSettings().url;
  } catch {
    return null;
  }
}

/** When this page (the agent's background worker, loaded once per run of the agent) began. */
const runStart = Math.floor(performance.timeOrigin);

/** Starts the work; answers its stop. */
export function startDriveTasks(): () => void {
  const stops: (() => void)[] = [];
  // A task channel taken before this run began is held by no one now.
  if (releaseEarlierRunChannel(runStart)) console.info("[channel] released the task channel of an earlier run");
  stops.push(watchStaleChannel());
  const timers: ReturnType<typeof setTimeout>[] = [];
  let alive = true;
  const on = <T>(event: string, handler: (payload: T) => void) => {
    listen<T>(event, (e) => handler(e.payload)).then(
      (off) => (alive ? stops.push(() => void off()) : void off()),
      () => {},
    );
  };
  on<{ driveId?: string; deep?: boolean; thumbnails?: Record<string, unknown> }>(AgentEvent.requestScan, (p) => {
    void relayScanRequest({ driveId: p?.driveId, deep: p?.deep, thumbnails: p?.thumbnails as never });
  });
  on<{ driveId?: string }>(AgentEvent.requestQuietSnapshot, (p) => void relayQuietSnapshot(p ?? {}));
  on(AgentEvent.cancelScan, () => void cancelActiveScan());
  on(AgentEvent.requestLocalScan, () => void runLocalScan());
  stops.push(onRunnerBusy((b) => updateTrayFacts({ driveTask: b })));
  const latest = new LatestVerifications(() => updateTrayFacts({ drives: trayDrives(driveList(), latest) }));
  stops.push(
    watchDriveList((s) => {
      updateTrayFacts({ drives: trayDrives(s, latest) });
      latest.follow(matchedRecordIds(s));
    }),
  );
  stops.push(onDrained(() => latest.stale()));
  // Once per page life, 15 s after the first non-empty record list: the clip metadata of the
  // connected drives' latest scans that lack it.
  let backfillAsked = false;
  stops.push(
    watchDriveList((s) => {
      if (backfillAsked || s.records.length === 0) return;
      backfillAsked = true;
      timers.push(
        setTimeout(
          () =>
            void backfillClipMeta(connectedMounts(driveList()), { ...hostedBackfill, keepAwake: withKeepAwake }).catch((e) =>
              console.warn("probeDeferredClipMeta: background metadata pass failed:", e),
            ),
          BACKFILL_AFTER_MS,
        ),
      );
    }),
  );
  on(AgentEvent.recordsChanged, () => (latest.stale(), void refreshDriveList()));
  on("drives://changed", () => drivesChanged());
  let afterScan: ReturnType<typeof setTimeout> | null = null;
  on(AgentEvent.scanDone, () => {
    latest.stale();
    if (afterScan) clearTimeout(afterScan);
    afterScan = setTimeout(() => void prefetchNow(), PREFETCH_AFTER_SCAN_MS);
  });

  void refreshDriveList().then(() => drainNow());
  const online = () => void drainNow();
  window.addEventListener("online", online);
  // A stopped service comes back without an "online" event: the first request it answers again
  // starts the drain.
  stops.push(onServiceBack(online, serviceAddress()));
  stops.push(() => window.removeEventListener("online", online));
  const drainTimer = setInterval(() => void drainNow(), DRAIN_EVERY_MS);
  const prefetchTimer = setInterval(() => void prefetchNow(), PREFETCH_EVERY_MS);
  timers.push(setTimeout(() => void prefetchNow(), PREFETCH_FIRST_MS));
  return () => {
    alive = false;
    clearInterval(drainTimer);
    clearInterval(prefetchTimer);
    for (const t of timers) clearTimeout(t);
    if (afterScan) clearTimeout(afterScan);
    for (const s of stops) s();
  };
}
