// The map's drawing of halos, bubbles and specks from a plain description of what is shown (a
// `Scene`), onto any 2D context: the page's canvas, or a canvas a worker draws on while the
// entrance moves the bubbles. Both draw with these functions, so the two look the same.
import { CATEGORIES, CATEGORY_INFO, type Category } from "./types";
import type { Cluster } from "./layout";
import { type SpeckOrbit, bubbleFade, orbitingSpecks, smoothstep, speckOrbit, speckPlace } from "./motion";
import { PixelLayer, type PixelRect, type Rgb, lightenRgb, rgbOf } from "./pixels";
import { STEPS } from "./sim";

export type Canvas2D = HTMLCanvasElement | OffscreenCanvas;
export type Context2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

/** The halos' glow is painted at one pixel per 4 × 4 of the map's. */
export const GLOW_SCALE = 4;
/** The entrance's length: its steps shown at 60 per second. */
export const ENTRANCE_MS = (STEPS / 60) * 1000;

export interface SceneView {
  x: number;
  y: number;
  k: number;
}

export interface SceneCluster {
  path: string;
  /** The settled halo. */
  x: number;
  y: number;
  r: number;
  /** The glow's colour (the dominant type's). */
  glow: string;
  /** The dust's and specks' colour. */
  rgb: Rgb;
  /** Outside the search's matches. */
  dimmed: boolean;
  /** Hovered (a loose cluster never is). */
  hovered: boolean;
  dust: readonly { x: number; y: number; alpha: number }[];
  /** The weights of the specks that orbit it (none without a folded part). */
  specks: readonly number[];
}

export interface Scene {
  clusters: SceneCluster[];
  /** Per bubble, in the level's order: settled place, radius, type (index into CATEGORIES), dimmed (1). */
  x: Float64Array;
  y: Float64Array;
  r: Float64Array;
  type: Uint8Array;
  dim: Uint8Array;
  /** The hovered bubble, or -1. */
  hovered: number;
}

export const CATEGORY_RGB = Object.fromEntries(CATEGORIES.map((c) => [c, rgbOf(CATEGORY_INFO[c].color)])) as Record<Category, Rgb>;

/** The scene of a level's clusters and bubbles, as the filter, the search's matches and the hover leave them. */
export function sceneOf(opts: {
  clusters: readonly Cluster[];
  halo: (c: Cluster) => { x: number; y: number; r: number };
  dust: (c: Cluster) => readonly { x: number; y: number; alpha: number }[];
  filter: ReadonlySet<Category> | null;
  matches: ReadonlySet<string> | null;
  hover: string | null;
}): Scene {
  const { clusters, filter, matches, hover } = opts;
  const bubbles = clusters.flatMap((c) => c.bubbles);
  let dimmed: Set<string> | null = null;
  if (matches) {
    const has = new Set(bubbles.filter((b) => matches.has(b.path)).map((b) => b.cluster));
    dimmed = new Set(clusters.filter((c) => !has.has(c.path)).map((c) => c.path));
  }
  const n = bubbles.length;
  const s: Scene = {
    clusters: clusters.map((c) => {
      const h = opts.halo(c);
      const count = c.folded && c.specks.length > 0 ? Math.min(orbitingSpecks(h.r), c.specks.length) : 0;
      return {
        path: c.path,
        x: h.x,
        y: h.y,
        r: h.r,
        glow: CATEGORY_INFO[c.dominant].color,
        rgb: CATEGORY_RGB[c.loose ? "other" : c.dominant],
        dimmed: dimmed?.has(c.path) ?? false,
        hovered: hover === c.path && !c.loose,
        dust: opts.dust(c),
        specks: c.specks.slice(0, count).map((sp) => sp.weight),
      };
    }),
    x: new Float64Array(n),
    y: new Float64Array(n),
    r: new Float64Array(n),
    type: new Uint8Array(n),
    dim: new Uint8Array(n),
    hovered: -1,
  };
  bubbles.forEach((b, i) => {
    s.x[i] = b.x;
    s.y[i] = b.y;
    s.r[i] = b.r;
    s.type[i] = CATEGORIES.indexOf(b.category);
    s.dim[i] = (filter && !filter.has(b.category)) || (matches && !matches.has(b.path)) ? 1 : 0;
    if (hover === b.path) s.hovered = i;
  });
  return s;
}

/** A layer's context, the layer sized to `pw` × `ph` and cleared. */
export function layerContext(layer: Canvas2D, pw: number, ph: number): Context2D {
  if (layer.width !== pw || layer.height !== ph) {
    layer.width = pw;
    layer.height = ph;
  }
  const ctx = layer.getContext("2d") as Context2D;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, pw, ph);
  return ctx;
}

/** A pixel layer with the canvas it is put onto. */
export interface Pixels {
  layer: PixelLayer;
  canvas: Canvas2D;
  image: ImageData;
}

