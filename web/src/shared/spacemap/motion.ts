// The space map's timing and easing: fade-ins and halo growth of a level's entrance, the pulse
// and flash rings, the orbit and twinkle of the specks with their idle frame rate, the zoom from
// one level into another (or the crossfade when it cannot zoom), the zoom onto the filtered
// types, the refit after a level settles, and the cache of measured text widths. Pure: times are
// passed in (milliseconds), nothing here reads a clock or draws.
import { hashPath } from "./types";
import type { Bounds } from "./layout";

export const BUBBLE_FADE_MS = 120;
export const HALO_GROW_MS = 1200;
export const RING_MS = 1400;
export const PULSE_GROW = 14;
export const FLASH_GROW = 18;
export const FOCUS_ZOOM_MS = 700;
export const CROSSFADE_MS = 260;
export const FILTER_ZOOM_MS = 650;
export const IDLE_FRAME_MS = 33;
/** Specks fade in, each at its own moment, within this share of the entrance run. */
export const SPECK_FADE_SHARE = 0.4;
/** How far outside the visible area (px) the settled bounds may reach before the view is refitted. */
export const REFIT_SLACK = 6;

export function clamp01(t: number): number {
  return t <= 0 ? 0 : t >= 1 ? 1 : t;
}
export function smoothstep(t: number): number {
  const x = clamp01(t);
  return x * x * (3 - 2 * x);
}
export function easeOutCubic(t: number): number {
  const x = 1 - clamp01(t);
  return 1 - x * x * x;
}
export function easeInOutCubic(t: number): number {
  const x = clamp01(t);
  return x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2;
}

/** A bubble's opacity `elapsed` ms after the entrance began: 0 to 1 over 120 ms. */
export function bubbleFade(elapsed: number): number {
  return clamp01(elapsed / BUBBLE_FADE_MS);
}

/** A halo's share of its radius `elapsed` ms after the entrance began: ease-out over 1,200 ms. */
export function haloGrowth(elapsed: number): number {
  return easeOutCubic(elapsed / HALO_GROW_MS);
}

/**
 * A white ring around a file ("pulse", growing 14 px) or a folder ("flash", growing 18 px) over
 * 1,400 ms from r + 4, fading out; null once it is over.
 */
export function ringAt(kind: "pulse" | "flash", r: number, elapsed: number): { radius: number; alpha: number } | null {
  if (elapsed < 0 || elapsed >= RING_MS) return null;
  const t = elapsed / RING_MS;
  return { radius: r + 4 + (kind === "pulse" ? PULSE_GROW : FLASH_GROW) * easeOutCubic(t), alpha: 1 - t };
}

/** Specks drawn orbiting a folded cluster of halo radius r. */
export function orbitingSpecks(r: number): number {
  return Math.round(300 * Math.sqrt(Math.max(1, r / 140)));
}

/** Whether the specks are drawn and the idle animation runs. */
export function specksLive(s: { focused: boolean; reducedMotion: boolean; searching: boolean; dimmed: boolean }): boolean {
  return s.focused && !s.reducedMotion && !s.searching && !s.dimmed;
}

/** Whether an idle frame is due: at most one per 33 ms. */
export function idleFrameDue(now: number, last: number): boolean {
  return now - last >= IDLE_FRAME_MS;
}

export interface SpeckPlace {
  x: number;
  y: number;
  alpha: number;
}

/** What stays the same about one speck's motion: drawn from its cluster path and index. */
export interface SpeckOrbit {
  angle: number;
  /** Distance from the halo's centre, as a share of its radius. */
  reach: number;
  speed: number;
  twinkleRate: number;
  twinklePhase: number;
  /** When it starts fading in, as a share of the entrance run. */
  start: number;
}

export function speckOrbit(path: string, i: number): SpeckOrbit {
  const key = path + "@" + i;
  return {
    angle: hashPath(key, 11) * Math.PI * 2,
    reach: 1.02 + 0.23 * hashPath(key, 12),
    speed: (0.00004 + 0.00008 * hashPath(key, 13)) * (hashPath(key, 14) < 0.5 ? -1 : 1),
    twinkleRate: 0.0015 + 0.002 * hashPath(key, 15),
    twinklePhase: hashPath(key, 16) * Math.PI * 2,
    start: hashPath(key, 17) * SPECK_FADE_SHARE,
  };
}

/**
 * A speck on its orbit at `now` ms (`entered` = ms since the level's entrance began, `run` the
 * entrance's length in ms), written into `out` when given (the frame loop reuses one).
 */
export function speckPlace(
  o: SpeckOrbit,
  cx: number,
  cy: number,
  r: number,
  weight: number,
  now: number,
  entered: number,
  run: number,
  out: SpeckPlace = { x: 0, y: 0, alpha: 0 },
): SpeckPlace {
  const angle = o.angle + o.speed * now;
  const dist = r * o.reach;
  const twinkle = 0.55 + 0.45 * Math.sin(now * o.twinkleRate + o.twinklePhase);
  const fade = clamp01((entered - o.start * run) / 200);
  out.x = cx + Math.cos(angle) * dist;
  out.y = cy + Math.sin(angle) * dist;
  out.alpha = fade * twinkle * (0.35 + 0.65 * clamp01(weight));
  return out;
}

/**
 * Speck i of a cluster at `now` ms: it circles the halo between 1.02 and 1.25 of its radius, each
 * speck at its own slow speed and direction, twinkles, and fades in at its own moment within the
 * first 40 % of the entrance. The same cluster path and index always move the same way.
 */
export function speckAt(
  path: string,
  i: number,
  cx: number,
  cy: number,
  r: number,
  weight: number,
  now: number,
  entered: number,
  run: number,
): SpeckPlace {
  return speckPlace(speckOrbit(path, i), cx, cy, r, weight, now, entered, run);
}

