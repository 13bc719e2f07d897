// The shared data cache of hosted records ("fc_lib_cache_v1"), owned by one account at a time
// ("fc.cacheOwner"). A change of the signed-in account empties it with every other per-account
// key, in both pages.
import { invoke } from "../shell";
import { clearCloudIndexCache } from "../stills/cloudIndexCache";
import { realClock, type Clock } from "./clock";
import { onStorageKey, readJson, readKey, removeKey, writeKey } from "./storage";

export const CACHE_KEY = "fc_lib_cache_v1";
export const CACHE_OWNER_KEY = "fc.cacheOwner";
const VERSION = 3;
export const ENTRY_LIMIT = 262_144;
export const TOTAL_LIMIT = 2_097_152;

const DAY = 86_400_000;
const LIFETIME: Record<string, number> = { detectedDrives: DAY, latestScanHead: 30 * DAY };
const DEFAULT_LIFETIME = 7 * DAY;

export const KEPT_FAMILIES: ReadonlySet<string> = new Set([
  "detectedDrives",
  "driveRecords",
  "scanSummaries",
  "driveCustody",
  "scanHistory",
  "latestScanId",
  "latestScanHead",
  "deviceMeta",
  "custodyChain",
  "mhlStatus",
  "snapshotShares",
  "teams",
  "profile",
  "connections",
  "fleetVerifications",
  "fleetDeviceMeta",
  "captureMeta",
  "locationNames",
  "projectNames",
]);

export const PER_ACCOUNT_KEYS = [
  "fc.library.context",
  "fc_last_context",
  "fc_verify_queue",
  "fc.reportJobs",
  "fc_cloud_sync_asked",
  "fc.cloudSyncPrompt",
];

export type CacheKey = readonly unknown[];
export interface CacheEntry {
  key: CacheKey;
  data: unknown;
  updatedAt: number;
}

export function familyLifetime(family: string): number {
  return LIFETIME[family] ?? DEFAULT_LIFETIME;
}

export function isKeptKey(key: unknown): key is CacheKey {
  return Array.isArray(key) && typeof key[0] === "string" && KEPT_FAMILIES.has(key[0]);
}

/** Whether an entry is still within its family's lifetime. */
export function isFresh(entry: CacheEntry, now: number): boolean {
  return now - entry.updatedAt < familyLifetime(String(entry.key[0]));
}

export function cacheOwner(): string | null {
  return readKey(CACHE_OWNER_KEY);
}

/** The stored entries, when the cache belongs to the current owner. */
export function cacheEntries(): CacheEntry[] {
  const stored = readJson<{ v?: unknown; uid?: unknown; entries?: unknown }>(CACHE_KEY);
  const owner = cacheOwner();
  if (!stored || stored.v !== VERSION || owner === null || stored.uid !== owner || !Array.isArray(stored.entries)) return [];
  return stored.entries.filter(
    (e): e is CacheEntry =>
      !!e && typeof e === "object" && isKeptKey((e as CacheEntry).key) && typeof (e as CacheEntry).updatedAt === "number",
  );
}

/** Merges entries into the stored cache, newest first within the size limits. */
export function persistCache(entries: readonly CacheEntry[], uid?: string): void {
  try {
    const owner = cacheOwner();
    if (owner === null || (uid !== undefined && uid !== owner)) return;
    const byKey = new Map<string, CacheEntry>();
    for (const e of [...cacheEntries(), ...entries]) {
      if (!isKeptKey(e.key)) continue;
      const k = JSON.stringify(e.key);
      const had = byKey.get(k);
      if (!had || e.updatedAt >= had.updatedAt) byKey.set(k, e);
    }
    const newestFirst = [...byKey.values()].sort((a, b) => b.updatedAt - a.updatedAt);
    const kept: CacheEntry[] = [];
    let left = TOTAL_LIMIT;
    for (const e of newestFirst) {
      const size = JSON.stringify(e).length;
      if (size > ENTRY_LIMIT || size > left) continue;
      kept.push(e);
      left -= size;
    }
    writeKey(CACHE_KEY, JSON.stringify({ v: VERSION, uid: owner, entries: kept }));
  } catch {
    // failures are ignored
  }
}

/** Stores one entry stamped now. */
export function cachePut(key: CacheKey, data: unknown, uid?: string, clock: Clock = realClock): void {
  persistCache([{ key, data, updatedAt: clock.now() }], uid);
}

// ---- account switch ----

const clearHooks = new Set<() => void>();

/** Registers what this page must forget when the account changes; answers its removal. */
export function registerCacheClear(hook: () => void): () => void {
  clearHooks.add(hook);
  return () => clearHooks.delete(hook);
}

function clearPageCaches(): void {
  for (const hook of [...clearHooks]) {
    try {
      hook();
    } catch {
      // one hook failing does not stop the others
    }
  }
  clearCloudIndexCache();
}

export type NativeCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/**
 * Records the signed-in account (null on sign-out). A change of account first clears everything
 * of the previous one: this page's registered caches, the persisted data cache, the per-account
 * keys and the native tree cache; the previous owner is handed the ownerless queued scans. The
 * native calls are not waited for and their failures are ignored.
 */
export function setCacheOwner(uid: string | null, call: NativeCall = (c, a) => invoke(c, a)): void {
  const previous = cacheOwner();
  if (previous === uid) return;
  clearPageCaches();
  removeKey(CACHE_KEY);
  for (const k of PER_ACCOUNT_KEYS) removeKey(k);
  const quiet = (p: () => Promise<unknown>) => {
    try {
      p().catch(() => {});
    } catch {
      // ignored
    }
  };
  quiet(() => call("tree_cache_clear"));
  if (previous !== null) quiet(() => call("queue_adopt_owner", { uid: previous }));
  if (uid === null) removeKey(CACHE_OWNER_KEY);
  else writeKey(CACHE_OWNER_KEY, uid);
}

/** Registers what this page must forget when the account changes; answers its removal. */
export const onAccountChange = registerCacheClear;

/** Makes this page forget its caches when the other page switched the account. */
export function onCacheOwnerChange(): () => void {
  return onStorageKey(CACHE_OWNER_KEY, () => clearPageCaches());
}
export const watchCacheOwner = onCacheOwnerChange;
