// Running copies: the one-task lock, the run state both windows see, one destination's copy
// with its records afterwards (readings, learned rates, an MHL, custody events), re-arranging
// folders with a journal, and restoring a damaged file.
import { rpc } from "../hosted";
import { emit, invoke, listen } from "../shell/ipc";
import { AgentEvent, BackupEvent } from "../frame/events";
import { blockedByLabel, releaseTaskChannel, takeTaskChannel } from "../scans/channel";
import { mountedVolume, stillSameVolume } from "../scans/volume";
import { loadScanTree, scanPayload, treeCacheRead, treeCacheWrite } from "../scans/treeCache";
import { newestScan, storeTree } from "../mhl/applyScan";
import { writeCopyMhl } from "../mhl/save";
import { fetchDriveBackups, invalidateLiveReadsAt, runBackupChecks } from "../backups/service";
import { readingsKey } from "../backups/readings";
import { absoluteUnderScope, safeKindOf, toDriveSafePath } from "../backups/names";
import { withSafeNames, type CopyItem } from "./plan";
import { learnRates, lessonOf, readRates, writeRates } from "./estimate";
import { CopyRun, BUSY_TEXT, type CopyProgress, type PlannedPiece, type RunState } from "./runstate";
import {
  applyReadingsToTree,
  cancelledReport,
  copyReadings,
  mergeReadingsText,
  timingSummary,
  type CopyReport,
  type SideReading,
} from "./report";
import { supersededStamp } from "./plan";
import { noteTimesKept } from "./times";

let run: CopyRun | null = null;
let stopRequested = false;
const subscribers = new Set<(s: RunState | { active: false }) => void>();

/** The page's own view of the run state. */
export function onCopyRun(cb: (s: RunState | { active: false }) => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}
export function currentRun(): RunState | null {
  return run?.state ?? null;
}

function sendRun(s: RunState | { active: false }): void {
  for (const cb of subscribers) cb(s);
  void emit(BackupEvent.run, s).catch(() => {});
}

/** Starts the front end's one run state; refused while another exists. */
export function startRun(o: {
  driveId: string;
  ownerKey: string;
  label: string;
  readBack: boolean;
  pieces: PlannedPiece[];
  etaSecs: number | null;
}): CopyRun {
  if (run) throw new Error(BUSY_TEXT);
  stopRequested = false;
  run = new CopyRun(o, sendRun);
  return run;
}
export function endRun(): void {
  run?.end();
  run = null;
}

/** The one-drive-task lock for a copy; null, or the refusal text. */
export function holdCopyChannel(driveId: string, label: string): string | null {
  if (takeTaskChannel(driveId, { label: `Copying to ${label}`, kind: "copy" })) return null;
  return `${blockedByLabel()} is still running. Wait for it to finish, then copy.`;
}
export const releaseCopyChannel = releaseTaskChannel;

let progressOff: Promise<() => Promise<void>> | null = null;
let cancelSent = 0;
/**
 * Follows "backupcopy://progress" into the run state (once). The stop request is cleared when
 * a flow starts, not here: a Stop pressed while a copy is being prepared, or between the pieces
 * of a set, must still stop it. A Stop that reached the native side before the copy claimed its
 * run is sent again on the copy's first progress.
 */
export function beginCopyRun(): void {
  progressOff ??= listenBackupCopyProgress((p) => {
    run?.progress(p);
    if (stopRequested && cancelSent < 2) {
      cancelSent++;
      void invoke("cancel_backup_copy").catch(() => {});
    }
  });
}
export function listenBackupCopyProgress(cb: (p: CopyProgress) => void): Promise<() => Promise<void>> {
  return listen<CopyProgress>("backupcopy://progress", ({ payload }) => cb(payload));
}
export async function cancelBackupCopy(): Promise<void> {
  stopRequested = true;
  cancelSent = 0;
  await invoke("cancel_backup_copy").catch(() => {});
}
export function copyStopRequested(): boolean {
  return stopRequested;
}

export async function backupDestSpace(root: string): Promise<{ fs_type: string; free: number; total: number } | null> {
  return await invoke<{ fs_type: string; free: number; total: number }>("backup_dest_space", { path: root }).catch(() => null);
}
export async function backupDestFreeBytes(root: string): Promise<number | null> {
  return await invoke<number>("backup_dest_free_bytes", { path: root }).catch(() => null);
}