export interface View {
  x: number;
  y: number;
  k: number;
}

/** The view between two views at eased progress e (0..1): the scale geometrically, the offsets so that the layout point under the centre moves straight. */
export function viewBetween(a: View, b: View, e: number, w: number, h: number): View {
  const k = a.k * (b.k / a.k) ** e;
  const ca = { x: (w / 2 - a.x) / a.k, y: (h / 2 - a.y) / a.k };
  const cb = { x: (w / 2 - b.x) / b.k, y: (h / 2 - b.y) / b.k };
  const cx = ca.x + (cb.x - ca.x) * e;
  const cy = ca.y + (cb.y - ca.y) * e;
  return { x: w / 2 - cx * k, y: h / 2 - cy * k, k };
}

/** The view that shows a circle (a cluster's halo) filling the map area above the dock. */
export function viewOnCircle(c: { x: number; y: number; r: number }, w: number, h: number, dock: number): View {
  const side = Math.max(1, Math.min(w, h - dock));
  const k = side / Math.max(1, 2 * c.r);
  return { x: w / 2 - c.x * k, y: (h - dock) / 2 - c.y * k, k };
}

export type LevelChange =
  { kind: "zoom"; from: View; to: View; ms: number; direction: "in" | "out" } | { kind: "crossfade"; ms: number } | { kind: "none" };

/**
 * How a focus change is shown: zooming from the clicked cluster's halo into the new level (or out
 * of it into the parent's level) over 700 ms when that halo is known and has a size, else a
 * crossfade with a slight scale over 260 ms; with reduced motion nothing is animated.
 */
export function focusChange(opts: {
  reducedMotion: boolean;
  direction: "in" | "out";
  halo: { x: number; y: number; r: number } | null;
  current: View;
  target: View;
  w: number;
  h: number;
  dock: number;
}): LevelChange {
  if (opts.reducedMotion) return { kind: "none" };
  const { halo } = opts;
  if (!halo || !(halo.r > 0) || !Number.isFinite(halo.x) || !Number.isFinite(halo.y)) return { kind: "crossfade", ms: CROSSFADE_MS };
  if (opts.direction === "in") {
    // the new level starts shrunk into the clicked halo as it was on screen, and grows to its fit
    const { current: v, target: t } = opts;
    const hx = v.x + halo.x * v.k;
    const hy = v.y + halo.y * v.k;
    const hr = halo.r * v.k;
    const s = hr / (Math.max(1, Math.min(opts.w, opts.h - opts.dock)) / 2);
    const k = t.k * s;
    const cx = (opts.w / 2 - t.x) / t.k;
    const cy = ((opts.h - opts.dock) / 2 - t.y) / t.k;
    return { kind: "zoom", from: { x: hx - cx * k, y: hy - cy * k, k }, to: t, ms: FOCUS_ZOOM_MS, direction: "in" };
  }
  // out: the parent's level starts zoomed onto the halo of the folder that was left
  return { kind: "zoom", from: viewOnCircle(halo, opts.w, opts.h, opts.dock), to: opts.target, ms: FOCUS_ZOOM_MS, direction: "out" };
}

/** Opacity and scale of the new level during a crossfade at elapsed ms. */
export function crossfadeAt(elapsed: number): { alpha: number; scale: number } {
  const t = clamp01(elapsed / CROSSFADE_MS);
  return { alpha: smoothstep(t), scale: 0.96 + 0.04 * smoothstep(t) };
}

/** The view whose visible map area (above the dock) has the bounds fill 70 % of it. */
export function viewFilling(b: Bounds, w: number, h: number, dock: number, share = 0.7): View {
  const bw = Math.max(1, b.x1 - b.x0);
  const bh = Math.max(1, b.y1 - b.y0);
  const avail = Math.max(1, h - dock);
  const k = Math.min((w * share) / bw, (avail * share) / bh);
  return { x: w / 2 - ((b.x0 + b.x1) / 2) * k, y: avail / 2 - ((b.y0 + b.y1) / 2) * k, k };
}

/**
 * Whether a settled level must be refitted: its bounds, as the view shows them, leave the visible
 * area (above the dock) by more than 6 px, and the user has not framed the map.
 */
export function needsRefit(b: Bounds, v: View, w: number, h: number, dock: number, userFramed: boolean): boolean {
  if (userFramed) return false;
  const x0 = v.x + b.x0 * v.k;
  const x1 = v.x + b.x1 * v.k;
  const y0 = v.y + b.y0 * v.k;
  const y1 = v.y + b.y1 * v.k;
  return x0 < -REFIT_SLACK || y0 < -REFIT_SLACK || x1 > w + REFIT_SLACK || y1 > h - dock + REFIT_SLACK;
}

/** Text widths measured once per font and text. */
export class TextWidths {
  private readonly widths = new Map<string, number>();
  constructor(
    private readonly measure: (font: string, text: string) => number,
    private readonly max = 20_000,
  ) {}
  width(font: string, text: string): number {
    const key = font + "\u0000" + text;
    let w = this.widths.get(key);
    if (w === undefined) {
      w = this.measure(font, text);
      if (this.widths.size >= this.max) this.widths.clear();
      this.widths.set(key, w);
    }
    return w;
  }
  get size(): number {
    return this.widths.size;
  }
}

/** Whether a label box meets any box it must avoid (other labels, the zoom buttons, the dock). */
export function overlapsAny(box: Bounds, taken: readonly Bounds[]): boolean {
  for (const t of taken) if (box.x0 < t.x1 && box.x1 > t.x0 && box.y0 < t.y1 && box.y1 > t.y0) return true;
  return false;
}
