// The tree-cache prefetch: the latest scan of each drive record, matched drives first, at most
// three at a time, fetched from the hosted service unless the cache already has it. Trees
// stored as gzip objects are handed to the agent as they were downloaded and gunzipped there;
// where it cannot, they are written through as text. They are never parsed here.
import { hosted, downloadObject, rpc, unwrap } from "../../shared/hosted";
import { TREE_BUCKET, objectText, treeCacheHas, treeCacheWrite, treeCacheWriteGzip } from "../../shared/scans";
import { cacheOwner, persistCache, type CacheEntry } from "../../shared/frame/cache";

export interface LatestHead {
  drive_id: string;
  id: string;
  scanned_at: string | null;
  file_count: number | null;
  total_bytes: number | null;
  tree_storage_path: string | null;
}

export interface PrefetchProgress {
  done: number;
  total: number;
  fetched: number;
}

/** The cache payload of a scan whose tree is given as JSON text. */
export function payloadAround(treeText: string, head: LatestHead): string {
  const [before, after] = payloadEnds(head);
  return before + (treeText || "null") + after;
}

/** The texts before and after the tree in a scan's cache payload. */
export function payloadEnds(head: LatestHead): [string, string] {
  return [
    '{"tree":',
    `,"fileCount":${head.file_count ?? 0},"totalBytes":${head.total_bytes ?? 0},"scannedAt":${JSON.stringify(head.scanned_at ?? null)},"queued":false}`,
  ];
}

async function fetchOne(head: LatestHead): Promise<boolean> {
  if (await treeCacheHas(head.id)) return false;
  let treeText: string;
  if (head.tree_storage_path) {
    const path = head.tree_storage_path;
    // A failed download is tried once more before the tree is left for the next pass.
    const bytes = await downloadObject(TREE_BUCKET, path).catch(() => downloadObject(TREE_BUCKET, path));
    if (await treeCacheWriteGzip(head.id, bytes, ...payloadEnds(head))) return true;
    treeText = await objectText(bytes);
  } else {
    const rows = unwrap(await hosted().from("drive_scans").select("file_tree").eq("id", head.id).limit(1)) as { file_tree: unknown }[];
    if (!rows[0]) return false;
    treeText = JSON.stringify(rows[0].file_tree ?? null);
  }
  await treeCacheWrite(head.id, payloadAround(treeText, head));
  return true;
}

let running: Promise<PrefetchProgress> | null = null;

/** One pass; a call while a pass runs answers the running pass. */
export function prefetchTrees(driveIds: string[], onProgress?: (p: PrefetchProgress) => void): Promise<PrefetchProgress> {
  if (running) return running;
  running = pass(driveIds, onProgress).finally(() => {
    running = null;
  });
  return running;
}

/** The ["latestScanHead", record id] entries of a pass, for the shared data cache. */
export function headEntries(heads: readonly LatestHead[], at: number): CacheEntry[] {
  return heads.map((h) => ({ key: ["latestScanHead", h.drive_id], data: { id: h.id, scanned_at: h.scanned_at ?? null }, updatedAt: at }));
}

async function pass(driveIds: string[], onProgress?: (p: PrefetchProgress) => void): Promise<PrefetchProgress> {
  const progress: PrefetchProgress = { done: 0, total: driveIds.length, fetched: 0 };
  if (driveIds.length === 0) return progress;
  // The heads belong to the account signed in when the pass began, even if it changes meanwhile.
  const owner = cacheOwner() ?? undefined;
  let heads: LatestHead[];
  try {
    heads = (await rpc<LatestHead[]>("latest_scans_for_drives", { p_drive_ids: driveIds })) ?? [];
  } catch {
    return progress;
  }
  if (owner) persistCache(headEntries(heads, Date.now()), owner);
  const byDrive = new Map(heads.map((h) => [h.drive_id, h]));
  const work = driveIds.map((d) => byDrive.get(d)).filter((h): h is LatestHead => !!h);
  progress.total = work.length;
  onProgress?.({ ...progress });
  let next = 0;
  const worker = async () => {
    while (next < work.length) {
      const head = work[next++];
      try {
        if (await fetchOne(head)) progress.fetched++;
      } catch (e) {
        console.warn("[prefetch] tree not fetched:", e);
      }
      progress.done++;
      onProgress?.({ ...progress });
    }
  };
  await Promise.all([worker(), worker(), worker()]);
  return progress;
}