export interface Preflight {
  fs_type: string;
  network: boolean;
  unwritable: { rel: string; kind: "name" | "path" | "size"; reason: string }[];
  renamed: { rel: string; to: string }[];
}

/** Names mapped for the destination, then the native preflight; `renamed` leaves out the unwritable ones. */
export async function backupCopyPreflight(destRoot: string, items: readonly CopyItem[]): Promise<Preflight> {
  const space = await backupDestSpace(destRoot);
  const mapped = withSafeNames(items, destRoot, space?.fs_type);
  const r = await invoke<Omit<Preflight, "renamed">>("backup_copy_preflight", {
    destRoot,
    items: mapped.items.map((i) => ({ rel: i.rel, dest: i.dest, size: i.size, superseded_to: i.superseded_to ?? null })),
  });
  const bad = new Set(r.unwritable.map((u) => u.rel));
  return { ...r, renamed: mapped.renamed.filter((x) => !bad.has(x.rel)) };
}

export async function sampleReadRate(path: string, hint: string | null): Promise<number | null> {
  const r = await invoke<{ bytes_per_sec?: number } | null>("sample_read_rate", { path, hint }).catch(() => null);
  const v = r?.bytes_per_sec ?? null;
  return v && Number.isFinite(v) && v > 0 ? v : null;
}
const sharedSamples = new Map<string, Promise<number | null>>();
/** One sample request per path while it runs; a failed or empty answer is not shared. */
export function sampleReadRateOnce(path: string, hint: string | null): Promise<number | null> {
  const had = sharedSamples.get(path);
  if (had) return had;
  const p = sampleReadRate(path, hint).then((v) => {
    if (v === null) sharedSamples.delete(path);
    return v;
  });
  sharedSamples.set(path, p);
  void p.finally(() => {
    if (sharedSamples.get(path) === p) sharedSamples.delete(path);
  });
  return p;
}

export const BACKUP_GONE_TEXT = "The backup drive went away.";
/** Backup drives that went away during this page's copies: never snapshotted as what is left. */
const goneDrives = new Set<string>();

export function requestQuietSnapshot(driveIds: readonly string[]): void {
  for (const driveId of new Set(driveIds)) {
    if (goneDrives.delete(driveId)) continue;
    void emit(AgentEvent.requestQuietSnapshot, { driveId }).catch(() => {});
  }
}

function parentOf(path: string): string {
  const p = path.replace(/\/+$/, "");
  return p.slice(0, p.lastIndexOf("/")) || "/";
}

/**
 * Keeps a drive's readings in its "copyreads-" entry, then writes them into its newest stored
 * scan when that is only indexed, and compares every drive linked to it again.
 */
async function keepReadings(driveId: string, add: SideReading[], mounts?: ReadonlyMap<string, string>): Promise<void> {
  if (add.length === 0) return;
  const key = readingsKey(driveId);
  const old = await treeCacheRead(key).catch(() => null);
  await treeCacheWrite(key, mergeReadingsText(old, add, Date.now()));
  const scan = await newestScan(driveId).catch(() => null);
  if (!scan || scan.status !== "indexed") return;
  const tree = await loadScanTree(scan.id).catch(() => null);
  if (!tree || applyReadingsToTree(tree, add) === 0) return;
  await storeTree(driveId, scan.id, tree);
  await treeCacheWrite(scan.id, scanPayload(tree, scan.fileCount, scan.totalBytes, scan.scannedAt)).catch(() => {});
  void emit(AgentEvent.scanTreeChanged, { driveId, scanId: scan.id }).catch(() => {});
  const links = await fetchDriveBackups(driveId).catch(() => []);
  const sources = new Set([driveId, ...links.filter((l) => l.direction === "backs_up" && l.other_drive_id).map((l) => l.other_drive_id!)]);
  for (const id of sources) await runBackupChecks(id, mounts).catch(() => null);
}

const withTimeout = <T>(p: Promise<T>, ms: number) =>
  Promise.race([p, new Promise<never>((_, rej) => setTimeout(() => rej(new Error(`timed out after ${ms} ms`)), ms))]);

