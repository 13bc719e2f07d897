// The backup operations of both pages: links, candidates, dismissals, sets and risk rows of the
// hosted service, reading one side (live from a mounted volume, else its newest stored scan),
// running the checks of a drive against all its copies, removing leftovers and planning spans.
import { hosted, rpc, unwrap } from "../hosted";
import { invoke, listen } from "../shell/ipc";
import { setVolumeChangeHandler, watchedPaths, watchedSince } from "../drives/volumes";
import { loadScanTree, treeCacheRead } from "../scans/treeCache";
import type { FileNode } from "../verify/tree";
import { addLinkCheck, buildSourceIndex, type ChecksIndex, type CheckLink } from "./checks";
import { flatTree, type ComparisonResult, type FlatTree } from "./compare";
import { walkPair, walkTree, type TreeWalk, type WalkRole } from "./walk";
import { applyCopyReadings, carryStoredChecksums, parseCopyReadings, readingsKey } from "./readings";
import type { BackupLink } from "./status";
import { spanPlanNotes, type BackupGroup } from "./sets";
import { READ_MEMORY_KEY, ReadProgress, type ReadMemory } from "./suggest";
import { folderOptions } from "./tree";
import { enqueueVerify } from "../scans/verifyQueue";
import { announceSettingsChange, readSettings, writeSettings } from "../settings/store";

// ---- Hosted records ----

export async function fetchDriveBackups(driveId: string): Promise<BackupLink[]> {
  return ((await rpc<BackupLink[]>("get_drive_backups", { p_drive_id: driveId })) ?? []) as BackupLink[];
}

export async function addDriveBackup(
  sourceId: string,
  backupId: string,
  sourceScope: string | null,
  backupScope: string | null,
): Promise<string | null> {
  const id = await rpc<unknown>("add_drive_backup", {
    p_source_drive_id: sourceId,
    p_backup_drive_id: backupId,
    p_source_path: sourceScope,
    p_backup_path: backupScope,
  });
  return typeof id === "string" ? id : null;
}

export async function removeDriveBackup(linkId: string): Promise<void> {
  await rpc("remove_drive_backup", { p_backup_id: linkId });
}

export async function fetchBackupNotNeededAt(driveId: string): Promise<string | null> {
  const rows = unwrap(await hosted().from("hard_drives").select("backup_not_needed_at").eq("id", driveId).limit(1)) as {
    backup_not_needed_at: string | null;
  }[];
  return rows[0]?.backup_not_needed_at ?? null;
}

export async function setBackupNotNeeded(driveId: string, value: boolean): Promise<void> {
  await rpc("set_backup_not_needed", { p_drive_id: driveId, p_value: value });
}

export interface CandidateRow {
  id: string;
  label: string | null;
  drive_crag_id: string | null;
  media_kind: string | null;
  capacity_gb: number | null;
  volume_uuid: string | null;
  manufacturer_serial: string | null;
}

export async function fetchBackupCandidates(drive: {
  id: string;
  team_id?: string | null;
  customer_id?: string | null;
}): Promise<CandidateRow[]> {
  let q = hosted()
    .from("hard_drives")
    .select("id,label,drive_crag_id,media_kind,capacity_gb,volume_uuid,manufacturer_serial")
    .is("deleted_at", null)
    .neq("id", drive.id);
  q = drive.team_id ? q.eq("team_id", drive.team_id) : q.eq("customer_id", drive.customer_id ?? "").is("team_id", null);
  return unwrap(await q.order("label")) as CandidateRow[];
}

export async function fetchDismissedSuggestions(driveId: string): Promise<string[]> {
  const rows = unwrap(await hosted().from("drive_backup_dismissals").select("candidate_drive_id").eq("source_drive_id", driveId)) as {
    candidate_drive_id: string;
  }[];
  return rows.map((r) => r.candidate_drive_id);
}

export async function fetchDismissedCopyOf(driveId: string): Promise<string[]> {
  const rows = unwrap(await hosted().from("drive_backup_dismissals").select("source_drive_id").eq("candidate_drive_id", driveId)) as {
    source_drive_id: string;
  }[];
  return rows.map((r) => r.source_drive_id);
}

export async function dismissBackupSuggestion(sourceId: string, candidateId: string): Promise<void> {
  await rpc("dismiss_backup_suggestion", { p_source_drive_id: sourceId, p_candidate_drive_id: candidateId });
}

