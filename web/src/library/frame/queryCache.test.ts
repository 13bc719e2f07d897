// @vitest-environment happy-dom
import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CACHE_OWNER_KEY, cacheEntries, persistCache, setCacheOwner } from "../../shared/frame/cache";
import { connectQueryCache, dropScanQueries } from "./queryCache";

const DAY = 86_400_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(100 * DAY);
  localStorage.clear();
  localStorage.setItem(CACHE_OWNER_KEY, "u1");
});
afterEach(() => vi.useRealTimers());

describe("the library's query cache", () => {
  it("restores entries within their family's lifetime only", () => {
    const now = Date.now();
    persistCache([
      { key: ["detectedDrives"], data: "stale", updatedAt: now - DAY - 1 },
      { key: ["driveRecords"], data: "six days", updatedAt: now - 6 * DAY },
      { key: ["latestScanHead", "d1"], data: "29 days", updatedAt: now - 29 * DAY },
      { key: ["teams"], data: "eight days", updatedAt: now - 8 * DAY },
    ]);
    const client = new QueryClient();
    const off = connectQueryCache(client);
    expect(client.getQueryData(["detectedDrives"])).toBeUndefined();
    expect(client.getQueryData(["driveRecords"])).toBe("six days");
    expect(client.getQueryData(["latestScanHead", "d1"])).toBe("29 days");
    expect(client.getQueryData(["teams"])).toBeUndefined();
    off();
  });

  it("shows the stored connected volumes at once but reads them again on first use", async () => {
    const now = Date.now();
    persistCache([
      { key: ["detectedDrives"], data: ["first volume"], updatedAt: now - 1000 },
      { key: ["driveRecords"], data: ["records"], updatedAt: now - 1000 },
    ]);
    const client = new QueryClient();
    const off = connectQueryCache(client);
    const read = vi.fn(async () => ["second volume"]);
    const shown = await client.ensureQueryData({
      queryKey: ["detectedDrives"],
      queryFn: read,
      revalidateIfStale: true,
      staleTime: 5 * 60_000,
    });
    expect(shown).toEqual(["first volume"]);
    await vi.waitFor(() => expect(client.getQueryData(["detectedDrives"])).toEqual(["second volume"]));
    expect(read).toHaveBeenCalledTimes(1);
    expect(client.getQueryState(["driveRecords"])?.isInvalidated).toBe(false);
    off();
  });

  it("persists successful queries of kept families 1,500 ms after the last change, and clears on an account switch", async () => {
    const client = new QueryClient();
    const off = connectQueryCache(client);
    client.setQueryData(["profile"], { name: "Ada" });
    client.setQueryData(["notKept"], 1);
    vi.advanceTimersByTime(1000);
    client.setQueryData(["scanHistory", "d1"], ["s1"]);
    vi.advanceTimersByTime(1499);
    expect(cacheEntries()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(cacheEntries().map((e) => e.key)).toEqual([["scanHistory", "d1"], ["profile"]]);
    dropScanQueries(client, "d1");
    expect(client.getQueryData(["scanHistory", "d1"])).toBeUndefined();
    await setCacheOwner("u2", async () => {});
    expect(client.getQueryData(["profile"])).toBeUndefined();
    off();
  });
});
