// The background sweep of the popover: 8 s after the view starts, and again on every "Sync now",
// it goes drive by drive (sorted by id): fetch what the cloud has that this Mac lacks, then send
// the newest local capture. It yields to drive tasks and to a stop, skips the drives of a scope
// found full, and backs off for six hours when uploads trip the breaker (or downloads do on
// three drives in a row). It is not periodic.
import { AgentEvent, CloudEvent } from "../frame/events";
import type { Clock } from "../frame/clock";
import { backoffActive, clearBackoff, startBackoff } from "./consent";
import type { DownloadOutcome } from "./download";
import { stopDownloads } from "./stops";
import type { UploadOutcome, UploadRequest } from "./upload";
import type { CaptureIndex } from "./store";

export const FIRST_LOOK_MS = 8_000;
export const LOOK_AGAIN_MS = 30_000;
export const DOWNLOAD_TRIPS = 3;

export interface SweepDrive {
  id: string;
  label: string | null;
  team_id: string | null;
  customer_id: string | null;
}

export interface SweepDeps {
  clock: Clock;
  userId: () => string | null;
  syncOn: (userId: string | null) => boolean;
  drives: () => Promise<SweepDrive[]>;
  taskRunning: () => boolean;
  emit: (event: string, payload: unknown) => void;
  listen: (event: string, handler: () => void) => () => void;
  download: (driveId: string) => Promise<DownloadOutcome>;
  upload: (req: UploadRequest) => Promise<UploadOutcome>;
  captures: (driveId: string) => Promise<CaptureIndex[]>;
  log: (line: string) => void;
}

/** The newest capture by `capturedAt`; on a tie the one listed first. */
export function newestCapture(captures: readonly CaptureIndex[]): CaptureIndex | null {
  let best: CaptureIndex | null = null;
  for (const c of captures) if (best === null || (c.capturedAt ?? "") > (best.capturedAt ?? "")) best = c;
  return best;
}

/** Starts the sweep's schedule; answers its stop (which also stops downloads). */
export function startSweep(deps: SweepDeps): () => void {
  let running = false;
  let ran = false;
  let stopRequested = false;
  let live = true;
  let timer: unknown = null;

  const schedule = (ms: number) => {
    if (timer !== null) deps.clock.clearTimeout(timer);
    timer = deps.clock.setTimeout(() => {
      timer = null;
      void look();
    }, ms);
  };

  const look = async () => {
    if (!live || running || ran || stopRequested) return;
    const uid = deps.userId();
    const drives = deps.syncOn(uid) && !deps.taskRunning() ? await deps.drives().catch(() => []) : [];
    if (!live || running || ran || stopRequested) return;
    if (drives.length === 0 || deps.taskRunning()) return schedule(LOOK_AGAIN_MS);
    running = true;
    try {
      await pass(
        [...drives].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)),
        uid,
      );
    } finally {
      running = false;
      ran = true;
    }
  };

  const pass = async (drives: SweepDrive[], uid: string | null) => {
    const total = drives.length;
    const noUploads = backoffActive(deps.clock);
    const fullScopes = new Set<string>();
    let done = 0;
    let trips = 0;
    let hdUsed = false;
    try {
      for (const d of drives) {
        if (stopRequested || !live || deps.taskRunning()) break;
        deps.emit(CloudEvent.sweep, { active: true, done, total, label: d.label ?? null });
        let end = false;
        try {
          const got = await deps.download(d.id);
          if (got.downloaded > 0) deps.emit(AgentEvent.thumbnailsChanged, { driveId: d.id });
          if (got.cancelled) end = true;
          else if (got.aborted) {
            trips++;
            if (trips >= DOWNLOAD_TRIPS) {
              startBackoff(deps.clock);
              end = true;
            }
          } else trips = 0;
          if (!end && !got.aborted && !noUploads) {
            const scope = d.team_id ? `team:${d.team_id}` : `user:${d.customer_id ?? uid ?? ""}`;
            const newest = newestCapture(await deps.captures(d.id).catch(() => []));
            if (newest && !fullScopes.has(scope)) {
              const sent = await deps.upload({
                driveId: d.id,
                scanId: typeof newest.scanId === "string" ? newest.scanId : null,
                captureId: newest.captureId,
                shouldCancel: () => stopRequested || !live,
                allowHdRefresh: !hdUsed,
              });
              if (sent.hdRefreshed) hdUsed = true;
              if (sent.aborted) {
                startBackoff(deps.clock);
                end = true;
              } else if (sent.cancelled) end = true;
              else if (sent.full) fullScopes.add(scope);
            }
          }
        } catch {
          deps.log("[cloud-thumbs] backfill failed for drive");
        }
        done++;
        if (end) break;
      }
    } finally {
      deps.emit(CloudEvent.sweep, { active: false, done, total, label: null });
    }
  };

  const offRequest = deps.listen(AgentEvent.requestPreviewSync, () => {
    ran = false;
    stopRequested = false;
    clearBackoff();
    if (timer !== null) deps.clock.clearTimeout(timer);
    timer = null;
    void look();
  });
  const offCancel = deps.listen(AgentEvent.cancelPreviewSweep, () => {
    stopRequested = true;
    stopDownloads();
  });
  schedule(FIRST_LOOK_MS);
  return () => {
    live = false;
    stopRequested = true;
    stopDownloads();
    if (timer !== null) deps.clock.clearTimeout(timer);
    offRequest();
    offCancel();
  };
}
