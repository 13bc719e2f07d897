// The library's query cache and the shared data cache: restored at start from the entries still
// within their family's lifetime (the connected volumes marked to be read again), persisted 1,500 ms after the last change, cleared on an
// account switch.
import { QueryClient } from "@tanstack/react-query";
import { cacheEntries, isFresh, isKeptKey, persistCache, registerCacheClear, type CacheEntry } from "../../shared/frame/cache";
import { realClock, type Clock } from "../../shared/frame/clock";

const PERSIST_DELAY_MS = 1500;

/** Families read live from the agent: shown at once after a restore, but read again on first use. */
const LIVE_FAMILIES = ["detectedDrives"];

export function restoreQueryCache(client: QueryClient, clock: Clock = realClock): number {
  const now = clock.now();
  let restored = 0;
  for (const e of cacheEntries()) {
    if (!isFresh(e, now)) continue;
    client.setQueryData([...e.key], e.data, { updatedAt: e.updatedAt });
    restored++;
  }
  // Volumes may have been swapped while no page was open: what was stored is only a first paint.
  for (const family of LIVE_FAMILIES) void client.invalidateQueries({ queryKey: [family], refetchType: "none" });
  return restored;
}

/** The successful queries of kept families, newest first. */
export function collectEntries(client: QueryClient): CacheEntry[] {
  return client
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.status === "success" && isKeptKey(q.queryKey))
    .map((q) => ({ key: q.queryKey as unknown[], data: q.state.data, updatedAt: q.state.dataUpdatedAt }))
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

/** Wires the library's query client to the shared cache; answers the unwiring. */
export function connectQueryCache(client: QueryClient, clock: Clock = realClock): () => void {
  restoreQueryCache(client, clock);
  let timer: unknown = undefined;
  const offCache = client.getQueryCache().subscribe(() => {
    if (timer !== undefined) clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = undefined;
      persistCache(collectEntries(client));
    }, PERSIST_DELAY_MS);
  });
  const offClear = registerCacheClear(() => client.clear());
  return () => {
    if (timer !== undefined) clock.clearTimeout(timer);
    offCache();
    offClear();
  };
}

/** Drops the cached views of one scan (its stored tree changed). */
export function dropScanQueries(client: QueryClient, scanId: string): void {
  client.removeQueries({ predicate: (q) => q.queryKey.includes(scanId) });
}
