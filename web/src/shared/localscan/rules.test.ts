import { describe, expect, it } from "vitest";
import { thisMacVolumeKey, type LocalScanMeta } from "./index";
import { barFill, chooseScan, compactCount, relativeTime, staleness } from "./rules";

const DAY = 86_400_000;
const NOW = Date.parse("2026-12-19T09:00:00Z");
const row = (id: string, daysAgo: number, used?: number): LocalScanMeta => ({
  id,
  scannedAt: new Date(NOW - daysAgo * DAY).toISOString(),
  fileCount: 10,
  folderCount: 1,
  totalBytes: 100,
  rootPath: "/home/u",
  ...(used === undefined ? {} : { volumeUsedBytes: used }),
});

describe("This Mac rules", () => {
  it("keys a volume without UUID as local", () => {
    expect(thisMacVolumeKey({ name: "This Mac", mount_point: "/home/u", volume_uuid: null })).toBe("local");
    expect(thisMacVolumeKey(null)).toBe("local");
    expect(thisMacVolumeKey({ name: "This Mac", mount_point: "/", volume_uuid: "ABC" })).toBe("ABC");
  });

  it.each([
    [999, "999"],
    [1000, "1.0k"],
    [1234, "1.2k"],
    [12_345, "12k"],
    [999_999, "999k"],
    [1_500_000, "1.5m"],
  ])("compacts %i as %s", (n, text) => expect(compactCount(n)).toBe(text));

  it.each([
    [0, "just now"],
    [89, "just now"],
    [90, "1m ago"],
    [59 * 60, "59m ago"],
    [3600, "1h ago"],
    [23.9 * 3600, "23h ago"],
    [24 * 3600, "1d ago"],
    [29 * 86400, "29d ago"],
  ])("times %is ago as %s", (s, text) => expect(relativeTime(new Date(NOW - s * 1000).toISOString(), NOW)).toBe(text));

  it("writes old and unparsable times", () => {
    expect(relativeTime(new Date(NOW - 40 * DAY).toISOString(), NOW)).toBe(new Date(NOW - 40 * DAY).toLocaleDateString());
    expect(relativeTime("not a time", NOW)).toBe("");
    expect(relativeTime(null, NOW)).toBe("");
  });

  it.each([
    // days ago, used at scan, used now, stale, drift
    [6, 100e9, 104.9e9, false, "+4.9 GB"],
    [6, 100e9, 95.1e9, false, "\u22124.9 GB"],
    [7, 100e9, 100e9, true, null],
    [1, 100e9, 105e9, true, "+5 GB"],
    [1, 100e9, 100.5e9, false, null],
    [1, undefined, 200e9, false, null],
  ] as const)("judges a scan %i days old (%s → %s used)", (days, then, now, stale, drift) => {
    expect(staleness(row("a", days, then), true, false, now, NOW)).toEqual({ stale, drift });
  });

  it("judges no staleness for an older row or while scanning", () => {
    expect(staleness(row("a", 30, 1e9), false, false, 99e9, NOW)).toEqual({ stale: false, drift: null });
    expect(staleness(row("a", 30, 1e9), true, true, 99e9, NOW)).toEqual({ stale: false, drift: null });
  });

  it("chooses the shown scan", () => {
    const rows = [row("new", 0), row("old", 3)];
    expect(chooseScan(rows, "old", false)).toBe("old");
    expect(chooseScan(rows, "old", true)).toBe("new");
    expect(chooseScan(rows, "gone", false)).toBe("new");
    expect(chooseScan(rows, null, false)).toBe("new");
    expect(chooseScan([], "old", false)).toBeNull();
  });

  it("fills the bar only with an estimate, at most 99 % until saving", () => {
    expect(barFill(500, null, false)).toBeNull();
    expect(barFill(50, 200, false)).toBe(25);
    expect(barFill(5000, 200, false)).toBe(99);
    expect(barFill(5000, null, true)).toBe(100);
  });
});