export async function fetchBackupGroups(driveId: string): Promise<BackupGroup[]> {
  return ((await rpc<BackupGroup[]>("get_backup_groups", { p_drive_id: driveId })) ?? []) as BackupGroup[];
}
export async function createBackupGroup(driveId: string, label: string): Promise<string> {
  return await rpc<string>("create_backup_group", { p_source_drive_id: driveId, p_label: label });
}
export async function renameBackupGroup(groupId: string, label: string): Promise<void> {
  await rpc("rename_backup_group", { p_group_id: groupId, p_label: label });
}
export async function setBackupGroup(linkId: string, groupId: string | null): Promise<void> {
  await rpc("set_backup_group", { p_backup_id: linkId, p_group_id: groupId });
}
export async function deleteBackupGroup(groupId: string): Promise<void> {
  await rpc("delete_backup_group", { p_group_id: groupId });
}

export interface RiskRow {
  drive_id: string;
  backup_drive_id: string | null;
  backup_status: string | null;
  cross_account: boolean | null;
  backup_location_id: string | null;
}

export async function fetchBackupRisk(driveIds: readonly string[]): Promise<RiskRow[]> {
  if (driveIds.length === 0) return [];
  return ((await rpc<RiskRow[]>("get_backup_risk", { p_drive_ids: driveIds })) ?? []) as RiskRow[];
}

export interface ScanHead {
  scanId: string;
  scannedAt: string | null;
  fileCount: number;
  totalBytes: number;
}

export async function newestScanHead(driveId: string): Promise<ScanHead | null> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,scanned_at,file_count,total_bytes")
      .eq("drive_id", driveId)
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as { id: string; scanned_at: string | null; file_count: number | null; total_bytes: number | null }[];
  const r = rows[0];
  return r ? { scanId: r.id, scannedAt: r.scanned_at, fileCount: r.file_count ?? 0, totalBytes: r.total_bytes ?? 0 } : null;
}

export async function newestScanWithTree(driveId: string, head?: ScanHead | null): Promise<{ head: ScanHead; tree: FileNode } | null> {
  const h = head ?? (await newestScanHead(driveId));
  if (!h) return null;
  const tree = await loadScanTree(h.scanId);
  return tree ? { head: h, tree } : null;
}

/** The folders offered as scopes: this drive's ("source") and the other item's ("backup") newest trees. */
export async function backupFolderOptions(sourceId: string, backupId?: string | null): Promise<{ source: string[]; backup: string[] }> {
  const [a, b] = await Promise.all([
    newestScanWithTree(sourceId).catch(() => null),
    backupId ? newestScanWithTree(backupId).catch(() => null) : Promise.resolve(null),
  ]);
  return { source: folderOptions(a?.tree), backup: folderOptions(b?.tree) };
}

/**
 * Queues an overnight deep verification of a copy due for a re-read, switching overnight
 * verification on (and telling this window's settings readers) when it was off.
 */
export function queueRecheckTonight(driveId: string, label: string | null | undefined): void {
  enqueueVerify({ driveId, driveLabel: label?.trim() || "Drive", kind: "deep", when: "overnight" });
  const s = readSettings();
  if (!s.overnightVerify) {
    writeSettings({ ...s, overnightVerify: true });
    announceSettingsChange();
  }
}

/** The hosted "record_backup_check"; false when the caller may not record for this drive. */
export async function recordBackupCheck(linkId: string, source: SideRead, backup: SideRead, r: ComparisonResult): Promise<boolean> {
  try {
    await rpc("record_backup_check", {
      p_backup_id: linkId,
      p_method: r.method,
      p_algo: r.algo,
      p_source_scan_id: source.scanId,
      p_backup_scan_id: backup.scanId,
      p_source_scanned_at: source.scannedAt,
      p_backup_scanned_at: backup.scannedAt,
      p_files_total: r.filesTotal,
      p_files_matched: r.filesMatched,
      p_files_missing: r.filesMissing,
      p_files_differ: r.filesDiffer,
      p_files_ignored: r.filesIgnored,
      p_files_dataless_backup: r.filesDatalessBackup,
      p_files_dataless_source: r.filesDatalessSource,
      p_bytes_missing: r.bytesMissing,
      p_missing_paths: r.missingPaths,
      p_differ_paths: r.differPaths,
      p_dataless_paths: r.datalessPaths,
      p_paths_truncated: r.pathsTruncated,
      p_folder_coverage: r.folders,
      p_bytes_total: r.bytesTotal,
      p_files_elsewhere: r.filesElsewhere,
      p_bytes_elsewhere: r.bytesElsewhere,
    });
    return true;
  } catch (e) {
    if (String(e instanceof Error ? e.message : e).includes("not_authorized_for_drive")) return false;
    throw e;
  }
}

// ---- Reading one side ----

