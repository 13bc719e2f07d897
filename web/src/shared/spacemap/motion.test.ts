import { describe, expect, it } from "vitest";
import {
  TextWidths,
  bubbleFade,
  crossfadeAt,
  easeInOutCubic,
  easeOutCubic,
  focusChange,
  haloGrowth,
  idleFrameDue,
  needsRefit,
  orbitingSpecks,
  overlapsAny,
  ringAt,
  speckAt,
  specksLive,
  viewBetween,
  viewFilling,
} from "./motion";

describe("space map timing", () => {
  it.each([
    ["bubble fade at 0 ms", bubbleFade(0), 0],
    ["bubble fade at 60 ms", bubbleFade(60), 0.5],
    ["bubble fade at 120 ms", bubbleFade(120), 1],
    ["bubble fade later", bubbleFade(5000), 1],
    ["halo at 0 ms", haloGrowth(0), 0],
    ["halo at 600 ms (ease-out)", haloGrowth(600), 0.875],
    ["halo at 1,200 ms", haloGrowth(1200), 1],
    ["ease-out cubic midway", easeOutCubic(0.5), 0.875],
    ["ease-in-out cubic midway", easeInOutCubic(0.5), 0.5],
    ["ease-in-out cubic at a quarter", easeInOutCubic(0.25), 0.0625],
    ["crossfade starts faint", crossfadeAt(0).alpha, 0],
    ["crossfade ends at 260 ms", crossfadeAt(260).alpha, 1],
    ["crossfade scale at the end", crossfadeAt(260).scale, 1],
  ])("%s", (_name, got, want) => expect(got).toBeCloseTo(want, 6));

  it.each([
    ["pulse", 0, 14],
    ["flash", 0, 18],
  ] as const)("a %s ring starts at r + 4 and grows by its own length over 1,400 ms, fading", (kind, _z, grow) => {
    expect(ringAt(kind, 10, 0)).toEqual({ radius: 14, alpha: 1 });
    const late = ringAt(kind, 10, 1399)!;
    expect(late.radius).toBeCloseTo(14 + grow, 1);
    expect(late.alpha).toBeLessThan(0.01);
    expect(ringAt(kind, 10, 1400)).toBeNull();
    expect(ringAt(kind, 10, -1)).toBeNull();
  });

  it.each([
    [0, 300],
    [140, 300],
    [560, 600],
    [1260, 900],
  ])("a halo of %i orbits %i specks", (r, n) => expect(orbitingSpecks(r)).toBe(n));

  it.each([
    [{ focused: true, reducedMotion: false, searching: false, dimmed: false }, true],
    [{ focused: false, reducedMotion: false, searching: false, dimmed: false }, false],
    [{ focused: true, reducedMotion: true, searching: false, dimmed: false }, false],
    [{ focused: true, reducedMotion: false, searching: true, dimmed: false }, false],
    [{ focused: true, reducedMotion: false, searching: false, dimmed: true }, false],
  ])("specks live when %o: %s", (s, want) => expect(specksLive(s)).toBe(want));

  it("idle frames come at most every 33 ms", () => {
    expect(idleFrameDue(132, 100)).toBe(false);
    expect(idleFrameDue(133, 100)).toBe(true);
  });

  it("specks move the same way for the same path, and all have faded in past 40 % of the entrance", () => {
    const a = speckAt("Home/A", 3, 0, 0, 100, 1, 5000, 10_000, 3333);
    expect(speckAt("Home/A", 3, 0, 0, 100, 1, 5000, 10_000, 3333)).toEqual(a);
    const dist = Math.hypot(a.x, a.y);
    expect(dist).toBeGreaterThanOrEqual(102);
    expect(dist).toBeLessThanOrEqual(125);
    const run = 3333;
    const starts = Array.from({ length: 50 }, (_, i) => speckAt("Home/B", i, 0, 0, 80, 1, 1000, 0.4 * run + 200, run).alpha);
    expect(starts.every((x) => x > 0)).toBe(true);
    const first = Array.from({ length: 50 }, (_, i) => speckAt("Home/B", i, 0, 0, 80, 1, 1000, 0, run).alpha);
    expect(first.filter((x) => x === 0).length).toBeGreaterThan(40);
  });
});

