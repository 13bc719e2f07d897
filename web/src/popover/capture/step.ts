// The capture step of the popover's drive task: which capture options a snapshot runs with, the
// hand-over of a drive's first snapshot to the first-stills question in the library, and the
// capture after a saved snapshot with its hand-over to the cloud stills sync.
import { errorText, invoke } from "../../shared/shell";
import { notifyUser } from "../../shared/frame/notifier";
import { readSettings } from "../../shared/settings/store";
import { askSyncQuestion, syncOn, syncAsked, uploadAfterRun } from "../../shared/stills";
import { snapshotCapture, type SnapshotCaptureResult } from "../../shared/capture/runner";
import {
  driveStillsList,
  PER_DRIVE_PRESET,
  SETTINGS_PRESET,
  writeFirstStillsPrompt,
  type CaptureOptions,
} from "../../shared/capture/plans";
import type { FileNode } from "../../shared/verify/tree";

/** The options a snapshot captures with, or null for no capture. */
export function captureOptionsFor(req: {
  deep: boolean;
  thumbnails?: CaptureOptions;
  driveId: string;
  userId: string | null;
}): CaptureOptions | null {
  if (req.thumbnails) return req.thumbnails;
  const s = readSettings();
  if (!req.deep && !s.captureThumbnails && req.userId && driveStillsList(req.userId).includes(req.driveId)) return PER_DRIVE_PRESET;
  if (s.captureThumbnails) return SETTINGS_PRESET;
  return null;
}

/** The phases a drive task announces, with the capture and the sync when they will follow. */
export function taskPhases(deep: boolean, options: CaptureOptions | null, userId: string | null): string[] {
  const phases = [deep ? "hash" : "walk", "meta", "save"];
  if (!deep && options?.enabled) {
    phases.push("capture");
    if (syncOn(userId)) phases.push("sync");
  }
  return phases;
}

/** Leaves the first-stills question and opens the library at the drive. */
export async function askFirstStills(driveId: string, driveName: string): Promise<void> {
  writeFirstStillsPrompt({ driveId, driveName });
  await invoke("open_library", { route: "/drive/" + driveId }).catch(() => {});
}

// ---- the capture's status line ("Preparing video decoder…") under its drive's row ----

const statuses = new Map<string, string>();
const statusWatchers = new Set<() => void>();
function setCaptureStatus(driveId: string, text: string | null): void {
  if ((statuses.get(driveId) ?? null) === text) return;
  if (text === null) statuses.delete(driveId);
  else statuses.set(driveId, text);
  for (const w of statusWatchers) w();
}
/** What the capture of a drive is doing before its first still, or null. */
export function captureStatus(driveId: string): string | null {
  return statuses.get(driveId) ?? null;
}
export function watchCaptureStatus(cb: () => void): () => void {
  statusWatchers.add(cb);
  return () => statusWatchers.delete(cb);
}

export interface CaptureStepInput {
  driveId: string;
  driveName: string;
  mount: string;
  solidState: boolean;
  tree: FileNode | null | undefined;
  scanId: string | null;
  userId: string;
  options: CaptureOptions;
  stopped: () => boolean;
  /** The capture's progress: clips done of the total, and whether only slates are read. */
  onProgress?: (done: number, total: number, slateOnly: boolean) => void;
}

/** The capture after a saved snapshot, then the cloud sync or its question; failures only notify. */
export async function runCaptureStep(i: CaptureStepInput): Promise<SnapshotCaptureResult | null> {
  let r: SnapshotCaptureResult;
  try {
    r = await snapshotCapture({
      driveId: i.driveId,
      mount: i.mount,
      tree: i.tree,
      scanId: i.scanId,
      options: i.options,
      solidState: i.solidState,
      onStatus: (text) => setCaptureStatus(i.driveId, text),
      onProgress: (done, total, slateOnly) => {
        setCaptureStatus(i.driveId, null);
        i.onProgress?.(done, total, slateOnly);
      },
    });
  } catch (e) {
    const text = errorText(e);
    console.warn("[thumbs] capture failed", text);
    void notifyUser({
      level: "routine",
      tone: "warning",
      title: i.driveName + " — previews not captured",
      toast: i.driveName + " · previews not captured: " + text,
      report: "Previews not captured: " + text,
    });
    return null;
  } finally {
    setCaptureStatus(i.driveId, null);
  }
  if (r.cancelled || i.stopped()) return r;
  if (syncOn(i.userId)) {
    await uploadAfterRun({
      driveId: i.driveId,
      scanId: i.scanId,
      captureId: r.captureId,
      refreshPaths: r.recapturedPaths,
      refreshSlatePaths: r.refreshedSlatePaths,
      shouldCancel: i.stopped,
    }).catch(() => {});
  } else if (!syncAsked(i.userId) && r.storedCount > 0) {
    askSyncQuestion({
      userId: i.userId,
      driveId: i.driveId,
      driveName: i.driveName || "This drive",
      scanId: i.scanId,
      captureId: r.captureId,
      refreshPaths: r.recapturedPaths,
      refreshSlatePaths: r.refreshedSlatePaths,
      frames: r.storedCount,
    });
  }
  return r;
}
