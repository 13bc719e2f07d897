// The popover's drive-task runner: the request relay, `runDriveTask` and `performSnapshot`
// (walk or deep verification, comparison with the verified history, verdict and save).
import { emit, errorText, invoke, listen } from "../../shared/shell";
import { AgentEvent, NativeEvent } from "../../shared/frame/events";
import { notifyUser } from "../../shared/frame/notifier";
import { withKeepAwake } from "../../shared/frame/keepAwake";
import { hosted } from "../../shared/hosted";
import { type DetectedDrive, matchDrive } from "../../shared/drives";
import type { DriveRecord } from "../../shared/drives/records";
import { rejudgeAsCopy, runBackupChecks } from "../../shared/backups/service";
import {
  blockedByLabel,
  enqueueVerify,
  findQueued,
  latestScansForDrives,
  mountedVolume,
  priorClipMeta,
  releaseTaskChannel,
  saveSnapshot,
  scanClipMeta,
  stillSameVolume,
  type SnapshotResultLike,
  takeTaskChannel,
  taskChannelHolder,
} from "../../shared/scans";
import {
  buildProblemFiles,
  compareTrees,
  editedCount,
  fetchVerifyBaseline,
  hasAnyChecksum,
  snapshotVerdict,
  summaryText,
  type TreeDiff,
  type VerifyBaseline,
  type Verification,
} from "../../shared/verify";
import { analyseAndSave, thisMacVolumeKey } from "../../shared/localscan";
import { refreshScans, setLocalRun, thisMacState } from "../thismac/store";
import { showPopoverError } from "../frame/slots";
import { formatDecimalBytes } from "../../shared/drives";
import { driveList, refreshDriveList } from "../drives/store";
import { askFirstStills, captureOptionsFor, runCaptureStep, taskPhases } from "../capture/step";
import { defaultLookups, isFirstStillsDecision } from "../../shared/capture/first";
import { cancelAllCapture } from "../../shared/capture/runner";
import { SETTINGS_PRESET, type CaptureOptions } from "../../shared/capture/plans";
import { captureProgress, clearProgressLine, startProgressLine, walkProgress } from "./progress";

export interface SnapshotResult extends SnapshotResultLike {
  unreadableCount?: number;
  unreadableFolders?: number;
  unreadableFolderPaths?: string[];
  unreadable?: string[];
  datalessCount?: number;
  removedCount?: number;
  changedCount?: number;
  resumedCount?: number;
  cancelled?: boolean;
  volumeGone?: boolean;
}

export type SnapshotOutcome =
  | { cancelled: true; volumeGone?: true }
  | {
      cancelled: false;
      result: SnapshotResult;
      verification: Verification;
      mismatchCount: number;
      unreadableCount: number;
      baseline: boolean;
      comparePending: boolean;
      changes?: { added: number; removed: number; edited: number; moved: number };
      scanId: string | null;
      queued: boolean;
      unchanged: false;
      summary: string;
    };

export type TaskOutcome = "done" | "refused" | "error";

let busy = false;
let stopRequested = false;
const lastResults = new Map<string, SnapshotOutcome>();
const heldBack: { drive: DetectedDrive; record: DriveRecord }[] = [];
let userId: () => string | null = () => null;
const busyWatchers = new Set<(busy: boolean) => void>();

