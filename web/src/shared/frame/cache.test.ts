// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  CACHE_KEY,
  CACHE_OWNER_KEY,
  cacheEntries,
  cachePut,
  ENTRY_LIMIT,
  persistCache,
  registerCacheClear,
  setCacheOwner,
  TOTAL_LIMIT,
} from "./cache";
import { getCloudIndex, putCloudIndex } from "../stills/cloudIndexCache";

const clock = (t: number) => ({ now: () => t, setTimeout: () => 0, clearTimeout: () => {} });

beforeEach(() => localStorage.clear());

describe("the shared data cache", () => {
  it("stores nothing without an owner, or for a uid that is not the owner", () => {
    cachePut(["driveRecords"], [1]);
    expect(localStorage.getItem(CACHE_KEY)).toBeNull();
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    cachePut(["driveRecords"], [1], "u2");
    expect(localStorage.getItem(CACHE_KEY)).toBeNull();
    cachePut(["driveRecords"], [1], "u1");
    expect(cacheEntries().map((e) => e.data)).toEqual([[1]]);
  });

  it("reads nothing when the stored cache belongs to someone else or has another version", () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    localStorage.setItem(CACHE_KEY, JSON.stringify({ v: 3, uid: "u2", entries: [{ key: ["teams"], data: 1, updatedAt: 1 }] }));
    expect(cacheEntries()).toEqual([]);
    localStorage.setItem(CACHE_KEY, JSON.stringify({ v: 2, uid: "u1", entries: [{ key: ["teams"], data: 1, updatedAt: 1 }] }));
    expect(cacheEntries()).toEqual([]);
  });

  it("keeps one entry per key, the newer winning, and only kept families", () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    cachePut(["scanSummaries", ["a", "b"]], "old", undefined, clock(10));
    cachePut(["scanSummaries", ["a", "b"]], "new", undefined, clock(20));
    cachePut(["scanSummaries", ["a", "b"]], "older", undefined, clock(5));
    cachePut(["secrets"], "x", undefined, clock(30));
    expect(cacheEntries()).toEqual([{ key: ["scanSummaries", ["a", "b"]], data: "new", updatedAt: 20 }]);
  });

  it("never stores an entry over 256 KiB; a smaller later one still fits in what is left", () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    const big = "x".repeat(300 * 1024);
    persistCache([
      { key: ["driveRecords"], data: big, updatedAt: 3 },
      { key: ["teams"], data: "y".repeat(ENTRY_LIMIT - 100), updatedAt: 2 },
      { key: ["profile"], data: "me", updatedAt: 1 },
    ]);
    expect(cacheEntries().map((e) => e.key[0])).toEqual(["teams", "profile"]);
  });

  it("keeps the newest entries within 2 MiB in all", () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    const chunk = "z".repeat(200_000);
    const entries = Array.from({ length: 12 }, (_, i) => ({ key: ["latestScanHead", `d${i}`], data: chunk, updatedAt: i }));
    persistCache(entries);
    const kept = cacheEntries();
    expect(kept.length).toBe(10);
    expect(kept[0].updatedAt).toBe(11);
    expect(JSON.stringify(kept).length).toBeLessThanOrEqual(TOTAL_LIMIT + 20);
  });
});

describe("the account switch", () => {
  it("clears the cache, the per-account keys and page caches, empties the tree cache and hands ownerless rows to the old user", async () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    cachePut(["driveRecords"], [1]);
    for (const k of ["fc.library.context", "fc_last_context", "fc_verify_queue", "fc.reportJobs", "fc_cloud_sync_asked"])
      localStorage.setItem(k, "x");
    localStorage.setItem("fc_agent_settings", "{}");
    putCloudIndex("d1", { frames: 3 });
    const hook = vi.fn();
    const off = registerCacheClear(hook);
    const calls: unknown[] = [];
    await setCacheOwner("u2", async (cmd, args) => void calls.push(args ? [cmd, args] : [cmd]));
    off();
    expect(hook).toHaveBeenCalledOnce();
    expect(getCloudIndex("d1")).toBeUndefined();
    expect(calls).toEqual([["tree_cache_clear"], ["queue_adopt_owner", { uid: "u1" }]]);
    expect(Object.keys(localStorage).sort()).toEqual([CACHE_OWNER_KEY, "fc_agent_settings"]);
    expect(localStorage.getItem(CACHE_OWNER_KEY)).toBe("u2");
  });

  it("does nothing for the same user; signing out removes the owner without adopting when there was none", async () => {
    localStorage.setItem(CACHE_OWNER_KEY, "u1");
    const calls: unknown[] = [];
    const call = async (cmd: string) => void calls.push(cmd);
    await setCacheOwner("u1", call);
    expect(calls).toEqual([]);
    await setCacheOwner(null, call);
    expect(localStorage.getItem(CACHE_OWNER_KEY)).toBeNull();
    calls.length = 0;
    await setCacheOwner("u3", call);
    expect(calls).toEqual(["tree_cache_clear"]);
  });
});
