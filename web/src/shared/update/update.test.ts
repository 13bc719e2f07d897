// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { testClock, type TestClock } from "../frame/testClock";
import { checkUpdateRequired, cachedUpdateRequired, resetGateForTests } from "./gate";
import {
  autoUpdate,
  defaultUpdaterDeps,
  deferralReason,
  ERROR_KEY,
  LAST_VERSION_KEY,
  LOCK_KEY,
  manualUpdateCheck,
  postUpdateNotice,
  REOPEN_KEY,
  resetUpdaterForTests,
  takeUpdaterLock,
  type UpdaterDeps,
} from "./updater";
import { releaseTaskChannel, takeTaskChannel } from "../scans/channel";
import { heldBy, holdUpdates, HOLD_STALE_MS, HOLDS_KEY, whileHoldingUpdates } from "./holds";
import { isOlderThan } from "./version";

function deps(over: Partial<UpdaterDeps> & { answers?: Record<string, unknown> } = {}) {
  const calls: string[] = [];
  const answers: Record<string, unknown> = {
    "plugin:updater|check": null,
    idle_seconds: 9999,
    library_on_screen: false,
    "plugin:app|version": "1.0.37",
    ...over.answers,
  };
  const d: UpdaterDeps = {
    invoke: async (cmd) => {
      calls.push(cmd);
      const a = answers[cmd];
      if (a instanceof Error) throw a;
      return a ?? null;
    },
    clock: testClock(1_800_000_000_000),
    runningTask: () => null,
    windowLabel: () => "main",
    log: { info: vi.fn(), error: vi.fn() },
    ...over,
  };
  return { d, calls };
}

beforeEach(() => {
  localStorage.clear();
  resetUpdaterForTests();
  resetGateForTests();
});

describe("version comparison", () => {
  it.each([
    ["1.0.37", "1.0.37.0", false],
    ["1.0.37", "1.0.38", true],
    ["1.0.37", "1.0.9", false],
    ["1.0.37", "1.1", true],
    ["1.0.37", "1.0.40", true],
    ["1.0.37", "1.0.37-beta", false],
    ["1.0.37", "v1.1", false],
    ["1.0.37", "1..1", false],
    ["1.0.37", "", false],
  ])("%s older than %s: %s", (current, minimum, expected) => {
    expect(isOlderThan(current, minimum)).toBe(expected);
  });
});

describe("the minimum-version gate", () => {
  const gate = (row: unknown, error: unknown = null) => ({
    readRow: async () => ({ data: row, error }),
    appVersion: async () => "1.0.37",
  });
  it("keeps its answer through a missing row, a wrong type and a failure; a valid row changes it", async () => {
    expect(await checkUpdateRequired(gate({ value: "0.0.0" }))).toBe(false);
    expect(await checkUpdateRequired(gate({ value: "1.0.38" }))).toBe(true);
    expect(await checkUpdateRequired(gate(null))).toBe(true);
    expect(await checkUpdateRequired(gate({ value: 2 }))).toBe(true);
    expect(await checkUpdateRequired(gate(null, { message: "offline" }))).toBe(true);
    expect(
      await checkUpdateRequired({
        readRow: async () => {
          throw new Error("down");
        },
        appVersion: async () => "1.0.37",
      }),
    ).toBe(true);
    expect(cachedUpdateRequired()).toBe(true);
    expect(await checkUpdateRequired(gate({ value: "1.0.37" }))).toBe(false);
  });
});

describe("the updater run lock", () => {
  it.each([
    ["free", null, true],
    ["busy (10 s old)", -10_000, false],
    ["stale (91 s old)", -91_000, true],
    ["ahead by 10 s", 10_000, false],
    ["ahead by more than 90 s", 120_000, true],
    ["garbage", "x", true],
  ])("%s", (_n, offset, takes) => {
    const clock = testClock(1_800_000_000_000);
    if (offset !== null) localStorage.setItem(LOCK_KEY, typeof offset === "number" ? String(clock.now() + offset) : offset);
    const lock = takeUpdaterLock(clock);
    expect(lock !== null).toBe(takes);
    if (lock) {
      expect(localStorage.getItem(LOCK_KEY)).toBe(String(clock.now()));
      clock.advance(30_000);
      expect(localStorage.getItem(LOCK_KEY)).toBe(String(clock.now()));
      lock.release();
      expect(localStorage.getItem(LOCK_KEY)).toBeNull();
      expect(clock.pending()).toBe(0);
    }
  });
});

