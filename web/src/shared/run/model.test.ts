import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { measureFor } from "./broadcast";
import { EtaTracker, formatEta } from "./eta";
import { compactCount, measureLabel } from "./labels";
import { RunModel, type RunEventIn } from "./model";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

const feedAll = (m: RunModel, events: RunEventIn[]) => events.map((e) => m.feed(e)).at(-1);

describe("the run model's percentage", () => {
  it("a deep run with phases hash, meta, save at half its bytes shows 42 %", () => {
    const m = new RunModel();
    const measure = feedAll(m, [
      { type: "start", driveId: "d", phases: ["hash", "meta", "save"], deep: true, prev: { files: 10, bytes: 2000 } },
      { type: "snapshot", phase: "walk", files: 10, bytes: 2000 },
      { type: "snapshot", phase: "hash", files: 5, bytes: 1000 },
    ]);
    expect(measure).toMatchObject({ driveId: "d", kind: "scan", phase: "verify", pct: 42, counts: "5 of 10 files" });
  });

  it("a late walk event after hashing began changes nothing", () => {
    const m = new RunModel();
    const before = feedAll(m, [
      { type: "start", driveId: "d", phases: ["walk", "hash", "save"], deep: true },
      { type: "snapshot", phase: "walk", files: 100, bytes: 1000 },
      { type: "snapshot", phase: "hash", files: 10, bytes: 500 },
    ]);
    const after = m.feed({ type: "snapshot", phase: "walk", files: 120, bytes: 9999 });
    expect(after).toEqual(before);
    expect(m.run()?.walk).toEqual({ files: 100, bytes: 1000 });
  });

  it("a capture whose totals stay the same never shows fewer done items", () => {
    const m = new RunModel();
    m.feed({ type: "start", driveId: "d", phases: ["walk", "capture"] });
    m.feed({ type: "thumb", done: 7, total: 10, weightDone: 70, weightTotal: 100 });
    const late = m.feed({ type: "thumb", done: 5, total: 10, weightDone: 50, weightTotal: 100 });
    expect(late).toMatchObject({ phase: "capture", done: 7, counts: "7 / 10" });
  });

  it("never falls within a phase even when the weighted totals grow", () => {
    const m = new RunModel();
    m.feed({ type: "start", driveId: "d", phases: ["capture"] });
    expect(m.feed({ type: "thumb", done: 5, total: 10, weightDone: 50, weightTotal: 100 })?.pct).toBe(50);
    expect(m.feed({ type: "thumb", done: 5, total: 20, weightDone: 50, weightTotal: 200 })?.pct).toBe(50);
    expect(m.feed({ type: "thumb", done: 16, total: 20, weightDone: 160, weightTotal: 200 })?.pct).toBe(80);
  });

  it("a slate-only capture reads as slates; a report follows its drive; cloud sync starts and ends runs", () => {
    const m = new RunModel();
    m.feed({ type: "start", driveId: "d", phases: ["capture"] });
    expect(m.feed({ type: "thumb", done: 1, total: 4, slateOnly: true })?.phase).toBe("slate");
    expect(m.feed({ type: "done", driveId: "other" })).not.toBeNull();
    expect(m.feed({ type: "done", driveId: "d" })).toBeNull();
    expect(m.feed({ type: "report-active", driveId: "r", active: true })).toMatchObject({ kind: "report", phase: "start" });
    expect(m.feed({ type: "report", driveId: "r", done: 2, total: 4 })).toMatchObject({ phase: "report", pct: 50 });
    expect(m.feed({ type: "report-active", driveId: "r", active: false })).toBeNull();
    expect(m.feed({ type: "cloud", driveId: "c", done: 1, total: 4 })).toMatchObject({ kind: "sync", phase: "sync", pct: 25 });
    expect(m.feed({ type: "cloud", driveId: "x", done: 0, total: 4 })).toMatchObject({ driveId: "c" });
    expect(m.feed({ type: "cloud", driveId: "c", done: 4, total: 4 })).toBeNull();
  });
});

