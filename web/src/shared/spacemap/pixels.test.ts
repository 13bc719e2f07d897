import { describe, expect, it } from "vitest";
import { PixelLayer, lightenRgb, rgbOf } from "./pixels";

const rgba = (p: PixelLayer, x: number, y: number) => {
  const v = p.data[y * p.width + x];
  return [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, v >>> 24];
};
/** The layer's total opacity: a shape's covered area in pixels. */
const area = (p: PixelLayer) => p.data.reduce((s, v) => s + (v >>> 24) / 255, 0);

describe("space map pixels", () => {
  it("reads colours and lightens them towards white", () => {
    expect(rgbOf("#38bdf8")).toBe(0x38bdf8);
    expect(lightenRgb(0x000000)).toBe(0x4d4d4d);
    expect(lightenRgb(0xffffff)).toBe(0xffffff);
  });

  it("stores pixels as ImageData's RGBA bytes", () => {
    const p = new PixelLayer(4, 4);
    p.square(1, 2, 1, 0x102030, 1);
    expect([...p.bytes.subarray((2 * 4 + 1) * 4, (2 * 4 + 2) * 4)]).toEqual([0x10, 0x20, 0x30, 255]);
  });

  it.each([
    [0.4, 0.05],
    [1, 0.05],
    [1.4, 0.05],
    [2, 0.04],
    [5.1, 0.02],
    [12, 0.01],
  ])("covers a disc of radius %s by its area (within %s)", (r, tolerance) => {
    const p = new PixelLayer(40, 40);
    p.disc(20.3, 19.7, r, 0xffffff, 1);
    expect(Math.abs(area(p) - Math.PI * r * r) / (Math.PI * r * r)).toBeLessThan(tolerance);
    // the centre is full, a pixel past the edge is untouched
    if (r >= 1) expect(rgba(p, 20, 19)[3]).toBe(255);
    expect(rgba(p, 20, Math.floor(19.7 + r + 1.5))[3]).toBe(0);
  });

  it("fills each pixel of a disc by the distance of its centre to the edge", () => {
    // against the rule pixel by pixel, for opaque and translucent discs, whole and cut by the edges
    for (const [cx, cy, r, a] of [
      [10.5, 10.5, 6, 1],
      [10.27, 9.81, 5.1, 1],
      [3.9, 17.2, 7.3, 0.6],
      [18.7, 1.1, 4.4, 1],
      [10, 10, 1.6, 0.3],
      [10.1, 9.6, 15, 1],
    ]) {
      const p = new PixelLayer(21, 19);
      p.disc(cx, cy, r, 0x336699, a);
      for (let y = 0; y < 19; y++) {
        for (let x = 0; x < 21; x++) {
          const cover = Math.max(0, Math.min(1, r + 0.5 - Math.hypot(x + 0.5 - cx, y + 0.5 - cy)));
          expect(Math.abs(rgba(p, x, y)[3] - cover * a * 255)).toBeLessThanOrEqual(1);
        }
      }
    }
  });

  it("covers squares by their share of each pixel, at the opacity asked", () => {
    const p = new PixelLayer(4, 4);
    p.square(0.5, 0.5, 1, 0xff0000, 1);
    for (const [x, y] of [
      [0, 0],
      [1, 0],
      [0, 1],
      [1, 1],
    ])
      expect(rgba(p, x, y)).toEqual([255, 0, 0, 64]);
    const q = new PixelLayer(4, 4);
    q.square(1, 1, 2, 0xff0000, 0.5);
    expect(area(q)).toBeCloseTo(2, 1);
  });

  it("lays shapes over one another as the canvas does (source-over)", () => {
    const p = new PixelLayer(2, 1);
    p.square(0, 0, 1, 0x0000ff, 0.5);
    p.square(0, 0, 1, 0xff0000, 0.5);
    // alpha 0.5 + 0.5 × 0.5; colour (red × 0.5 + blue × 0.25) ÷ 0.75 (within a step of rounding)
    const [r, g, b, a] = rgba(p, 0, 0);
    expect([Math.abs(r - 170), g, Math.abs(b - 85), Math.abs(a - 191)].every((d) => d <= 1)).toBe(true);
    // an opaque shape hides what is under it
    p.square(0, 0, 1, 0x00ff00, 1);
    expect(rgba(p, 0, 0)).toEqual([0, 255, 0, 255]);
  });

  it("leaves out what falls outside the layer, without wrapping onto the neighbouring row", () => {
    const p = new PixelLayer(10, 10);
    p.disc(-1, 5, 3, 0xffffff, 1);
    p.disc(11, 2, 3, 0xffffff, 1);
    p.square(-5, -5, 6, 0xffffff, 1);
    p.disc(5, 50, 3, 0xffffff, 1);
    p.disc(Number.NaN, 5, 3, 0xffffff, 1);
    // the left disc reaches columns 0 to 1 only, the right one columns 8 and 9 only
    for (let y = 0; y < 10; y++) for (let x = 3; x < 7; x++) expect(rgba(p, x, y)[3]).toBe(0);
    expect(rgba(p, 0, 5)[3]).toBe(255);
    expect(rgba(p, 9, 2)[3]).toBe(255);
    expect(rgba(p, 0, 0)[3]).toBe(255);
    expect(p.drawn()).toEqual({ x: 0, y: 0, w: 10, h: 9 });
  });

  it("clears what was drawn and tells which rectangle a canvas showing it must take", () => {
    const p = new PixelLayer(20, 20);
    expect(p.takeChanged()).toBeNull();
    p.disc(5, 5, 2, 0xffffff, 1);
    const first = p.takeChanged()!;
    expect(first).toEqual(p.drawn());
    // the next frame moves the disc: both places are put, so the old one is wiped on the canvas
    p.clear();
    expect(area(p)).toBe(0);
    p.disc(14, 12, 2, 0xffffff, 1);
    const moved = p.drawn()!;
    expect(p.takeChanged()).toEqual({ x: first.x, y: first.y, w: moved.x + moved.w - first.x, h: moved.y + moved.h - first.y });
    // nothing drawn now: the last place is still put once, to wipe it, then nothing
    p.clear();
    expect(p.drawn()).toBeNull();
    expect(p.takeChanged()).toEqual(moved);
    expect(p.takeChanged()).toBeNull();
  });
});