export interface SideRead {
  tree: FileNode | null;
  /** The tree walked folder by folder, as the comparisons read it. */
  walk: TreeWalk | null;
  /** The tree as a flat map, made on first use (the comparisons never need it). */
  readonly flat: FlatTree | null;
  scanId: string | null;
  scannedAt: string | null;
  live: boolean;
  why: "live" | "not_mounted" | "unreadable";
  readMs?: number;
}

interface CachedRead {
  at: number;
  read: SideRead;
}

const reads = new Map<string, CachedRead>();
const capacity = 4;
let reserved = 0;
const lastRead = new Map<string, number>();
let readCounter = 0;
export const LIVE_READ_TTL_MS = 180_000;

function cacheKey(driveId: string, mount: string | null): string {
  return `${driveId}\u0000${mount ?? ""}`;
}

// When the cached reads were last dropped, for all mounts and per mount: a read that began
// before then may have missed the change and is not kept.
let allDroppedAt = 0;
const droppedAt = new Map<string, number>();
export function invalidateLiveReads(): void {
  reads.clear();
  allDroppedAt = Date.now();
}
export function invalidateLiveReadsAt(mount: string): void {
  for (const k of [...reads.keys()]) if (k.endsWith(`\u0000${mount}`)) reads.delete(k);
  droppedAt.set(mount, Date.now());
}
/**
 * Drops the reads of the watched volume that a change notice names, or that holds the folder it
 * names. A read of a watched volume is trusted for as long as no notice came, so every notice
 * drops it at once, also while no view that compares is open to hear it.
 */
export function invalidateLiveReadsOf(changed: string): void {
  const mounts = new Set(watchedPaths());
  for (const k of reads.keys()) mounts.add(k.slice(k.indexOf("\u0000") + 1));
  for (const m of mounts) if (m && (changed === m || changed.startsWith(m + "/"))) invalidateLiveReadsAt(m);
}
setVolumeChangeHandler(invalidateLiveReadsOf);

/** Raises the cache's capacity by `count` until the returned release is called. */
export function keepLiveReadsFor(count: number): () => void {
  reserved += count;
  let done = false;
  return () => {
    if (!done) reserved -= count;
    done = true;
  };
}
export function dropDriveReadings(driveId: string): void {
  for (const k of [...reads.keys()]) if (k.startsWith(`${driveId}\u0000`)) reads.delete(k);
}
export function lastReadMs(mount: string): number {
  return lastRead.get(mount) ?? 0;
}

function memoryOf(driveId: string): ReadMemory | null {
  try {
    const all = JSON.parse(localStorage.getItem(READ_MEMORY_KEY) ?? "{}") as Record<string, ReadMemory>;
    return all[driveId] ?? null;
  } catch {
    return null;
  }
}
function rememberRead(driveId: string, m: ReadMemory): void {
  try {
    const all = JSON.parse(localStorage.getItem(READ_MEMORY_KEY) ?? "{}") as Record<string, ReadMemory>;
    all[driveId] = m;
    localStorage.setItem(READ_MEMORY_KEY, JSON.stringify(all));
  } catch {
    // the estimate is only a hint
  }
}

/** Sides read from a stored tree whose walks are still to be made (on first use, or by `walkTogether`). */
const unwalked = new WeakSet<SideRead>();

/** A side read; `walk` "later" makes the tree's walk (in `role`) when it is first asked for. */
function sideRead(
  tree: FileNode | null,
  walk: TreeWalk | null | "later",
  rest: Omit<SideRead, "tree" | "walk" | "flat">,
  role: WalkRole = "copy",
): SideRead {
  let flat: FlatTree | null | undefined;
  let made = walk === "later" ? null : walk;
  const read: SideRead = {
    tree,
    ...rest,
    get walk() {
      if (unwalked.delete(read)) made = walkTree(tree, role);
      return made;
    },
    set walk(w) {
      unwalked.delete(read);
      made = w;
    },
    get flat() {
      if (flat === undefined) flat = read.walk ? flatTree(tree) : null;
      return flat;
    },
  };
  if (walk === "later") unwalked.add(read);
  return read;
}

/**
 * Walks a drive and its copy together where both were read from stored trees and neither walk
 * was made yet (see `walkPair`): the comparison of the two then reads most files' nodes once.
 */
function walkTogether(source: SideRead, copy: SideRead): void {
  if (source === copy || !unwalked.has(source) || !unwalked.has(copy)) return;
  const pair = walkPair(source.tree, copy.tree);
  source.walk = pair.source;
  copy.walk = pair.backup;
}

