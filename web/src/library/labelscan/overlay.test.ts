import { describe, expect, it } from "vitest";
import { bracketArm, easeOut, flightText, MotionField, MotionLevel, smoothCorners, videoToScreen } from "./overlay";

const sq = (x: number, y: number, s: number) => [
  { x, y },
  { x: x + s, y },
  { x: x + s, y: y + s },
  { x, y: y + s },
];

describe("the scanner's overlay", () => {
  it.each([
    // A 1920 x 1080 video covering a 960 x 720 box: scale 2/3, 240 video pixels cut off each side.
    ["the centre stays the centre", { x: 960, y: 540 }, false, { x: 480, y: 360 }],
    ["a corner of the visible part", { x: 240, y: 0 }, false, { x: 0, y: 0 }],
    ["mirrored", { x: 240, y: 0 }, true, { x: 960, y: 0 }],
  ])("maps video to screen: %s", (_t, p, mirrored, want) => {
    const got = videoToScreen(p, { width: 1920, height: 1080 }, { width: 960, height: 720 }, mirrored);
    expect(got.x).toBeCloseTo(want.x, 6);
    expect(got.y).toBeCloseTo(want.y, 6);
  });
  it("moves 35 % of the way each frame, and starts at the new corners", () => {
    expect(smoothCorners(null, sq(100, 100, 10))).toEqual(sq(100, 100, 10));
    expect(smoothCorners(sq(0, 0, 10), sq(100, 0, 10))[0]).toEqual({ x: 35, y: 0 });
  });
  it.each([
    [20, 10],
    [100, 22],
    [400, 48],
  ])("a side of %i px has arms of %i px", (side, arm) => {
    expect(bracketArm(sq(0, 0, side))).toBeCloseTo(arm, 6);
  });
  it.each([
    ["FOURTEEN CHARS", "FOURTEEN CHARS"],
    ["FIFTEEN CHARS!!", "FIFTEEN CHARS…"],
    ["Ünïcödé-Drïvé-Ⅻ-2", "Ünïcödé-Drïvé…"],
  ])("the flying label of %s", (label, want) => expect(flightText(label)).toBe(want));
  it("eases out", () => {
    expect([easeOut(0), easeOut(1), easeOut(2)]).toEqual([0, 1, 1]);
    expect(easeOut(0.5)).toBeGreaterThan(0.5);
  });
});

describe("motion", () => {
  const grey = (v: number, n = 144) => new Float32Array(n).fill(v);
  it("ignores changes under the noise floor, scales and caps the rest, rises fast and falls slowly", () => {
    const m = new MotionLevel();
    m.sample(grey(0.5));
    expect(m.sample(grey(0.507))).toBe(0);
    expect(m.sample(grey(0.545))).toBeCloseTo(0.6, 4);
    expect(m.sample(grey(0.9))).toBe(1);
    expect(m.step()).toBeCloseTo(0.5, 6);
    m.sample(grey(0.9));
    expect(m.step()).toBeCloseTo(0.5 - 0.5 * 0.12, 6);
  });
  it("the particle field stays dark until the picture is still, then lights where it changes", () => {
    const f = new MotionField(4, 1, 20000);
    expect([...f.sample(new Float32Array([0, 0, 0, 0]), 200)]).toEqual([0, 0, 0, 0]);
    expect([...f.sample(new Float32Array([0.5, 0, 0, 0]), 200)]).toEqual([0, 0, 0, 0]);
    expect(f.warm).toBe(false);
    f.sample(new Float32Array([0.5, 0, 0, 0]), 200);
    expect(f.warm).toBe(true);
    const lit = f.sample(new Float32Array([0.5, 0.8, 0, 0]), 200);
    expect(lit[0]).toBe(0);
    expect(lit[1]).toBeCloseTo(0.8, 6);
  });
});