export interface Side {
  driveId: string;
  label: string;
  mount: string;
  solidState?: boolean;
}

export interface CopyOptions {
  items: CopyItem[];
  source: Side;
  dest: Side;
  workers?: number;
  readBack?: boolean;
  records?: boolean;
  /** Mount points by drive id, for the comparisons run again after a stored scan gained checksums. */
  mounts?: ReadonlyMap<string, string>;
  /**
   * The source's files the comparison found already on the backup (copied by an earlier run, one
   * stopped or killed before it wrote its list among them): the list after the copy names them
   * too once their backup copies read back to the source's checksum.
   */
  present?: CopyItem[];
}

/**
 * One destination's copy and what is kept afterwards; never throws for the records. `onVolume`
 * hears the backup's volume as the copy begins on it.
 */
export async function copyToDestination(o: CopyOptions, onVolume?: (volume: string) => void): Promise<CopyReport> {
  const destRoot = o.dest.mount;
  invalidateLiveReadsAt(destRoot);
  if (stopRequested) return cancelledReport();
  try {
    // The backup's mount folder must still hold the drive: once it went away the folder is this
    // machine's own disk.
    const volume = await mountedVolume(destRoot);
    if (volume === null) {
      goneDrives.add(o.dest.driveId);
      throw new Error(`${BACKUP_GONE_TEXT} Nothing was copied to ${o.dest.label || "it"}.`);
    }
    onVolume?.(volume);
    const space = await backupDestSpace(destRoot);
    const { items } = withSafeNames(o.items, destRoot, space?.fs_type);
    beginCopyRun();
    await progressOff;
    if (stopRequested) return cancelledReport();
    const readBack = o.readBack ?? true;
    let report: CopyReport;
    try {
      report = await invoke<CopyReport>("copy_backup_files", { items, destRoot, workers: o.workers ?? 1, readBack, volume });
    } catch (e) {
      if (!(await stillSameVolume(destRoot, volume))) goneDrives.add(o.dest.driveId);
      throw e;
    }
    if (report.timings) console.info(`[backupcopy] ${o.dest.label || destRoot}: ${timingSummary(report.timings)}`);
    if (!(await stillSameVolume(destRoot, volume))) {
      // Nothing more is placed on what is left of the drive, and its folder is no backup.
      goneDrives.add(o.dest.driveId);
      const copied = report.copied.length;
      throw new Error(
        `${BACKUP_GONE_TEXT} ${copied === 1 ? "1 file was" : `${copied} files were`} copied to ${o.dest.label || "it"} before it did. Connect it again and copy the rest.`,
      );
    }
    const stopped = await afterCopy(o, report, items, readBack, volume).catch((e) => {
      console.warn("[backupcopy] records after the copy failed:", e);
      return false;
    });
    // A Stop during the read-back of the files an earlier run left ends the run as a copy's Stop does.
    return stopped && !report.cancelled ? { ...report, cancelled: true } : report;
  } finally {
    invalidateLiveReadsAt(destRoot);
  }
}

