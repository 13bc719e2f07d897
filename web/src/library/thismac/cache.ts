// The library's This Mac caches, alive as long as the page: the scan list per volume key, loaded
// views under volume key + "::" + scan id (at most one scan per volume) and the pending loads of
// the same keys, so that one load runs per key at a time.
import { type LocalScanMeta, type LocalScanView, listScans, loadScan } from "../../shared/localscan";
import { mapIndex } from "../../shared/spacemap/mapIndex";

const lists = new Map<string, LocalScanMeta[]>();
const views = new Map<string, LocalScanView>();
const pending = new Map<string, Promise<LocalScanView | null>>();

export const viewKey = (volumeKey: string, scanId: string | null) => volumeKey + "::" + (scanId ?? "");

export function cachedList(volumeKey: string): LocalScanMeta[] | undefined {
  return lists.get(volumeKey);
}
export async function refreshList(volumeKey: string): Promise<LocalScanMeta[]> {
  const rows = await listScans(volumeKey);
  lists.set(volumeKey, rows);
  return rows;
}
export function cachedView(volumeKey: string, scanId: string | null): LocalScanView | undefined {
  return views.get(viewKey(volumeKey, scanId));
}

/** Keeps a view and drops the volume's other scans. */
export function storeView(volumeKey: string, scanId: string | null, view: LocalScanView): void {
  for (const k of [...views.keys()]) if (k.startsWith(volumeKey + "::")) views.delete(k);
  views.set(viewKey(volumeKey, scanId), view);
}

/** A view through the cache: a cached one at once, else one load per key (a failure gives null). */
export function loadView(volumeKey: string, scanId: string): Promise<LocalScanView | null> {
  const key = viewKey(volumeKey, scanId);
  const have = views.get(key);
  if (have) return Promise.resolve(have);
  let p = pending.get(key);
  if (!p) {
    p = loadScan(volumeKey, scanId)
      .then(
        (v) => {
          if (v) storeView(volumeKey, scanId, v);
          return v;
        },
        () => null,
      )
      .finally(() => pending.delete(key));
    pending.set(key, p);
  }
  return p;
}

/** Loads the latest scan's view when it is not cached and builds the space map's index of it; failures are ignored. */
export async function prefetchLatest(volumeKey: string): Promise<void> {
  try {
    const rows = lists.get(volumeKey) ?? (await refreshList(volumeKey));
    if (rows.length === 0) return;
    const v = await loadView(volumeKey, rows[0].id);
    if (v?.tree) mapIndex(v.tree);
  } catch {
    // a prefetch that fails leaves the view to load when opened
  }
}