describe("putting an update off", () => {
  it.each([
    ["a running task", "Backup of A001", 9999, "Backup of A001"],
    ["a task without a label", "", 9999, "Another task"],
    ["someone at the keyboard", null, 12, "someone using this Mac"],
    ["an idle Mac", null, 301, null],
    ["a failed idle query", null, new Error("no X"), null],
    ["a non-numeric idle answer", null, "soon", null],
  ])("%s", async (_n, task, idle, reason) => {
    const { d } = deps({ runningTask: () => task, answers: { idle_seconds: idle } });
    expect(await deferralReason(d)).toBe(reason);
  });

  it("a deferred automatic run logs, retries in 15 minutes and releases the lock", async () => {
    const { d, calls } = deps({ answers: { "plugin:updater|check": { rid: 7, version: "1.0.38" }, idle_seconds: 5 } });
    await autoUpdate(d);
    expect(d.log.info).toHaveBeenCalledWith("Auto-update deferred: someone using this Mac. Trying again in 15 minutes.");
    expect(calls).not.toContain("plugin:updater|download_and_install");
    expect(localStorage.getItem(LOCK_KEY)).toBeNull();
    const clock = d.clock as TestClock;
    expect(clock.pending()).toBe(1);
    clock.advance(900_000);
    expect(calls.filter((c) => c === "plugin:updater|check")).toHaveLength(2);
  });

  it("installs and restarts with the library's route handed over", async () => {
    localStorage.setItem("fc.libraryRoute", "/drive/d1/files");
    const { d, calls } = deps({ answers: { "plugin:updater|check": { rid: 7 }, library_on_screen: true } });
    await autoUpdate(d);
    expect(calls.slice(-3)).toEqual(["plugin:updater|download_and_install", "library_on_screen", "plugin:process|restart"]);
    expect(JSON.parse(localStorage.getItem(REOPEN_KEY)!)).toEqual({ route: "/drive/d1/files", at: d.clock.now() });
  });

  it("stores a failure's text and a manual check shows it", async () => {
    const failing = new Error("Could not fetch a valid release JSON from the remote");
    const { d } = deps({ answers: { "plugin:updater|check": failing } });
    await autoUpdate(d);
    expect(localStorage.getItem(ERROR_KEY)).toBe(failing.message);
    expect(d.log.error).toHaveBeenCalled();
    expect(await manualUpdateCheck(d)).toMatch(/^Couldn't check for updates\. .*\(Could not fetch a valid release JSON from the remote\)$/);
  });

  it("a build without an update channel says so once, in words, and logs no failure", async () => {
    const none = new Error("This build has no update channel.");
    const { d } = deps({ answers: { "plugin:updater|check": none } });
    await autoUpdate(d);
    await autoUpdate(d);
    expect(d.log.error).not.toHaveBeenCalled();
    expect(d.log.info).toHaveBeenCalledTimes(1);
    expect(d.log.info).toHaveBeenCalledWith("This build has no update channel, so it does not update itself: a new build replaces it.");
    expect(localStorage.getItem(ERROR_KEY)).toBeNull();
    expect(await manualUpdateCheck(d)).toBe("This build has no update channel, so it does not update itself: a new build replaces it.");
    expect(localStorage.getItem(ERROR_KEY)).toBeNull();
  });

  it("a manual check answers while another window holds the lock, and during a task installs nothing", async () => {
    const { d, calls } = deps({ runningTask: () => "Snapshot of B002", answers: { "plugin:updater|check": { rid: 1 } } });
    localStorage.setItem(LOCK_KEY, String(d.clock.now() - 5_000));
    expect(await manualUpdateCheck(d)).toBe("Already checking…");
    localStorage.removeItem(LOCK_KEY);
    expect(await manualUpdateCheck(d)).toBe("An update is ready. It will install once Snapshot of B002 finishes.");
    expect(calls).not.toContain("plugin:updater|download_and_install");
    const free = deps({ answers: { "plugin:updater|check": null } });
    expect(await manualUpdateCheck(free.d)).toBe("You're up to date.");
  });
});

describe("the post-update notice", () => {
  it.each([
    ["within 10 minutes", 600_000, true],
    ["after 10 minutes", 600_001, false],
  ])("a hand-over %s", async (_n, age, reopens) => {
    const { d, calls } = deps({ answers: { "plugin:app|version": "1.0.38", focused_window: null, notification_permission: "granted" } });
    localStorage.setItem(LAST_VERSION_KEY, "1.0.37");
    localStorage.setItem(REOPEN_KEY, JSON.stringify({ route: "/settings", at: d.clock.now() - age }));
    await postUpdateNotice(d);
    expect(localStorage.getItem(REOPEN_KEY)).toBeNull();
    expect(localStorage.getItem(LAST_VERSION_KEY)).toBe("1.0.38");
    expect(calls.includes("open_library")).toBe(reopens);
    if (reopens) expect(JSON.parse(localStorage.getItem("fc.pendingToast")!).message).toBe("Fennel Crag updated to 1.0.38");
  });

  it("announces nothing at the first start or an unchanged version", async () => {
    const { d, calls } = deps();
    await postUpdateNotice(d);
    expect(localStorage.getItem(LAST_VERSION_KEY)).toBe("1.0.37");
    await postUpdateNotice(d);
    expect(calls.filter((c) => c !== "plugin:app|version")).toEqual([]);
  });
});

describe("long work that holds automatic installs off", () => {
  it("a drive task in the one-task lock, a capture or an import defers the install, and a hold whose window went away stops counting", async () => {
    const clock = testClock(1_800_000_000_000);
    const withDefault = (): UpdaterDeps => ({ ...defaultUpdaterDeps, invoke: async () => 9999, clock });
    expect(await deferralReason(withDefault())).toBeNull();

    // The task channel both windows share.
    expect(takeTaskChannel("rec-1", { label: "Copying to BK2", kind: "copy" })).toBe(true);
    expect(await deferralReason(withDefault())).toBe("Copying to BK2");
    releaseTaskChannel();
    expect(await deferralReason(withDefault())).toBeNull();

    const release = holdUpdates("A stills capture", clock);
    clock.advance(HOLD_STALE_MS * 3); // its heartbeat keeps it alive
    expect(heldBy(clock)).toBe("A stills capture");
    release();
    expect(heldBy(clock)).toBeNull();
    expect(localStorage.getItem(HOLDS_KEY)).toBeNull();

    // A hold left by a window that closed mid-import.
    localStorage.setItem(HOLDS_KEY, JSON.stringify({ x: { label: "An import", at: clock.now() } }));
    expect(heldBy(clock)).toBe("An import");
    clock.advance(HOLD_STALE_MS + 1);
    expect(heldBy(clock)).toBeNull();

    let during: string | null = null;
    await whileHoldingUpdates("An import", async () => void (during = heldBy()));
    expect(during).toBe("An import");
    expect(heldBy()).toBeNull();
  });
});