/** The records after a copy; true when a Stop ended the read-back of the files already on the backup. */
async function afterCopy(
  o: CopyOptions,
  report: CopyReport,
  items: CopyItem[],
  readBack: boolean,
  volume: string | null,
): Promise<boolean> {
  let stopped = false;
  const byRel = new Map(items.map((i) => [i.rel, i]));
  const readings = copyReadings(report, byRel, parentOf(o.source.mount), parentOf(o.dest.mount));
  await keepReadings(o.source.driveId, readings.source, o.mounts).catch(() => {});
  await keepReadings(o.dest.driveId, readings.backup, o.mounts).catch(() => {});
  noteTimesKept(o.dest.driveId, report);
  const lesson = lessonOf({
    cancelled: report.cancelled,
    bytes: report.bytes_copied,
    files: report.copied.length,
    readBack,
    timings: report.timings,
  });
  if (lesson)
    writeRates(
      localStorage,
      learnRates(readRates(localStorage), o.source.driveId, o.dest.driveId, lesson, !!o.dest.solidState, new Date()),
    );
  if (report.copied.length === 0) return false;
  if (o.records && report.read_back) {
    if (!(await stillSameVolume(o.dest.mount, volume))) {
      goneDrives.add(o.dest.driveId);
      throw new Error(BACKUP_GONE_TEXT);
    }
    const copied = report.copied.map((c) => ({ dest: c.dest, size: c.size, checksum: c.checksum }));
    const earlier = await provenOnBackup(o, report).catch((e) => {
      console.warn("[backupcopy] files already on the backup were left out of its list:", e);
      return [];
    });
    stopped = earlier === null;
    await writeCopyMhl({
      destRoot: o.dest.mount,
      backupLabel: o.dest.label,
      sourceLabel: o.source.label,
      volume,
      files: [...copied, ...(earlier ?? [])],
    });
  }
  const meta = (role: "source" | "backup", other: string) => ({
    backup_drive_id: o.dest.driveId,
    files_copied: report.copied.length,
    bytes_copied: report.bytes_copied,
    files_unverified: report.unverified.length,
    other_drive_label: other,
    role,
  });
  try {
    await withTimeout(
      Promise.all([
        rpc("log_custody_annotation", {
          p_drive_id: o.source.driveId,
          p_event_type: "backup_copied",
          p_description: "",
          p_metadata: meta("source", o.dest.label),
        }),
        rpc("log_custody_annotation", {
          p_drive_id: o.dest.driveId,
          p_event_type: "backup_copied",
          p_description: "",
          p_metadata: meta("backup", o.source.label),
        }),
      ]),
      10_000,
    );
  } catch (e) {
    console.warn(`[backupcopy] chain annotation skipped: ${e instanceof Error ? e.message : String(e)}`);
  }
  return stopped;
}

interface MhlCheck {
  ok: number;
  problems: { path: string; status: string; actual: string | null }[];
  cancelled: boolean;
}

const HEX16 = /^[0-9a-f]{16}$/;
const under = (root: string, path: string): string | null => {
  const r = root.endsWith("/") ? root : `${root}/`;
  return path.startsWith(r) && path.length > r.length ? path.slice(r.length) : null;
};

/**
 * A read of files for the copy (`verify_mhl` in the copy's slot), so the copy's Stop ends it; a
 * Stop that reached the native side before the read claimed the slot is sent again on the
 * read's progress.
 */
async function readForCopy(args: { mountPoint: string; baseDir: string; workers: number; expected: unknown[] }): Promise<MhlCheck> {
  let sent = 0;
  const off = await listen("snapshot://progress", () => {
    if (stopRequested && sent < 2) {
      sent++;
      void invoke("cancel_backup_copy").catch(() => {});
    }
  }).catch(() => null);
  try {
    return await invoke<MhlCheck>("verify_mhl", { ...args, forCopy: true });
  } finally {
    await off?.().catch(() => {});
  }
}

/**
 * The source's files that were on the backup before this run, each proven by reading its backup
 * copy: it must give the source's checksum, the one the comparison knows or, without one, the
 * source file's read now. A file that reads otherwise, or cannot be read, is left out. Null when
 * the run is stopped before or while they are read.
 */
async function provenOnBackup(o: CopyOptions, report: CopyReport): Promise<{ dest: string; size: number; checksum: string }[] | null> {
  const done = new Set(report.copied.map((c) => c.dest));
  const items = (o.present ?? []).filter((i) => !done.has(i.dest) && under(o.dest.mount, i.dest) !== null);
  if (stopRequested) return null;
  if (items.length === 0) return [];
  const workers = o.workers ?? 1;
  const sums = new Map<CopyItem, string>();
  const unknown: CopyItem[] = [];
  for (const i of items) {
    const c = i.checksum?.toLowerCase() ?? "";
    if (HEX16.test(c)) sums.set(i, c);
    else if (under(o.source.mount, i.source) !== null) unknown.push(i);
  }
  if (unknown.length > 0) {
    // An empty expected checksum never matches, so every readable file answers with its own.
    const r = await readForCopy({
      mountPoint: o.source.mount,
      baseDir: o.source.mount,
      workers,
      expected: unknown.map((i) => ({ path: under(o.source.mount, i.source)!, xxhash64: "", size: i.size })),
    });
    if (r.cancelled || stopRequested) return null;
    const actual = new Map(r.problems.map((p) => [p.path, p.actual]));
    for (const i of unknown) {
      const a = actual.get(under(o.source.mount, i.source)!);
      if (a && HEX16.test(a)) sums.set(i, a);
    }
  }
  const listed = items.filter((i) => sums.has(i));
  if (listed.length === 0) return [];
  const r = await readForCopy({
    mountPoint: o.dest.mount,
    baseDir: o.dest.mount,
    workers,
    expected: listed.map((i) => ({ path: under(o.dest.mount, i.dest)!, xxhash64: sums.get(i)!, size: i.size })),
  });
  if (r.cancelled || stopRequested) return null;
  const bad = new Set(r.problems.map((p) => p.path));
  return listed.filter((i) => !bad.has(under(o.dest.mount, i.dest)!)).map((i) => ({ dest: i.dest, size: i.size, checksum: sums.get(i)! }));
}

