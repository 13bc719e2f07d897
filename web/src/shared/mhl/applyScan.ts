// Carrying MHL checksums into the drive's newest scan: the tree gets the lists' XXH64 values
// (applyManifestsToTree) and goes back into that scan row, inline or, above the inline limit,
// as a gzip object in "drive-trees"; the page's tree cache follows.
import { runBackupChecks } from "../backupcompare/service";
import { hosted, unwrap, uploadObject } from "../hosted";
import { TREE_BUCKET, TREE_INLINE_LIMIT, gzipText, loadScanTree, scanPayload, treeCacheWrite } from "../scans";
import type { FileNode } from "../verify/tree";
import { applyManifestsToTree, type ApplyCounts } from "./coverage";
import type { ParsedMhl } from "./parse";

export interface ApplyResult extends ApplyCounts {
  updated: boolean;
}

export interface ApplyDeps {
  newestScan: (
    driveId: string,
  ) => Promise<{ id: string; fileCount: number; totalBytes: number; scannedAt: string | null; status: string | null } | null>;
  loadTree: (scanId: string) => Promise<FileNode | null>;
  store: (driveId: string, scanId: string, tree: FileNode) => Promise<void>;
  /** Re-runs the drive's backup checks after the checksums changed. */
  afterUpdate: (driveId: string) => Promise<void>;
}

export async function newestScan(driveId: string) {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,file_count,total_bytes,scanned_at,verification_status")
      .eq("drive_id", driveId)
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as {
    id: string;
    file_count: number | null;
    total_bytes: number | null;
    scanned_at: string | null;
    verification_status: string | null;
  }[];
  const r = rows[0];
  return r
    ? { id: r.id, fileCount: r.file_count ?? 0, totalBytes: r.total_bytes ?? 0, scannedAt: r.scanned_at, status: r.verification_status }
    : null;
}

/** Writes a scan's tree back into its row, inline or, above the inline limit, as a gzip object. */
export async function storeTree(driveId: string, scanId: string, tree: FileNode): Promise<void> {
  const text = JSON.stringify(tree);
  if (new TextEncoder().encode(text).length <= TREE_INLINE_LIMIT) {
    unwrap(await hosted().from("drive_scans").update({ file_tree: tree, algo: "xxhash64" }).eq("id", scanId).select("id"));
    return;
  }
  const path = `${driveId}/${scanId}.json.gz`;
  await uploadObject(TREE_BUCKET, path, await gzipText(text), { contentType: "application/gzip", upsert: true });
  unwrap(
    await hosted().from("drive_scans").update({ file_tree: null, tree_storage_path: path, algo: "xxhash64" }).eq("id", scanId).select("id"),
  );
}

export const defaultApplyDeps: ApplyDeps = {
  newestScan,
  loadTree: loadScanTree,
  store: storeTree,
  afterUpdate: async (driveId) => {
    await runBackupChecks(driveId).catch(() => null);
  },
};

export async function applyManifestToLatestScan(
  driveId: string,
  manifests: readonly ParsedMhl[],
  deps: ApplyDeps = defaultApplyDeps,
): Promise<ApplyResult> {
  const none: ApplyResult = { applied: 0, skippedNoHash: 0, unmatched: 0, sizeMismatch: 0, updated: false };
  if (!manifests.some((m) => m.entries.some((e) => e.xxhash64))) return none;
  const scan = await deps.newestScan(driveId);
  if (!scan) return none;
  const tree = await deps.loadTree(scan.id);
  if (!tree) return none;
  // The loaded tree is this call's own (parsed afresh from the cache or the hosted row).
  const copy = tree;
  const counts = applyManifestsToTree(copy, manifests);
  if (counts.applied === 0) return { ...counts, updated: false };
  try {
    await deps.store(driveId, scan.id, copy);
  } catch {
    return { ...counts, updated: false };
  }
  await treeCacheWrite(scan.id, scanPayload(copy, scan.fileCount, scan.totalBytes, scan.scannedAt)).catch(() => {});
  await deps.afterUpdate(driveId).catch(() => {});
  return { ...counts, updated: true };
}