export async function readSide(
  driveId: string,
  mount: string | null,
  onProgress?: (percent: number | null, files: number) => void,
  role: WalkRole = "copy",
): Promise<SideRead> {
  const key = cacheKey(driveId, mount);
  const now = Date.now();
  const had = reads.get(key);
  if (had) {
    const since = mount ? watchedSince(mount) : null;
    if (now - had.at < LIVE_READ_TTL_MS || (since !== null && since <= had.at)) {
      reads.delete(key);
      reads.set(key, had);
      return had.read;
    }
  }
  const stored = await newestScanWithTree(driveId).catch(() => null);
  const fallback = (why: SideRead["why"]): SideRead =>
    sideRead(
      stored?.tree ?? null,
      stored ? "later" : null,
      {
        scanId: stored?.head.scanId ?? null,
        scannedAt: stored?.head.scannedAt ?? null,
        live: false,
        why,
      },
      role,
    );
  if (!mount) return fallback("not_mounted");
  const readId = `${Date.now().toString(36)}-${++readCounter}`;
  const mem = memoryOf(driveId) ?? (stored && stored.head.fileCount > 0 ? { files: stored.head.fileCount, listMs: 0, tailMs: 0 } : null);
  const progress = new ReadProgress(mem, now);
  let stop: (() => Promise<void>) | null = null;
  let tick: ReturnType<typeof setInterval> | null = null;
  try {
    stop = await listen<{ readId: string; files: number; listed: boolean }>("tree-read://progress", ({ payload: e }) => {
      if (e.readId !== readId) return;
      progress.event(e.files, e.listed, Date.now());
      onProgress?.(progress.percent(Date.now()), progress.seen);
    }).catch(() => null);
    if (onProgress)
      tick = setInterval(() => {
        if (progress.listedAt !== null) onProgress(progress.percent(Date.now()), progress.seen);
      }, 200);
    const started = Date.now();
    const answer = await invoke<{ tree: FileNode }>("read_tree_now", { path: mount, readId });
    const tree = answer.tree;
    const ended = Date.now();
    lastRead.set(mount, ended - started);
    const mem2 = progress.finished(ended);
    if (mem2) rememberRead(driveId, mem2);
    // The live tree's nodes take the carried checksums and readings in place.
    const walk = walkTree(tree, role);
    if (stored) carryStoredChecksums(walk, walkTree(stored.tree));
    const text = await treeCacheRead(readingsKey(driveId)).catch(() => null);
    applyCopyReadings(walk, parseCopyReadings(text, Date.now()));
    const read = sideRead(tree, walk, {
      scanId: null,
      scannedAt: new Date().toISOString(),
      live: true,
      why: "live",
      readMs: ended - started,
    });
    if (started > allDroppedAt && started > (droppedAt.get(mount) ?? 0)) reads.set(key, { at: started, read });
    while (reads.size > capacity + reserved) reads.delete(reads.keys().next().value as string);
    return read;
  } catch {
    return fallback("unreadable");
  } finally {
    if (tick) clearInterval(tick);
    if (stop) void stop();
  }
}

// ---- Running the checks ----

export interface RunChecksResult {
  checked: number;
  index: ChecksIndex;
  sides: Map<string, SideRead>;
  source: SideRead;
  notRecorded: string[];
}

const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));

/**
 * A drive whose content was judged anew (a verify, not a plain snapshot) is compared again as
 * the copy it is: every drive it backs up runs its checks again. Failures are ignored.
 */
export async function rejudgeAsCopy(driveId: string, mounts: ReadonlyMap<string, string> = new Map()): Promise<void> {
  const links = await fetchDriveBackups(driveId).catch(() => [] as BackupLink[]);
  for (const l of links) {
    if (l.direction !== "backs_up" || l.status !== "active" || !l.other_drive_id) continue;
    await runBackupChecks(l.other_drive_id, mounts).catch(() => null);
  }
}

/**
 * Compares the drive with every active copy link, recording each comparison. `mounts` maps drive
 * ids to mount points; `onLink` sees the index after each link with the links still pending.
 */