/** A single destination's copy under the one-task lock (unless the caller holds it). */
export async function copyBackupFiles(o: CopyOptions & { holdsLock?: boolean }): Promise<CopyReport> {
  if (!o.holdsLock) {
    const refused = holdCopyChannel(o.source.driveId, o.dest.label);
    if (refused) throw new Error(refused);
  }
  try {
    run?.enterPiece(0);
    return await copyToDestination(o);
  } finally {
    if (!o.holdsLock) releaseTaskChannel();
  }
}

export interface SetPiece extends Omit<CopyOptions, "items"> {
  items: CopyItem[];
}

/**
 * A backup set's copy: one piece per destination in order, under one lock and one run state.
 * `volumes` holds the volume each piece's copy began on (null for a piece that did not begin).
 */
export async function copyBackupToSet(
  pieces: readonly SetPiece[],
  o: { holdsLock?: boolean; onPiece?: (index: number) => void } = {},
): Promise<{
  reports: (CopyReport | null)[];
  volumes: (string | null)[];
  cancelled: boolean;
  failed: { index: number; message: string } | null;
}> {
  const reports: (CopyReport | null)[] = pieces.map(() => null);
  const volumes: (string | null)[] = pieces.map(() => null);
  if (!o.holdsLock && pieces[0]) {
    const refused = holdCopyChannel(pieces[0].source.driveId, pieces.map((p) => p.dest.label).join(", "));
    if (refused) throw new Error(refused);
  }
  try {
    for (let i = 0; i < pieces.length; i++) {
      if (pieces[i].items.length === 0) continue;
      if (stopRequested) return { reports, volumes, cancelled: true, failed: null };
      o.onPiece?.(i);
      run?.enterPiece(i);
      try {
        const r = await copyToDestination(pieces[i], (v) => (volumes[i] = v));
        reports[i] = r;
        if (r.cancelled) return { reports, volumes, cancelled: true, failed: null };
      } catch (e) {
        return { reports, volumes, cancelled: false, failed: { index: i, message: e instanceof Error ? e.message : String(e) } };
      }
    }
    return { reports, volumes, cancelled: false, failed: null };
  } finally {
    if (!o.holdsLock) releaseTaskChannel();
  }
}

/**
 * A text file a copy keeps on a backup (`path` on the drive mounted at `mount`), written only
 * while the drive is still the volume `volume` names, the one the copy began on; without one,
 * the volume mounted there now. A drive that went away gets nothing, and the agent's sentence
 * for it is thrown.
 */
