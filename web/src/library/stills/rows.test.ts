import { describe, expect, it } from "vitest";
import type { Clock } from "../../shared/frame/clock";
import { ASKED_MS, AskedMark, actionLine, breakdownOf, meterOf, sizeTooltip, storageRows, syncRowState } from "./rows";

/** A clock whose time moves only when the test says. */
function testClock() {
  let now = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimeout: (h) => void timers.delete(h as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...timers]) {
      if (t.at > now) continue;
      timers.delete(id);
      t.fn();
    }
  };
  return { clock, advance };
}

describe("the cloud sync row", () => {
  const off = { on: true, active: false, done: 0, total: 0, asked: false, backoffUntil: null, locale: "en-US" };
  const until = new Date(2026, 0, 1, 14, 5).getTime();
  it.each([
    ["switched off", { ...off, on: false, active: true }, "Turned off. Stills stay on this Mac.", false, "Sync now", false],
    ["a sweep on its first of three drives", { ...off, active: true, total: 3 }, "Syncing… 1 of 3 drives", true, "Syncing…", false],
    ["a sweep past its last drive", { ...off, active: true, done: 3, total: 3 }, "Syncing… 3 of 3 drives", true, "Syncing…", false],
    ["grouped counts", { ...off, active: true, done: 1200, total: 2500 }, "Syncing… 1,201 of 2,500 drives", true, "Syncing…", false],
    ["just asked", { ...off, asked: true, backoffUntil: until }, "Syncing…", true, "Syncing…", false],
    [
      "backing off",
      { ...off, backoffUntil: until },
      "Paused until 2:05 PM after a failed sync. Syncing now retries anyway.",
      true,
      "Sync now",
      true,
    ],
    ["idle", off, "Send this Mac's stills to your account, and fetch any it is missing.", false, "Sync now", true],
  ])("%s", (_n, input, status, shown, button, enabled) => {
    expect(syncRowState(input)).toEqual({ status, showStatus: shown, button, enabled });
  });

  it("a press is marked for 10 s, a new press restarts the time, an active sweep clears it at once", () => {
    const { clock, advance } = testClock();
    const seen: boolean[] = [];
    const mark = new AskedMark(clock, (v) => seen.push(v));
    mark.press();
    advance(ASKED_MS - 1);
    mark.press();
    advance(ASKED_MS - 1);
    expect(mark.asked).toBe(true);
    advance(1);
    expect(mark.asked).toBe(false);
    mark.press();
    mark.sweepActive();
    advance(ASKED_MS);
    expect(seen).toEqual([true, false, true, false]);
  });
});

describe("cloud storage", () => {
  const scope = (label: string, bytes_quota: number, bytes_used: number) => ({
    scope_type: "user",
    scope_id: label,
    label,
    bytes_quota,
    bytes_used,
  });
  it("a row per scope with a quota or usage, none when no scope has a quota", () => {
    expect(storageRows([scope("A", 0, 5)])).toEqual([]);
    expect(storageRows([scope("A", 100, 0), scope("B", 0, 5_000_000), scope("C", 0, 0)]).map((s) => s.label)).toEqual(["A", "B"]);
  });
  it.each([
    [50, 100, { percent: 50, width: 50, full: false }],
    [1, 1000, { percent: 0.1, width: 2, full: false }],
    [0, 100, { percent: 0, width: 0, full: false }],
    [200, 100, { percent: 100, width: 100, full: true }],
    [5_000_000, 0, { percent: 100, width: 100, full: true }],
  ])("%d of %d", (used, quota, meter) => expect(meterOf(used, quota)).toEqual(meter));
  it("groups a scope's rows by drive, largest first, naming each drive", () => {
    const rows = [
      { drive_id: "a", bytes: 10, hard_drives: { label: "A001" } },
      { drive_id: "b", bytes: 30, hard_drives: { label: null, drive_crag_id: "FC-1" } },
      { drive_id: "a", bytes: null, hard_drives: { label: "A001" } },
      { drive_id: "c", bytes: 1, hard_drives: null },
    ];
    expect(breakdownOf(rows)).toEqual([
      { driveId: "b", label: "FC-1", count: 1, bytes: 30 },
      { driveId: "a", label: "A001", count: 2, bytes: 10 },
      { driveId: "c", label: "Drive", count: 1, bytes: 1 },
    ]);
  });
});

describe("the library's lines", () => {
  const status = {
    root: "/new/Thumbs",
    isDefault: false,
    exists: true,
    totalBytes: 950,
    captureCount: 1,
    masterBytes: 2_400_000,
    masterCount: 1,
  };
  it.each([
    ["move", status, "Moved 1 capture (950 B) to /new/Thumbs"],
    ["relink", { ...status, captureCount: 2 }, "Now using 2 captures at /new/Thumbs"],
    ["reset", { ...status, captureCount: 0, totalBytes: 0 }, "Moved 0 captures (0 B) back to the default location"],
    ["move", null, "Moved to /picked"],
    ["relink", null, "Now using /picked"],
    ["reset", null, "Back to the default location"],
  ] as const)("%s", (action, s, line) => expect(actionLine(action, s, "/picked")).toBe(line));
  it("the size's tooltip names the master stills", () => {
    expect(sizeTooltip(status)).toBe("/new/Thumbs\nIncludes 1 master still · 2.4 MB");
    expect(sizeTooltip({ ...status, masterCount: 0 })).toBe("/new/Thumbs");
  });
});
