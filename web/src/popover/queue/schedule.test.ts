import { describe, expect, it } from "vitest";
import { cadenceItems, inHoldHours, inNightWindow, isDue, newlyMounted, nextCandidate, outcomeAction, type Eligibility } from "./schedule";

const at = (h: number, m = 0) => new Date(2026, 0, 10, h, m);
const iso = (ms: number) => new Date(ms).toISOString();
const NOW = new Date("2026-01-10T12:00:00Z");

describe("isDue", () => {
  it.each([
    ["off", null, null, false, false],
    ["connect", null, null, false, false],
    ["connect", null, null, true, true],
    ["hourly", null, null, false, false],
    ["daily", null, null, false, true],
    ["daily", iso(NOW.getTime() - 86_400_000), null, false, true],
    ["daily", iso(NOW.getTime() - 86_399_000), null, false, false],
    ["daily", iso(NOW.getTime() - 90_000_000), iso(NOW.getTime() - 1000), false, false],
    ["weekly", "not a date", iso(NOW.getTime() - 8 * 86_400_000), false, true],
    ["monthly", iso(NOW.getTime() - 29 * 86_400_000), null, false, false],
  ])("%s last %s check %s connected %s → %s", (cadence, lastSnapshotAt, lastCheckAt, justConnected, due) => {
    expect(isDue({ cadence, lastSnapshotAt, lastCheckAt, now: NOW, justConnected })).toBe(due);
  });
});

describe("night window and hold", () => {
  it.each([
    [at(21, 59), false, true],
    [at(22, 0), true, true],
    [at(3, 0), true, true],
    [at(5, 59), true, true],
    [at(6, 0), false, false],
    [at(20, 59), false, false],
    [at(21, 0), false, true],
  ])("%s night %s hold %s", (t, night, hold) => {
    expect(inNightWindow(t)).toBe(night);
    expect(inHoldHours(t)).toBe(hold);
  });
});

describe("the next item of a pass", () => {
  const e = (o: Partial<Eligibility> = {}): Eligibility => ({
    signedIn: true,
    taskRunning: false,
    overnightVerify: true,
    idleSeconds: 900,
    idleThresholdMin: 15,
    now: at(22, 0),
    ...o,
  });
  const night = { item: { id: "n", when: "overnight" as const } };
  const now = { item: { id: "w", when: "now" as const } };

  it.each([
    ["night, idle 900 s of 15 min", e(), "n"],
    ["idle 899 s", e({ idleSeconds: 899 }), null],
    ["21:59", e({ now: at(21, 59) }), null],
    ["overnight off", e({ overnightVerify: false }), null],
    ["a task runs", e({ taskRunning: true }), null],
    ["signed out", e({ signedIn: false }), null],
  ])("%s", (_, el, want) => expect(nextCandidate([night], el, new Map())?.item.id ?? null).toBe(want));

  it("a now item runs by day; an item that just failed is passed over for ten minutes", () => {
    expect(nextCandidate([now], e({ now: at(12), idleSeconds: 0 }), new Map())?.item.id).toBe("w");
    const failed = new Map([["n", at(22, 0).getTime()]]);
    const second = { item: { id: "m", when: "overnight" as const } };
    expect(nextCandidate([night, second], e({ now: at(22, 5) }), failed)?.item.id).toBe("m");
    expect(nextCandidate([night, second], e({ now: at(22, 10) }), failed)?.item.id).toBe("n");
  });

  it.each([
    ["overnight", "done", "remove"],
    ["overnight", "refused", "keep"],
    ["overnight", "error", "markFailed"],
    ["now", "error", "remove"],
    ["now", "refused", "keep"],
  ] as const)("%s item answered %s → %s", (when, answer, action) => expect(outcomeAction({ when }, answer)).toBe(action));
});

describe("cadence items", () => {
  const rec = (id: string, cadence: string) => ({ id, label: null, cadence, lastSnapshotAt: null, lastCheckAt: null });
  it("due records without a queued snapshot or a failure in 6 h; connect never", () => {
    const items = cadenceItems(
      [rec("a", "daily"), rec("b", "connect"), rec("c", "daily"), rec("d", "weekly"), rec("e", "daily")],
      [{ driveId: "c", kind: "snapshot" }],
      new Map([
        ["d", NOW.getTime() - 5 * 3600_000],
        ["e", NOW.getTime() - 6 * 3600_000],
      ]),
      NOW,
    );
    expect(items.map((i) => i.id)).toEqual(["cadence:a", "cadence:e"]);
    expect(items[0]).toMatchObject({ driveLabel: "Drive", kind: "snapshot", when: "overnight", attempts: 0 });
  });
});

describe("snapshot on connect", () => {
  const m = (p: string) => ({ mount_point: p });
  it.each([
    [[m("/a")], null, null],
    [[m("/a"), m("/b"), m("/c")], new Set(["/a"]), "/b"],
    [[m("/a")], new Set(["/a"]), null],
  ])("%j after %j", (drives, prev, want) => expect(newlyMounted(drives, prev)?.mount_point ?? null).toBe(want));
});