describe("space map framing", () => {
  const box = { x0: 100, y0: 100, x1: 500, y1: 300 };
  const id = { x: 0, y: 0, k: 1 };
  it.each([
    ["inside", box, id, false, false],
    ["7 px past the left edge", { ...box, x0: -7 }, id, false, true],
    ["6 px past the left edge", { ...box, x0: -6 }, id, false, false],
    ["into the dock", { ...box, y1: 800 - 64 + 7 }, id, false, true],
    ["past the right edge but framed by the user", { ...box, x1: 1300 }, id, true, false],
    ["pushed out by the view's offset", box, { x: -200, y: 0, k: 1 }, false, true],
  ])("refit when the settled level is %s: %s", (_n, b, v, framed, want) => expect(needsRefit(b, v, 1200, 800, 64, framed)).toBe(want));

  it("the filter's zoom has the chosen clusters fill 70 % of the map above the dock", () => {
    const v = viewFilling({ x0: 0, y0: 0, x1: 100, y1: 50 }, 1000, 564, 64);
    expect(v.k).toBeCloseTo(7, 6); // min(700 / 100, 350 / 50)
    expect(v.x + 50 * v.k).toBeCloseTo(500, 6);
    expect(v.y + 25 * v.k).toBeCloseTo(250, 6);
  });

  it("a zoom between views starts and ends on them", () => {
    const a = { x: 10, y: 20, k: 0.5 };
    const b = { x: -300, y: -100, k: 3 };
    expect(viewBetween(a, b, 0, 800, 600)).toEqual(expect.objectContaining({ k: 0.5 }));
    const end = viewBetween(a, b, 1, 800, 600);
    expect(end.x).toBeCloseTo(b.x, 6);
    expect(end.y).toBeCloseTo(b.y, 6);
    expect(end.k).toBeCloseTo(b.k, 6);
  });

  it("a focus change zooms from the clicked halo, crossfades without one, and is immediate with reduced motion", () => {
    const base = { direction: "in" as const, current: { x: 0, y: 0, k: 1 }, target: { x: 100, y: 50, k: 0.8 }, w: 1000, h: 664, dock: 64 };
    expect(focusChange({ ...base, reducedMotion: true, halo: { x: 1, y: 1, r: 5 } })).toEqual({ kind: "none" });
    expect(focusChange({ ...base, reducedMotion: false, halo: null })).toEqual({ kind: "crossfade", ms: 260 });
    const z = focusChange({ ...base, reducedMotion: false, halo: { x: 300, y: 200, r: 30 } });
    if (z.kind !== "zoom") throw new Error("expected a zoom");
    expect(z.ms).toBe(700);
    expect(z.to).toEqual(base.target);
    // the centre of the new level's fit starts on the halo's centre, shrunk to its size
    const cx = (500 - base.target.x) / base.target.k;
    const cy = (300 - base.target.y) / base.target.k;
    expect(z.from.x + cx * z.from.k).toBeCloseTo(300, 6);
    expect(z.from.y + cy * z.from.k).toBeCloseTo(200, 6);
    expect(z.from.k / base.target.k).toBeCloseTo(30 / 300, 6);
  });
});

describe("labels", () => {
  it("measures each text once per font", () => {
    const asked: string[] = [];
    const w = new TextWidths((font, text) => (asked.push(font + "|" + text), text.length * 6));
    expect(w.width("11px a", "Video")).toBe(30);
    expect(w.width("11px a", "Video")).toBe(30);
    expect(w.width("12px a", "Video")).toBe(30);
    expect(asked).toEqual(["11px a|Video", "12px a|Video"]);
  });
  it("a label box avoids the boxes taken, touching edges allowed", () => {
    const zoom = { x0: 900, y0: 10, x1: 940, y1: 110 };
    expect(overlapsAny({ x0: 880, y0: 50, x1: 910, y1: 68 }, [zoom])).toBe(true);
    expect(overlapsAny({ x0: 860, y0: 50, x1: 900, y1: 68 }, [zoom])).toBe(false);
  });
});
