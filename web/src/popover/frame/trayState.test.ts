import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyTrayState, BusyTracker, computeTrayState, WorkAnimator, type TrayDrive, type TrayInputs } from "./trayState";
import { popoverHeight } from "./sizing";
import { onRecycleRequest } from "./recycle";

const drive = (d: Partial<TrayDrive> = {}): TrayDrive => ({ matched: true, ...d });
const inputs = (i: Partial<TrayInputs> = {}): TrayInputs => ({ preview: null, needsResponse: 0, drives: [drive()], ...i });

describe("the status item's state", () => {
  it.each([
    ["a preview naming a state wins", inputs({ preview: "attention", drives: [] }), "attention"],
    ["a preview naming no state is ignored", inputs({ preview: "sparkly" }), "idle"],
    ["drives not read yet, nothing wanted", inputs({ drives: null }), "idle"],
    ["drives not read yet, needs wanted", inputs({ drives: null, needsResponse: 1 }), "needs"],
    ["no connected drive matches a record", inputs({ drives: [drive({ matched: false })] }), "offline"],
    ["no drives at all", inputs({ drives: [] }), "offline"],
    [
      "a matched drive with a mismatch from the hosted service",
      inputs({ drives: [drive({ latestVerification: "mismatch" })] }),
      "attention",
    ],
    [
      "this page's own verified scan overrides an older mismatch",
      inputs({ drives: [drive({ sessionVerification: "verified", latestVerification: "mismatch" })] }),
      "idle",
    ],
    [
      "an own scan that only indexed defers to the hosted status",
      inputs({ drives: [drive({ sessionVerification: "indexed", latestVerification: "mismatch" })] }),
      "attention",
    ],
    [
      "a mismatch on an unmatched drive does not count",
      inputs({ drives: [drive({ matched: false, latestVerification: "mismatch" })] }),
      "offline",
    ],
    ["attention beats needs", inputs({ needsResponse: 2, drives: [drive({ sessionVerification: "mismatch" })] }), "attention"],
    ["needs beats idle", inputs({ needsResponse: 1 }), "needs"],
  ])("%s", (_name, i, expected) => expect(computeTrayState(i)).toBe(expected));

  it.each([
    [
      "needs",
      [
        ["set_tray_icon", { key: "idle" }],
        ["set_tray_dot", { style: "needs" }],
      ],
    ],
    [
      "attention",
      [
        ["set_tray_icon", { key: "idle" }],
        ["set_tray_dot", { style: "wrong" }],
      ],
    ],
    [
      "offline",
      [
        ["set_tray_dot", { style: null }],
        ["set_tray_icon", { key: "offline" }],
      ],
    ],
  ] as const)("applies %s as icon and dot, each call best effort", async (state, expected) => {
    const calls: unknown[] = [];
    await applyTrayState(state, async (cmd, args) => {
      calls.push([cmd, args]);
      throw "no status item";
    });
    expect(calls).toEqual(expected);
  });
});

describe("the work animation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("steps every 110 ms, stands at a percentage, resumes on null and calls back when stopped", () => {
    const shown: string[] = [];
    const stopped = vi.fn();
    const a = new WorkAnimator(stopped, (k) => shown.push(k));
    a.setPct(50);
    expect(shown).toEqual([]);
    a.start();
    vi.advanceTimersByTime(330);
    expect(shown).toEqual(["work-0", "work-1", "work-2", "work-3"]);
    shown.length = 0;
    a.setPct(55);
    a.setPct(55);
    vi.advanceTimersByTime(1000);
    expect(shown).toEqual(["work-4"]);
    a.setPct(120);
    expect(shown.at(-1)).toBe("work-7");
    a.setPct(null);
    vi.advanceTimersByTime(110);
    expect(shown.at(-1)).toBe("work-0");
    a.stop();
    a.stop();
    expect(stopped).toHaveBeenCalledOnce();
    expect(a.running).toBe(false);
  });

  it("counts activities as busy by drive, and a copy without a drive clears all copies", () => {
    const b = new BusyTracker();
    b.feed("backupcopy://run", { active: true, driveId: "a" });
    b.feed("mhl://active", { active: true, driveId: "a" });
    b.feed("mhl://active", { active: false, driveId: "a" });
    expect(b.busy).toBe(true);
    b.feed("backupcopy://run", { active: true });
    expect(b.busy).toBe(false);
    b.feed("cloud://progress", { driveId: "c", done: 1, total: 3 });
    expect(b.busy).toBe(true);
    b.feed("cloud://progress", { driveId: "c", done: 3, total: 3 });
    expect(b.busy).toBe(false);
  });
});

describe("the popover's frame", () => {
  it.each([
    [900, 720],
    [100, 160],
    [400.2, 401],
  ])("a content height of %d sizes the popover to %d", (h, expected) => expect(popoverHeight(h)).toBe(expected));

  it("passes a rebuild request on only while no drive task holds the task channel", () => {
    const calls: unknown[] = [];
    const call = (async (cmd: string, args: unknown) => void calls.push([cmd, args])) as never;
    onRecycleRequest("hidden", call, () => "scan:d1");
    expect(calls).toEqual([]);
    onRecycleRequest("stalled", call, () => null);
    expect(calls).toEqual([["recycle_library", { reason: "stalled" }]]);
  });
});
