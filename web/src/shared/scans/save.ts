// Saving a scan: the scan row, its tree in the cache on the Mac, the trimming of large rows
// before insert (trees and clip metadata moved to gzip objects in storage, oversized rows
// refused), the insert or, when that cannot be done, the offline queue, and the custody entry of
// a saved verification.
import { hosted, rpc, toHostedError, uploadObject } from "../hosted";
import { queueScanRow } from "../queue";
import { invoke } from "../shell";
import { errorText } from "../shell/errorText";
import type { DetectedDrive, DriveRecordLike } from "../drives/match";
import { backfillDriveIdentity } from "../drives/volumes";
import type { FileNode } from "../verify/tree";
import { COMPARE_PENDING, fileCount, type ProblemFile, type Verification } from "../verify/verdict";
import { checkUpdateRequired } from "../update/gate";
import { TREE_BUCKET, gzipText, scanPayload, treeCacheRead, treeCacheWrite } from "./treeCache";
import { applyCopyReadings, dropReadingsText, parseCopyReadings, readingsKey } from "../backupcompare/readings";
import { walkTree } from "../backupcompare/walk";

export const TREE_INLINE_LIMIT = 8_388_608;
export const META_INLINE_LIMIT = 4_194_304;
export const ROW_LIMIT = 15_728_640;

export type ScanRow = Record<string, unknown>;

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** Sizes as the save's messages write them. */
export function messageSize(bytes: number): string {
  if (bytes >= 1_048_576) return (bytes / 1_048_576).toFixed(1) + " MB";
  if (bytes >= 1024) return Math.round(bytes / 1024) + " KB";
  return bytes + " B";
}