export async function writeOnBackup(o: { mount: string; path: string; contents: string; volume: string | null }): Promise<void> {
  const volume = o.volume ?? (await mountedVolume(o.mount));
  if (volume === null) throw new Error(`A drive went away. Nothing was written to ${o.path}.`);
  try {
    await invoke("write_text_file", { path: o.path, contents: o.contents, volume });
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

// ---- Re-arranging ----

export interface Move {
  from: string;
  to: string;
}

export interface RearrangeResult {
  moved: number;
  blocked: { rel: string; reason: string }[];
  failed: { rel: string; reason: string }[];
  journal?: string;
  cancelled?: boolean;
}

/** The journal text of a re-arrangement (indented by one space) and its file name. */
export function rearrangeJournal(o: { source: string; copy: string; undoing: boolean; moves: readonly Move[]; now: Date }): {
  text: string;
  name: string;
} {
  const text = JSON.stringify(
    { v: 1, at: o.now.toISOString(), source: o.source, copy: o.copy, undoing: o.undoing, moves: o.moves },
    null,
    1,
  );
  return { text, name: `${supersededStamp(o.now)}${o.undoing ? "-undo" : ""}.json` };
}

/** Sends the moves (relative to the link's scopes) to the native re-arrangement. */
export async function reorganiseCopy(o: {
  moves: readonly Move[];
  backupMount: string;
  backupScope: string | null | undefined;
  sourceLabel: string;
  copyName: string;
  undoing: boolean;
  backupDriveId: string;
}): Promise<RearrangeResult> {
  const space = await backupDestSpace(o.backupMount);
  const kind = safeKindOf(space?.fs_type);
  const abs = (rel: string) => {
    const p = absoluteUnderScope(o.backupMount, o.backupScope, toDriveSafePath(rel, kind));
    if (!p) throw new Error("That plan moves something outside the copy.");
    return p;
  };
  const moves = o.moves.map((m) => ({ from: abs(m.from), to: abs(m.to) }));
  const j = rearrangeJournal({ source: o.sourceLabel, copy: o.copyName, undoing: o.undoing, moves: o.moves, now: new Date() });
  invalidateLiveReadsAt(o.backupMount);
  beginCopyRun();
  await progressOff;
  try {
    const r = await invoke<RearrangeResult>("reorganise_copy", { destRoot: o.backupMount, moves, journal: j.text, journalName: j.name });
    if (r.moved > 0) {
      await withTimeout(
        rpc("log_custody_annotation", {
          p_drive_id: o.backupDriveId,
          p_event_type: "backup_rearranged",
          p_description: "",
          p_metadata: { role: "backup", other_drive_label: o.sourceLabel, folders_moved: r.moved, undone: o.undoing },
        }),
        10_000,
      ).catch(() => {});
    }
    return r;
  } finally {
    invalidateLiveReadsAt(o.backupMount);
  }
}

const nf = (n: number) => `${n} ${n === 1 ? "folder" : "folders"}`;
export function rearrangeNotes(r: RearrangeResult, undoing: boolean): string[] {
  const out = [undoing ? `Put back ${nf(r.moved)}` : `Moved ${nf(r.moved)}`];
  if (r.blocked.length) out.push(`${nf(r.blocked.length)} left alone`);
  if (r.failed.length) out.push(`${r.failed.length} couldn't be moved`);
  if (r.cancelled) out.push("stopped early");
  return out;
}

export async function readReorganiseJournals(mount: string): Promise<string[]> {
  const r = await invoke<unknown>("read_reorganise_journals", { destRoot: mount });
  return Array.isArray(r) ? r.map((x) => (x as { contents?: unknown })?.contents).filter((t): t is string => typeof t === "string") : [];
}

// ---- Restoring ----

export interface RestoreAnswer {
  restored: string;
  damaged_kept_at: string | null;
  checksum: string;
  bytes: number;
}

export async function restoreDamagedFile(source: string, target: string, expectedChecksum: string): Promise<RestoreAnswer> {
  return await invoke<RestoreAnswer>("restore_damaged_file", { source, target, expectedChecksum });
}

export async function annotateRestore(o: {
  driveId: string;
  teamId: string | null;
  fileName: string;
  path: string;
  keptAs: string | null;
  sourceDriveId: string;
  sourceLabel: string;
  checksum: string;
}): Promise<void> {
  try {
    await withTimeout(
      rpc("log_custody_annotation", {
        p_drive_id: o.driveId,
        p_event_type: "file_restored",
        p_description: `Restored ${o.fileName} from ${o.sourceLabel}`,
        p_actor_team_id: o.teamId,
        p_metadata: {
          path: o.path.replace(/^\/+/, ""),
          kept_as: o.keptAs,
          source_drive_id: o.sourceDriveId,
          source_drive_label: o.sourceLabel,
          checksum: o.checksum,
          algo: "xxhash64",
          source: "desktop",
        },
      }),
      10_000,
    );
  } catch (e) {
    console.warn("Failed to log the restore to chain of custody:", e);
  }
}