export async function runBackupChecks(
  driveId: string,
  mounts: ReadonlyMap<string, string> = new Map(),
  opts: {
    onLink?: (idx: ChecksIndex) => void;
    alive?: () => boolean;
    onProgress?: (driveId: string, pct: number | null, files: number) => void;
  } = {},
): Promise<RunChecksResult | null> {
  const links = (await fetchDriveBackups(driveId)).filter(
    (l) => l.direction === "backed_up_by" && l.status === "active" && l.other_drive_id,
  );
  const release = keepLiveReadsFor(links.length + 1);
  try {
    const source = await readSide(driveId, mounts.get(driveId) ?? null, (p, n) => opts.onProgress?.(driveId, p, n), "source");
    const readLinkSide = async (i: number): Promise<SideRead | null> => {
      if (opts.alive && !opts.alive()) return null;
      await yieldToPage();
      const other = links[i].other_drive_id!;
      return readSide(other, mounts.get(other) ?? null, (p, n) => opts.onProgress?.(other, p, n));
    };
    // The first copy is read before the drive is walked, so that two stored trees are walked together.
    const first = links.length > 0 ? await readLinkSide(0) : null;
    if (links.length > 0 && !first) return null;
    if (first) walkTogether(source, first);
    const walk = source.walk ?? walkTree(null);
    const { index, at } = buildSourceIndex(walk);
    const idx: ChecksIndex = {
      source: index,
      bits: new Map(),
      checks: [],
      folderMaps: new Map(),
      pending: links.map((l) => l.id),
      unreadable: [],
    };
    const sides = new Map<string, SideRead>();
    const notRecorded: string[] = [];
    let checked = 0;
    for (let i = 0; i < links.length; i++) {
      const l = links[i];
      const side = i === 0 ? first : await readLinkSide(i);
      if (!side) return null;
      sides.set(l.id, side);
      idx.pending = idx.pending.filter((x) => x !== l.id);
      if (!side.walk || !source.walk) {
        idx.bits.set(l.id, 2 ** Math.min(i, 31));
        idx.unreadable.push(l.id);
      } else {
        const check = addLinkCheck(idx, at, walk, side.walk, l as CheckLink, i);
        checked++;
        if (!(await recordBackupCheck(l.id, source, side, check.output.result))) notRecorded.push(l.id);
      }
      opts.onLink?.(idx);
    }
    return { checked, index: idx, sides, source, notRecorded };
  } finally {
    release();
  }
}

// ---- Leftovers and span plans ----

export interface LeftoverRemoval {
  removed: number;
  bytes_freed: number;
  failed: { rel: string; reason: string }[];
}

export async function removeCopyLeftovers(paths: readonly string[], mounts: readonly string[]): Promise<LeftoverRemoval> {
  for (const m of mounts) invalidateLiveReadsAt(m);
  try {
    return await invoke<LeftoverRemoval>("remove_copy_leftovers", { paths });
  } finally {
    for (const m of mounts) invalidateLiveReadsAt(m);
  }
}

export interface SpanItemReq {
  rel: string;
  size: number;
  pin?: number | null;
  replaceable?: boolean;
}

export interface SpanDestReq {
  piece_id: string;
  dest_root: string;
  scope?: string | null;
}

export interface SpanPiece {
  piece_id: string;
  files: number;
  bytes: number;
  free_before: number;
  budget: number;
  readable: boolean;
  shares_disk_with: string[];
}

export interface SpanPlan {
  pieces: SpanPiece[];
  assign: number[];
  placed_files: number;
  placed_bytes: number;
  does_not_fit: { files: number; bytes: number };
  out_of_scope: { files: number; bytes: number };
  split_manifests: string[];
  split_manifests_total: number;
  [k: string]: unknown;
}

/** The native span planner: which piece of a set each file goes to. */
export async function planBackupSpan(
  items: readonly SpanItemReq[],
  dests: readonly SpanDestReq[],
  replace: boolean,
  homes?: Record<string, number>,
): Promise<SpanPlan> {
  return await invoke<SpanPlan>("plan_backup_span", { items, dests, replace, ...(homes ? { homes } : {}) });
}

/** The notes a set's copy card shows for a plan. */
export function spanNotesFor(plan: SpanPlan, nameOf: (pieceId: string) => string): string[] {
  return spanPlanNotes({
    sharedDisks: sharedDiskGroups(plan, nameOf),
    filesOutside: plan.out_of_scope?.files ?? 0,
    splitFolders: plan.split_manifests ?? [],
    splitTotal: plan.split_manifests_total,
  });
}

/** Groups of piece names that sit on one disk, from a plan's `shares_disk_with`. */
export function sharedDiskGroups(plan: SpanPlan, nameOf: (pieceId: string) => string): string[][] {
  const seen = new Set<string>();
  const out: string[][] = [];
  for (const p of plan.pieces) {
    if (seen.has(p.piece_id) || p.shares_disk_with.length === 0) continue;
    const ids = [p.piece_id, ...p.shares_disk_with];
    ids.forEach((id) => seen.add(id));
    out.push(ids.map(nameOf));
  }
  return out;
}