describe("the run's start", () => {
  it("takes the deep flag from the task channel when the start event does not say", () => {
    const m = new RunModel({ taskChannelDeep: () => true });
    m.feed({ type: "start", driveId: "d", phases: ["walk", "hash"] });
    expect(m.feed({ type: "snapshot", phase: "walk", files: 3 })?.phase).toBe("verify");
    m.feed({ type: "start", driveId: "d", phases: ["walk"], deep: false });
    expect(m.feed({ type: "snapshot", phase: "walk", files: 3 })?.phase).toBe("index");
  });

  it("keeps a report run a report when its scan starts, and forgets an empty previous scan", () => {
    const m = new RunModel();
    m.feed({ type: "report-active", driveId: "d", active: true });
    m.feed({ type: "start", driveId: "d", prev: { files: 0, bytes: 0 } });
    expect(m.run()).toMatchObject({ kind: "report", prev: null });
    m.feed({ type: "start", driveId: "e" });
    expect(m.run()?.kind).toBe("scan");
  });
});

describe("the time left", () => {
  it("keeps counting down when a new estimate is close: 100 s, then 95 s ten seconds later, shows 90 s", () => {
    const eta = new EtaTracker();
    expect(eta.feed(0, 103)).toBeNull();
    vi.advanceTimersByTime(3000);
    expect(eta.feed(3, 103)).toBeCloseTo(100);
    vi.advanceTimersByTime(10_000);
    expect(eta.feed(13, 108)).toBeCloseTo(90);
  });

  it("takes a new estimate that differs by more than 20 %", () => {
    const eta = new EtaTracker();
    eta.feed(0, 103);
    vi.advanceTimersByTime(3000);
    eta.feed(3, 103);
    vi.advanceTimersByTime(10_000);
    expect(eta.feed(13, 213)).toBeCloseTo(200);
  });

  it("gives no estimate in the first 3 s or without progress", () => {
    const eta = new EtaTracker();
    eta.feed(0, 100);
    vi.advanceTimersByTime(2999);
    expect(eta.feed(50, 100)).toBeNull();
    const still = new EtaTracker();
    still.feed(5, 100);
    vi.advanceTimersByTime(5000);
    expect(still.feed(5, 100)).toBeNull();
  });

  it.each([
    [59, "under a minute"],
    [90, "2 min"],
    [3599, "1h"],
    [3600, "1h"],
    [3700, "1h 2m"],
  ])("%i s reads %s", (s, text) => expect(formatEta(s)).toBe(text));

  it("estimates a plain snapshot's walk against the previous scan's count, not a deep one's", () => {
    const plain = new RunModel();
    plain.feed({ type: "start", driveId: "d", phases: ["walk", "save"], prev: { files: 1000, bytes: 0 } });
    plain.feed({ type: "snapshot", phase: "walk", files: 0 });
    vi.advanceTimersByTime(5000);
    expect(plain.feed({ type: "snapshot", phase: "walk", files: 500 })?.etaSeconds).toBe(5);
    const deep = new RunModel();
    deep.feed({ type: "start", driveId: "d", phases: ["walk", "hash"], deep: true, prev: { files: 1000, bytes: 0 } });
    deep.feed({ type: "snapshot", phase: "walk", files: 0 });
    vi.advanceTimersByTime(5000);
    expect(deep.feed({ type: "snapshot", phase: "walk", files: 500 })?.etaSeconds).toBeNull();
  });
});

describe("the measure's words", () => {
  it.each([
    [{ phase: "verify", done: 5, total: 10, etaSeconds: 750 }, "Verifying… 13 min left"],
    [{ phase: "index", done: 1234, total: 0, etaSeconds: null }, "Indexing… 1.2k"],
    [{ phase: "capture", done: 12_345, total: 2_500_000, etaSeconds: null }, "Capturing… 12k/2.5m"],
    [{ phase: "save", done: 0, total: 0, etaSeconds: null }, "Saving…"],
    [{ phase: "start", done: 0, total: 0, etaSeconds: 30 }, "Starting… under a minute left"],
  ])("%o reads %s", (m, text) => expect(measureLabel(m)).toBe(text));

  it("compacts counts", () =>
    expect([999, 1000, 9999, 10_000, 999_499, 1_250_000].map(compactCount)).toEqual(["999", "1.0k", "10.0k", "10k", "999k", "1.3m"]));

  it("a library view of drive A sees no measure while drive B runs", () => {
    const m = new RunModel();
    const b = m.feed({ type: "start", driveId: "B" });
    expect(measureFor("A", b)).toBeNull();
    expect(measureFor("B", b)).toBe(b);
    expect(measureFor(undefined, b)).toBe(b);
  });
});