export function scanLabel(at: Date): string {
  return at.toLocaleString("en-US", { month: "short", day: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

const DEVICE_FIELDS = [
  "volume_uuid",
  "serial",
  "vendor",
  "model",
  "firmware_revision",
  "media_name",
  "filesystem",
  "total_bytes",
  "free_bytes",
  "removable",
  "smart_status",
  "solid_state",
  "protocol",
  "read_only",
  "encrypted",
  "block_size",
] as const;

export interface SnapshotResultLike {
  tree: FileNode;
  fileCount?: number;
  folderCount?: number;
  totalBytes?: number;
  algo?: string;
  rollupHash?: string;
  agentVersion?: string;
}

export interface ScanRowInput {
  id: string;
  driveId: string;
  drive: Partial<DetectedDrive>;
  result: SnapshotResultLike;
  verification: Verification;
  mismatchCount: number;
  baseline?: boolean;
  unreadableCount?: number;
  problemFiles?: ProblemFile[];
  hostName: string | null;
  clipMeta?: Record<string, Record<string, unknown>> | null;
  userId: string;
  at: Date;
}

function withoutNulls(meta: Record<string, Record<string, unknown>>): Record<string, Record<string, unknown>> {
  const out: Record<string, Record<string, unknown>> = {};
  for (const [k, v] of Object.entries(meta)) {
    const e: Record<string, unknown> = {};
    for (const [f, x] of Object.entries(v ?? {})) if (x !== null && x !== undefined) e[f] = x;
    out[k] = e;
  }
  return out;
}

export function buildScanRow(i: ScanRowInput): ScanRow {
  const device: Record<string, unknown> = {};
  for (const f of DEVICE_FIELDS) device[f] = i.drive[f] ?? null;
  const row: ScanRow = {
    id: i.id,
    drive_id: i.driveId,
    scan_label: scanLabel(i.at),
    file_tree: i.result.tree,
    total_bytes: i.result.totalBytes ?? 0,
    file_count: i.result.fileCount ?? 0,
    folder_count: i.result.folderCount ?? 0,
    free_bytes: i.drive.free_bytes ?? 0,
    scanned_at: i.at.toISOString(),
    scanned_by: i.userId,
    source: "desktop",
    algo: i.result.algo ?? null,
    rollup_hash: i.result.rollupHash ?? null,
    agent_version: i.result.agentVersion ?? null,
    verification_status: i.verification,
    mismatch_count: i.mismatchCount,
    host_name: i.hostName,
    device_metadata: device,
  };
  if (i.verification !== "indexed") {
    row.baseline = i.baseline ?? false;
    row.unreadable_count = i.unreadableCount ?? 0;
    row.problem_files = i.problemFiles ?? [];
  }
  if (i.clipMeta && Object.keys(i.clipMeta).length > 0) row.clip_meta = withoutNulls(i.clipMeta);
  return row;
}

export interface PrepareDeps {
  upload: (path: string, body: Uint8Array) => Promise<void>;
  /** The sentence of a failed file-list upload, from the list's size and the storage error. */
  uploadError?: (size: number, e: unknown) => string;
}
const defaultPrepareDeps: PrepareDeps = {
  upload: (path, body) => uploadObject(TREE_BUCKET, path, body, { contentType: "application/gzip", upsert: true }),
};

/** Trims the row in place for insert, or fails with the reason it cannot be sent. */
export async function prepareRowForInsert(row: ScanRow, deps: PrepareDeps = defaultPrepareDeps): Promise<void> {
  const driveId = typeof row.drive_id === "string" ? row.drive_id : "";
  const id = typeof row.id === "string" ? row.id : "";
  if (!row.tree_storage_path && row.file_tree) {
    const text = JSON.stringify(row.file_tree);
    const size = utf8Length(text);
    if (size > TREE_INLINE_LIMIT) {
      if (!driveId || !id) throw new Error("Cannot offload a file list without a drive and scan id.");
      const path = `${driveId}/${id}.json.gz`;
      try {
        await deps.upload(path, await gzipText(text));
      } catch (e) {
        throw new Error(
          deps.uploadError ? deps.uploadError(size, e) : `Couldn't upload this drive's file list (${messageSize(size)}): ${errorText(e)}`,
        );
      }
      row.file_tree = null;
      row.tree_storage_path = path;
    }
  }
  if (row.clip_meta && !row.clip_meta_storage_path) {
    row.clip_meta = withoutNulls(row.clip_meta as Record<string, Record<string, unknown>>);
    const text = JSON.stringify(row.clip_meta);
    if (utf8Length(text) > META_INLINE_LIMIT) {
      if (!driveId || !id) throw new Error("Cannot offload clip metadata without a drive and scan id.");
      const path = `${driveId}/${id}.meta.json.gz`;
      try {
        await deps.upload(path, await gzipText(text));
      } catch (e) {
        throw new Error(`Couldn't upload this drive's clip metadata: ${errorText(e)}`);
      }
      row.clip_meta = null;
      row.clip_meta_storage_path = path;
    }
  }
  const whole = utf8Length(JSON.stringify(row));
  if (whole > ROW_LIMIT) throw new Error(`This snapshot is too large to save (${messageSize(whole)}).`);
}

export interface CustodyInput {
  driveId: string;
  userId: string;
  teamId: string | null;
  verification: Verification;
  mismatchCount: number;
  unreadableCount?: number;
  unreadable?: string[];
  baseline?: boolean;
  agentVersion: string;
}

export function custodyDescription(i: Pick<CustodyInput, "verification" | "mismatchCount" | "unreadableCount" | "baseline">): string {
  if (i.verification === "verified") {
    return i.baseline ? "Content read and checksummed, baseline recorded" : "Content verified, no corruption detected";
  }
  if (i.unreadableCount === undefined) return "Verification mismatch: " + fileCount(i.mismatchCount) + " failed verification";
  const u = i.unreadableCount;
  const c = Math.max(0, i.mismatchCount - u);
  const parts: string[] = [];
  if (c > 0) parts.push(fileCount(c) + " changed unexpectedly");
  if (u > 0) parts.push(fileCount(u) + " could not be read");
  return "Verification mismatch: " + parts.join("; ");
}

/** The actor of a custody record: the user's "full_name", "email" and "company", or null. */
export async function fetchActorSnapshot(userId: string): Promise<Record<string, unknown> | null> {
  try {
    const { data } = await hosted().from("profiles").select("full_name,email,company").eq("id", userId).limit(1);
    return (data as Record<string, unknown>[] | null)?.[0] ?? null;
  } catch {
    return null;
  }
}

/** Writes the custody entry of a saved verification; never fails. */
export async function logVerificationToCustody(i: CustodyInput): Promise<void> {
  try {
    const actor = await fetchActorSnapshot(i.userId);
    const metadata: Record<string, unknown> = { verification_status: i.verification, mismatch_count: i.mismatchCount };
    if (i.unreadableCount !== undefined) metadata.unreadable_count = i.unreadableCount;
    if (i.unreadable && i.unreadable.length > 0) metadata.unreadable_sample = i.unreadable.slice(0, 25);
    if (i.baseline !== undefined) metadata.baseline = i.baseline;
    metadata.source = "desktop";
    metadata.agent_version = i.agentVersion;
    await rpc("log_custody_annotation", {
      p_drive_id: i.driveId,
      p_event_type: "scan_verified",
      p_description: custodyDescription(i),
      p_actor_team_id: i.teamId,
      p_actor_snapshot: actor,
      p_metadata: metadata,
    });
  } catch (e) {
    console.error("Failed to log scan verification to chain of custody:", e);
  }
}

export async function insertScanRow(row: ScanRow): Promise<string> {
  const { data, error } = await hosted().from("drive_scans").insert(row).select("id").single();
  if (error) throw toHostedError(error);
  return (data as { id: string }).id;
}

export interface SaveInput extends Omit<ScanRowInput, "id" | "hostName" | "at"> {
  record: DriveRecordLike;
  teamId: string | null;
  comparePending: boolean;
  unreadablePaths?: string[];
}

export interface SaveDeps {
  hostName: () => Promise<string | null>;
  cacheWrite: (key: string, payload: string) => Promise<void>;
  queuePush: (row: ScanRow) => Promise<void>;
  belowMinimum: () => Promise<boolean>;
  prepare: (row: ScanRow) => Promise<void>;
  insert: (row: ScanRow) => Promise<string>;
  custody: (i: CustodyInput) => Promise<void>;
  backfill: (recordId: string, drive: Partial<DetectedDrive>) => Promise<void>;
  /** The checksums backup copies learned for a drive (its "copyreads-" entry); null writes remove it. */
  readings: { read: (driveId: string) => Promise<string | null>; write: (driveId: string, text: string | null) => Promise<void> };
  now: () => Date;
}

const cacheReadings: SaveDeps["readings"] = {
  read: (driveId) => treeCacheRead(readingsKey(driveId)),
  // An entry with nothing left is kept as an empty list: the tree cache has no removal.
  write: (driveId, text) => treeCacheWrite(readingsKey(driveId), text ?? JSON.stringify({ v: 2, files: [] })),
};

/**
 * An indexed scan's tree takes the checksums copies learned for its drive; answers the paths
 * whose readings it used (taken, or already held), for their removal once the scan is saved.
 */
async function takeCopyReadings(input: SaveInput, deps: SaveDeps, at: Date): Promise<string[]> {
  const used: string[] = [];
  if (input.verification !== "indexed" || !input.result.tree) return used;
  try {
    const readings = parseCopyReadings(await deps.readings.read(input.driveId), at.getTime());
    if (readings.size === 0) return used;
    // Readings name files below the drive's root; the walk's paths begin with the root's name.
    const root = input.result.tree.name ? input.result.tree.name + "/" : "";
    const below = new Map([...readings].map(([p, r]) => [root + p, r]));
    const took: string[] = [];
    applyCopyReadings(walkTree(input.result.tree), below, took);
    for (const p of took) used.push(p.slice(root.length));
  } catch {
    // the scan is saved without them
  }
  return used;
}

async function dropUsedReadings(driveId: string, used: readonly string[], deps: SaveDeps): Promise<void> {
  if (used.length === 0) return;
  try {
    await deps.readings.write(driveId, dropReadingsText(await deps.readings.read(driveId), used));
  } catch {
    // left for a later scan to use again
  }
}

const defaultSaveDeps: SaveDeps = {
  hostName: () => invoke<string | null>("host_name").catch(() => null),
  cacheWrite: treeCacheWrite,
  queuePush: queueScanRow,
  belowMinimum: () => checkUpdateRequired(),
  prepare: (row) => prepareRowForInsert(row),
  insert: insertScanRow,
  custody: logVerificationToCustody,
  backfill: backfillDriveIdentity,
  readings: cacheReadings,
  now: () => new Date(),
};

/** Saves a scan that was read: inserted when that works, else queued on the Mac. */
export async function saveSnapshot(
  input: SaveInput,
  deps: SaveDeps = defaultSaveDeps,
): Promise<{ queued: boolean; scanId: string | null }> {
  const at = deps.now();
  const hostName = await deps.hostName().catch(() => null);
  const used = await takeCopyReadings(input, deps, at);
  const row = buildScanRow({ ...input, id: crypto.randomUUID(), hostName, at });
  await deps
    .cacheWrite(
      row.id as string,
      scanPayload(input.result.tree, input.result.fileCount ?? 0, input.result.totalBytes ?? 0, at.toISOString()),
    )
    .catch(() => undefined);
  const queued = async (r: ScanRow) => {
    await deps.queuePush(r);
    await dropUsedReadings(input.driveId, used, deps);
    return { queued: true, scanId: null };
  };
  if (input.comparePending) return queued({ ...row, [COMPARE_PENDING]: true });
  if (await deps.belowMinimum().catch(() => false)) return queued(row);
  const unprepared = { ...row };
  try {
    await deps.prepare(row);
  } catch {
    return queued(unprepared);
  }
  let scanId: string;
  try {
    scanId = await deps.insert(row);
  } catch (insertError) {
    try {
      return await queued(row);
    } catch {
      throw insertError;
    }
  }
  await dropUsedReadings(input.driveId, used, deps);
  if (input.verification === "verified" || input.verification === "mismatch") {
    await deps.custody({
      driveId: input.driveId,
      userId: input.userId,
      teamId: input.teamId,
      verification: input.verification,
      mismatchCount: input.mismatchCount,
      unreadableCount: input.unreadableCount,
      unreadable: input.unreadablePaths,
      baseline: input.baseline,
      agentVersion: input.result.agentVersion ?? "",
    });
  }
  await deps.backfill(input.record.id, input.drive).catch(() => undefined);
  return { queued: false, scanId };
}