export function configureRunner(c: { userId: () => string | null }): void {
  userId = c.userId;
}
export function runnerBusy(): boolean {
  return busy;
}
export function onRunnerBusy(cb: (busy: boolean) => void): () => void {
  busyWatchers.add(cb);
  return () => busyWatchers.delete(cb);
}
function setBusy(v: boolean): void {
  busy = v;
  for (const w of busyWatchers) w(v);
}
export function lastResult(driveId: string): SnapshotOutcome | undefined {
  return lastResults.get(driveId);
}
const lastTimes = new Map<string, number>();
/** When the drive's last outcome came, in milliseconds. */
export function lastResultAt(driveId: string): number | undefined {
  return lastTimes.get(driveId);
}
/** A snapshot that could not start while a task ran; started when the running task ends. */
export function holdBack(drive: DetectedDrive, record: DriveRecord): void {
  heldBack.push({ drive, record });
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function latestFileCount(driveId: string): Promise<number> {
  try {
    return (await latestScansForDrives([driveId])).get(driveId)?.fileCount ?? 0;
  } catch {
    return 0;
  }
}

export interface PerformInput {
  mount: string;
  driveId: string;
  teamId: string | null;
  userId: string;
  drive: DetectedDrive;
  record: DriveRecord;
  deep: boolean;
  onProgress?: (p: { files?: number }) => void;
}

export async function performSnapshot(i: PerformInput): Promise<SnapshotOutcome> {
  let reference: VerifyBaseline | null = null;
  let referenceOk = true;
  if (i.deep) {
    try {
      reference = await fetchVerifyBaseline(i.driveId);
    } catch {
      referenceOk = false;
    }
  }
  // A drive whose mount folder no longer holds it is not scanned: what is left is this
  // machine's own disk. The same check after the walk catches a drive pulled meanwhile.
  const volume = await mountedVolume(i.mount);
  if (volume === null) return { cancelled: true, volumeGone: true };
  const result = await withKeepAwake(async () => {
    const off = await listen<{ files?: number }>(NativeEvent.snapshotProgress, (e) => i.onProgress?.(e.payload ?? {}));
    try {
      return i.deep
        ? await invoke<SnapshotResult>("deep_verify", { path: i.mount, workers: i.drive.solid_state ? 6 : 1, resumeKey: i.driveId })
        : await invoke<SnapshotResult>("snapshot_and_hash", { path: i.mount });
    } finally {
      await off();
    }
  });
  if (result.volumeGone || !(await stillSameVolume(i.mount, volume))) return { cancelled: true, volumeGone: true };
  if (result.cancelled) return { cancelled: true };

  if (i.drive.total_bytes > 0) {
    const capacity = Math.round(i.drive.total_bytes / 1e9);
    if (i.record.capacity_gb !== capacity) {
      void Promise.resolve(hosted().from("hard_drives").update({ capacity_gb: capacity }).eq("id", i.driveId)).then(
        (r) => r.error && console.warn("[capacity] sync failed", r.error),
        (e) => console.warn("[capacity] sync failed", e),
      );
    }
  }

  let comparePending = false;
  if (i.deep && !referenceOk) {
    for (const wait of [0, 4000]) {
      if (wait) await pause(wait);
      try {
        reference = await fetchVerifyBaseline(i.driveId);
        referenceOk = true;
        break;
      } catch {
        // tried again below, then left to the queue's drain
      }
    }
    comparePending = !referenceOk;
  }

  const diff: TreeDiff | null = reference ? compareTrees(reference.file_tree, result.tree) : null;
  const verdict = snapshotVerdict({
    deep: i.deep,
    corruptionCount: diff?.corruption.length ?? 0,
    truncatedCount: diff?.truncated.length ?? 0,
    unreadableCount: result.unreadableCount ?? 0,
    unreadableFolders: result.unreadableFolders ?? 0,
    onlineOnlyCount: result.datalessCount ?? 0,
  });
  const problemFiles = i.deep
    ? buildProblemFiles({
        verification: verdict.verification,
        corruption: diff?.corruption ?? [],
        truncated: diff?.truncated ?? [],
        unreadable: result.unreadable ?? [],
        unreadableFolderPaths: result.unreadableFolderPaths ?? [],
        tree: result.tree,
      })
    : [];
  const baseline = i.deep && !comparePending && !hasAnyChecksum(reference?.file_tree);

  const clipMeta = await scanClipMeta(result.tree, i.mount, await priorClipMeta(i.driveId));

  await emit(AgentEvent.scanSaving, { driveId: i.driveId, active: true }).catch(() => {});
  let saved: { queued: boolean; scanId: string | null };
  try {
    saved = await saveSnapshot({
      record: i.record,
      drive: i.drive,
      driveId: i.driveId,
      result,
      verification: verdict.verification,
      mismatchCount: verdict.mismatchCount,
      baseline,
      unreadableCount: verdict.unreadableCount,
      problemFiles,
      userId: i.userId,
      teamId: i.teamId,
      comparePending,
      clipMeta,
      unreadablePaths: [...(result.unreadable ?? []), ...(result.unreadableFolderPaths ?? [])],
    });
  } finally {
    await emit(AgentEvent.scanSaving, { driveId: i.driveId, active: false }).catch(() => {});
  }
  if (!saved.queued) {
    // The new scan is the drive's side of its backup comparisons now, and a verify's verdict
    // also changes how good a copy it is of the drives it backs up.
    const verification = verdict.verification;
    void runBackupChecks(i.driveId)
      .catch(() => null)
      .then(() => (verification !== "indexed" ? rejudgeAsCopy(i.driveId) : undefined));
  }
  const changes = diff
    ? { added: diff.added.length, removed: diff.removed.length, edited: editedCount(diff), moved: diff.moved.length }
    : undefined;
  return {
    cancelled: false,
    result,
    verification: verdict.verification,
    mismatchCount: verdict.mismatchCount,
    unreadableCount: verdict.unreadableCount,
    baseline,
    comparePending,
    changes,
    scanId: saved.scanId,
    queued: saved.queued,
    unchanged: false,
    summary:
      summaryText({
        verification: verdict.verification,
        fileCount: result.fileCount ?? 0,
        mismatchCount: verdict.mismatchCount,
        unreadableCount: verdict.unreadableCount,
        comparePending,
        baseline,
        datalessCount: result.datalessCount ?? 0,
        changes,
        changedCount: result.changedCount,
        removedCount: result.removedCount,
        resumedCount: result.resumedCount,
        problems: problemFiles,
      }) + (i.deep ? "" : unreadableFoldersText(result.unreadableFolders ?? 0, result.unreadableFolderPaths ?? [])),
  };
}

/** A plain snapshot names the folders it could not list, so they are never silently missing. */
export function unreadableFoldersText(count: number, paths: readonly string[]): string {
  if (count <= 0) return "";
  const shown = paths.slice(0, 3).join(", ");
  const more = count > 3 ? ` and ${new Intl.NumberFormat("en-US").format(count - 3)} more` : "";
  return `. ${count === 1 ? "1 folder" : `${new Intl.NumberFormat("en-US").format(count)} folders`} could not be read: ${shown}${more}`;
}

/** Said of a scan the service could not take now: the offline queue keeps it and sends it later. */
export const WAITING_TO_SYNC = ". This scan is waiting to sync: it's saved on this Mac and is sent as soon as the service answers again.";

export type StillsOptions = CaptureOptions;

/** Runs one drive task under the task channel. */
export async function runDriveTask(
  drive: DetectedDrive,
  record: DriveRecord,
  deep: boolean,
  quiet = false,
  stills?: StillsOptions,
): Promise<TaskOutcome> {
  const options = captureOptionsFor({ deep, thumbnails: stills, driveId: record.id, userId: userId() });
  const label = deep ? "Deep Verify" : options?.enabled && options !== SETTINGS_PRESET ? "A stills capture" : "A snapshot";
  if (busy || !takeTaskChannel(record.id, { deep, label, kind: deep ? "deep" : "snapshot" })) {
    if (!quiet) {
      void notifyUser({
        level: "routine",
        tone: "warning",
        title: "Can't start just yet",
        toast: blockedByLabel() + " is still running. Try again when it finishes.",
      });
    }
    return "refused";
  }
  setBusy(true);
  stopRequested = false;
  await invoke("power_assert_begin").catch(() => {});
  showPopoverError(null);
  const name = (typeof record.label === "string" && record.label) || drive.name;
  startProgressLine(drive.mount_point, deep);
  let outcome: TaskOutcome = "done";
  try {
    const prev = await latestFileCount(record.id);
    const phases = taskPhases(deep, options, userId());
    await emit(AgentEvent.scanStarted, { driveId: record.id, phases, deep, prev: prev > 0 ? { files: prev, bytes: 0 } : null }).catch(
      () => {},
    );
    const uid = userId();
    if (!uid) throw new Error("Not signed in.");
    const r = await performSnapshot({
      mount: drive.mount_point,
      driveId: record.id,
      teamId: record.team_id ?? null,
      userId: uid,
      drive,
      record,
      deep,
      onProgress: walkProgress,
    });
    if (r.cancelled) {
      if (r.volumeGone) {
        const what = deep ? "verify" : "snapshot";
        void notifyUser({
          level: "important",
          tone: "warning",
          title: name + " — " + what + " stopped",
          body: "The drive was disconnected. Verify it again to continue where it stopped.",
          toast: name + " · disconnected, " + what + " stopped",
        });
      }
    } else {
      lastResults.set(record.id, r);
      lastTimes.set(record.id, Date.now());
      const stop = stopRequested;
      stopRequested = false;
      const warn = r.mismatchCount > 0 || r.verification === "unverified";
      void notifyUser({
        level: r.mismatchCount > 0 || r.verification !== "indexed" || (r.result.unreadableFolders ?? 0) > 0 ? "important" : "routine",
        tone: warn ? "warning" : "success",
        title: name + " — " + (r.verification === "indexed" ? "snapshot" : "verify") + " complete",
        body: r.summary + (r.queued ? WAITING_TO_SYNC : ""),
        toast: name + " · " + r.summary + (r.queued ? " · waiting to sync" : ""),
      });
      if (!stop && !deep && options?.enabled) {
        await runCaptureStep({
          driveId: record.id,
          driveName: name,
          mount: drive.mount_point,
          solidState: drive.solid_state === true,
          tree: r.result.tree,
          scanId: r.scanId,
          userId: uid,
          options,
          stopped: () => stopRequested,
          onProgress: captureProgress,
        });
      }
    }
  } catch (e) {
    const text = errorText(e);
    outcome = "error";
    void notifyUser({
      level: "important",
      tone: "warning",
      title: name + " — snapshot failed",
      body: text,
      toast: name + " · snapshot failed: " + text,
      report: "Snapshot failed: " + text,
    });
    if (!quiet) showPopoverError(text);
  } finally {
    setBusy(false);
    await invoke("power_assert_end").catch(() => {});
    clearProgressLine();
    releaseTaskChannel();
    await emit(AgentEvent.scanDone, { driveId: record.id }).catch(() => {});
    void refreshDriveList();
    const next = heldBack.shift();
    if (next) void runDriveTask(next.drive, next.record, false, true);
  }
  return outcome;
}

/** Stop: the walk and stills work of the running task. */
export async function cancelActiveScan(): Promise<void> {
  await cancelAllCapture(() => {
    stopRequested = true;
  });
}
export function stopWasRequested(): boolean {
  return stopRequested;
}

function findPair(driveId: string): { drive: DetectedDrive; record: DriveRecord } | null {
  const { drives, records } = driveList();
  const record = records.find((r) => r.id === driveId);
  const drive = record ? (drives ?? []).find((d) => matchDrive(d, records)?.id === driveId) : undefined;
  return record && drive ? { drive, record } : null;
}

/** "agent://request-scan": run now, queue behind the running task, or say the drive is not here. */
export async function relayScanRequest(req: { driveId?: string; deep?: boolean; thumbnails?: StillsOptions }): Promise<void> {
  const driveId = req.driveId ?? "";
  let pair = findPair(driveId);
  if (!pair) {
    await refreshDriveList().catch(() => {});
    pair = findPair(driveId);
  }
  if (!pair) {
    void notifyUser({
      level: "routine",
      tone: "warning",
      title: "Snapshot couldn't start",
      toast: "Snapshot couldn't start. The drive isn't connected.",
    });
    await emit(AgentEvent.scanDone, { driveId }).catch(() => {});
    return;
  }
  // Any row counts, an empty drive's too; a hosted lookup that fails must not read as "never
  // scanned", so it raises and no question is asked.
  const scanCount = async (id: string) => ((await latestScansForDrives([id])).has(id) ? 1 : 0);
  if (!req.thumbnails && !req.deep && (await isFirstStillsDecision(driveId, defaultLookups(scanCount)))) {
    await askFirstStills(driveId, pair.record.label || pair.drive.name || "this drive");
    await emit(AgentEvent.scanDone, { driveId }).catch(() => {});
    return;
  }
  if (busy || taskChannelHolder() !== null) {
    enqueueVerify({
      driveId,
      driveLabel: pair.record.label || pair.drive.name,
      kind: req.deep ? "deep" : "snapshot",
      when: "now",
      ...(req.thumbnails ? { thumbnails: req.thumbnails as unknown as Record<string, unknown> } : {}),
    });
    void notifyUser({
      level: "routine",
      tone: "info",
      title: "Queued to run next",
      toast: "Queued. " + blockedByLabel() + " is still running, and this starts when it finishes.",
    });
    return;
  }
  await runDriveTask(pair.drive, pair.record, req.deep === true, false, req.thumbnails);
}

/** "agent://request-quiet-snapshot": from the current lists only. */
export async function relayQuietSnapshot(req: { driveId?: string }): Promise<void> {
  const pair = findPair(req.driveId ?? "");
  if (!pair) return;
  if (busy || taskChannelHolder() !== null) {
    const queued = findQueued(pair.record.id, "snapshot");
    enqueueVerify({
      driveId: pair.record.id,
      driveLabel: pair.record.label || pair.drive.name,
      kind: "snapshot",
      when: "now",
      ...(queued ? {} : { thumbnails: { enabled: false, framesPerClip: 1, replace: false } }),
    });
    return;
  }
  await runDriveTask(pair.drive, pair.record, false, true, { enabled: false, framesPerClip: 1, replace: false });
}

/** "agent://request-local-scan": the This Mac disk scan of the kept This Mac record, under the task channel. */
export async function runLocalScan(): Promise<void> {
  const local = thisMacState().record;
  if (!local) return;
  const volumeKey = thisMacVolumeKey(local);
  if (busy || !takeTaskChannel("local:" + volumeKey, { label: "A This Mac scan", kind: "local" })) {
    void notifyUser({
      level: "routine",
      tone: "warning",
      title: "Can't start just yet",
      toast: blockedByLabel() + " is still running. Try again when it finishes.",
    });
    return;
  }
  setBusy(true);
  await invoke("power_assert_begin").catch(() => {});
  showPopoverError(null);
  try {
    setLocalRun({ mount: local.mount_point, files: 0, phase: "index" });
    await emit(AgentEvent.localScanStarted, { volumeKey, path: local.mount_point }).catch(() => {});
    const saved = await analyseAndSave(volumeKey, local.mount_point, (p) =>
      setLocalRun({ mount: local.mount_point, files: p.files ?? 0, phase: "index" }),
    );
    if (saved) {
      await refreshScans();
      void notifyUser({
        level: "routine",
        tone: "success",
        title: "This Mac — disk scan complete",
        toast: `This Mac · ${new Intl.NumberFormat().format(saved.fileCount)} files · ${formatDecimalBytes(saved.totalBytes)} on disk`,
      });
    }
  } catch (e) {
    const text = errorText(e);
    void notifyUser({
      level: "routine",
      tone: "warning",
      title: "This Mac — disk scan failed",
      toast: "This Mac · scan failed: " + text,
      report: "This Mac scan failed: " + text,
    });
    showPopoverError(text);
  } finally {
    setBusy(false);
    releaseTaskChannel();
    await invoke("power_assert_end").catch(() => {});
    setLocalRun(null);
    await emit(AgentEvent.localScanDone, { volumeKey }).catch(() => {});
  }
}