export function makePixels(pw: number, ph: number, canvas: (w: number, h: number) => Canvas2D): Pixels {
  const layer = new PixelLayer(Math.max(1, pw), Math.max(1, ph));
  return { layer, canvas: canvas(layer.width, layer.height), image: new ImageData(layer.bytes, layer.width, layer.height) };
}

/** Brings the pixels' canvas up to date and draws what the pixels hold onto `ctx` as it is set. */
export function showPixels(ctx: Context2D, pix: Pixels) {
  const changed = pix.layer.takeChanged();
  if (changed) (pix.canvas.getContext("2d") as Context2D).putImageData(pix.image, 0, 0, changed.x, changed.y, changed.w, changed.h);
  const d = pix.layer.drawn();
  if (d) ctx.drawImage(pix.canvas, d.x, d.y, d.w, d.h, d.x, d.y, d.w, d.h);
}

export function hexAlpha(hex: string, a: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${Math.max(0, Math.min(1, a))})`;
}
export function lighten(hex: string): string {
  const n = lightenRgb(rgbOf(hex));
  return `rgb(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255})`;
}

/** Draws a soft glow around a large bubble, one 64 px sprite per colour, on canvases made by `canvas`. */
export function glowSprites(canvas: (w: number, h: number) => Canvas2D): (color: string) => Canvas2D {
  const sprites = new Map<string, Canvas2D>();
  return (color) => {
    let sprite = sprites.get(color);
    if (!sprite) {
      sprite = canvas(64, 64);
      const g = sprite.getContext("2d") as Context2D;
      const grad = g.createRadialGradient(32, 32, 0, 32, 32, 32);
      grad.addColorStop(0, hexAlpha(color, 0.35));
      grad.addColorStop(0.55, hexAlpha(color, 0.12));
      grad.addColorStop(1, hexAlpha(color, 0));
      g.fillStyle = grad;
      g.fillRect(0, 0, 64, 64);
      sprites.set(color, sprite);
    }
    return sprite;
  };
}

/** The halos' glow at `grow` of their radius onto `ctx` (a layer at a quarter of the map's pixels, cleared). */
export function paintGlow(ctx: Context2D, s: Scene, v: SceneView, dpr: number, grow: number) {
  const q = dpr / GLOW_SCALE;
  ctx.setTransform(q * v.k, 0, 0, q * v.k, q * v.x, q * v.y);
  for (const c of s.clusters) {
    const r = c.r * grow;
    if (r <= 0) continue;
    const z = Math.min(1, Math.max(0, (r * v.k - 12) / 110));
    const gr = r * (1.8 + (1 - z) * 1.2);
    const peak = 0.075 + 0.14 * z;
    ctx.globalAlpha = c.dimmed ? 0.3 : 1;
    const g = ctx.createRadialGradient(c.x, c.y, 0, c.x, c.y, gr);
    for (let t = 0; t <= 1; t += 0.25) g.addColorStop(t, hexAlpha(c.glow, peak * (1 - t * t) ** 2));
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.arc(c.x, c.y, gr, 0, Math.PI * 2);
    ctx.fill();
    if (c.hovered) {
      // the hovered cluster's faint blue inner glow
      const inner = ctx.createRadialGradient(c.x, c.y, 0, c.x, c.y, r);
      inner.addColorStop(0, "rgba(56,189,248,0.16)");
      inner.addColorStop(1, "rgba(56,189,248,0)");
      ctx.fillStyle = inner;
      ctx.beginPath();
      ctx.arc(c.x, c.y, r, 0, Math.PI * 2);
      ctx.fill();
    }
  }
  ctx.globalAlpha = 1;
}

/** The dust rings of the grown halos into `pix` (cleared first); answers the rectangle they cover. */
export function paintDust(pix: PixelLayer, s: Scene, v: SceneView, dpr: number): PixelRect | null {
  const k = dpr * v.k;
  pix.clear();
  for (const c of s.clusters) {
    const base = c.dimmed ? 0.3 : 1;
    for (const d of c.dust) pix.square(dpr * v.x + (d.x - 0.6) * k, dpr * v.y + (d.y - 0.6) * k, 1.2 * k, c.rgb, base * d.alpha * 0.6);
  }
  return pix.drawn();
}

/** The halos onto `ctx` as it is set: the glow brought up to the map's pixels (smoothed once they have grown), then the dust at `grow`. */
export function drawHalos(ctx: Context2D, glow: Canvas2D, dust: Canvas2D | null, dustAt: PixelRect | null, grow: number) {
  // while the halos grow the glow is enlarged without smoothing, which costs a quarter as
  // much: it changes by less than a level of opacity from one block of pixels to the next
  if (grow < 1) ctx.imageSmoothingEnabled = false;
  ctx.drawImage(glow, 0, 0, glow.width * GLOW_SCALE, glow.height * GLOW_SCALE);
  ctx.imageSmoothingEnabled = true;
  if (!dust || !dustAt || grow <= 0) return;
  const base = ctx.globalAlpha;
  ctx.globalAlpha = base * Math.min(1, grow);
  ctx.drawImage(dust, dustAt.x, dustAt.y, dustAt.w, dustAt.h, dustAt.x, dustAt.y, dustAt.w, dustAt.h);
  ctx.globalAlpha = base;
}

/**
 * The bubbles, at their places or at the entrance's (`pos`), `since` ms into the entrance. Those
 * over 12 px on screen, with their glow, onto `ctx` (set to the view) at `opacity`; the smaller
 * ones into `pix` at the canvas's pixels (`dpr`), which its canvas shows at `opacity` over them.
 */
export function paintBubbles(
  ctx: Context2D,
  pix: PixelLayer,
  s: Scene,
  v: SceneView,
  dpr: number,
  since: number,
  pos: Float64Array | null,
  opacity: number,
  sprite: (color: string) => Canvas2D,
) {
  const k = dpr * v.k;
  const appear = bubbleFade(since);
  const n = s.r.length;
  for (let i = 0; i < n; i++) {
    const x = pos ? pos[2 * i] : s.x[i];
    const y = pos ? pos[2 * i + 1] : s.y[i];
    const dim = s.dim[i] === 1;
    const hovered = s.hovered === i;
    const r = hovered ? s.r[i] * 1.18 : s.r[i];
    const alpha = (dim ? 0.16 : 1) * appear;
    const category = CATEGORIES[s.type[i]];
    if (r * v.k <= 12) {
      const rgb = CATEGORY_RGB[category];
      pix.disc(dpr * v.x + x * k, dpr * v.y + y * k, r * k, hovered ? lightenRgb(rgb) : rgb, alpha);
      continue;
    }
    const color = CATEGORY_INFO[category].color;
    ctx.globalAlpha = alpha * opacity;
    if (!dim) ctx.drawImage(sprite(color), x - r * 1.7, y - r * 1.7, r * 3.4, r * 3.4);
    ctx.fillStyle = hovered ? lighten(color) : color;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

// the specks' orbits, drawn once per cluster path
const orbitCache = new Map<string, SpeckOrbit[]>();
function orbitsOf(path: string, n: number): SpeckOrbit[] {
  let o = orbitCache.get(path);
  if (!o) {
    if (orbitCache.size > 2000) orbitCache.clear();
    orbitCache.set(path, (o = []));
  }
  for (let i = o.length; i < n; i++) o.push(speckOrbit(path, i));
  return o;
}

/** The specks orbiting the folded clusters at `now` ms, `entered` ms into the entrance, into `pix`. */
export function paintSpecks(pix: PixelLayer, s: Scene, v: SceneView, dpr: number, now: number, entered: number) {
  const k = dpr * v.k;
  const speck = { x: 0, y: 0, alpha: 0 };
  for (const c of s.clusters) {
    const n = c.specks.length;
    if (n === 0) continue;
    const orbits = orbitsOf(c.path, n);
    for (let i = 0; i < n; i++) {
      const sp = speckPlace(orbits[i], c.x, c.y, c.r, c.specks[i], now, entered, ENTRANCE_MS, speck);
      if (sp.alpha <= 0) continue;
      const size = (0.8 + 0.8 * c.specks[i]) / Math.max(0.6, v.k);
      pix.square(dpr * v.x + (sp.x - size / 2) * k, dpr * v.y + (sp.y - size / 2) * k, size * k, c.rgb, sp.alpha);
    }
  }
}

/**
 * The entrance's progress: the step shown after `shown`, moved on by the time since the last
 * drawn frame (at most 50 ms of it, at 60 steps a second, at least one step).
 */
export function nextShown(shown: number, elapsed: number): number {
  return Math.min(STEPS - 1, shown + Math.max(1, Math.round((Math.min(50, elapsed) / 1000) * 60)));
}

/** The bubbles' places at step `k` of the entrance (`xy`): past 75 % of it they blend into their settled places. */
export function entrancePlaces(xy: Float64Array, k: number, fx: Float64Array, fy: Float64Array): Float64Array {
  const p = k / STEPS;
  const blend = p < 0.75 ? 0 : smoothstep((p - 0.75) / 0.25);
  const out = new Float64Array(xy.length);
  const n = fx.length;
  for (let i = 0; i < n; i++) {
    out[2 * i] = xy[2 * i] + (fx[i] - xy[2 * i]) * blend;
    out[2 * i + 1] = xy[2 * i + 1] + (fy[i] - xy[2 * i + 1]) * blend;
  }
  return out;
}
