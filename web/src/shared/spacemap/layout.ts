// The layout of one level of the space map (one focus folder, one grouping): clusters with their
// bubble budget, bubble radii, specks, halo sizes, anchors on a spiral and bubble places, the
// dust ring and the hero labels. Pure: the same index and focus always give the same level.
import { packEnclose, packSiblings } from "d3-hierarchy";
import { CATEGORIES, CATEGORY_INFO, type Category, hashPath, isSystemName } from "./types";
import { type MapFile, type MapIndex, largestByCategorySteps, runSteps } from "./mapIndex";

export const LAYOUT_W = 1200;
export const LAYOUT_H = 800;
export const BUBBLE_BUDGET = 3000;
export const R_MIN = 2;
export const R_MAX = 42;
export const SPECK_R = 5;
export const PAD = 1.6;
export const MAX_SPECKS = 2000;

export type Grouping = "folder" | "type";

export interface Bubble {
  path: string;
  name: string;
  folder: string;
  size: number;
  category: Category;
  r: number;
  cluster: string;
  x: number;
  y: number;
}

export interface Speck {
  weight: number;
  file?: MapFile;
}

export interface Cluster {
  path: string;
  name: string;
  bytes: number;
  count: number;
  x: number;
  y: number;
  halo: number;
  /** The halo with the room of the folded part's dust ring. */
  space: number;
  /** The dust ring's outer factor (1 without a folded part). */
  f: number;
  bubbles: Bubble[];
  folded: { count: number; bytes: number } | null;
  specks: Speck[];
  dominant: Category;
  system: boolean;
  loose: boolean;
}

export interface Level {
  focus: string;
  grouping: Grouping;
  clusters: Cluster[];
  bytes: number;
  count: number;
  truncated: boolean;
}

interface Group {
  path: string;
  name: string;
  bytes: number;
  count: number;
  files: MapFile[];
  system: boolean;
  loose: boolean;
  byCategory?: Record<Category, number>;
}

/**
 * Bubbles per cluster: shares of the budget by bytes (equal shares when all bytes are 0), each
 * at least 1 and at most min(file count, files available); an overshoot is taken back from the
 * largest shares, and what is left is handed out one per cluster per round in descending bytes.
 */
export function bubbleBudget(groups: { bytes: number; count: number; available: number }[], total = BUBBLE_BUDGET): number[] {
  const n = groups.length;
  if (n === 0) return [];
  const all = groups.reduce((s, g) => s + g.bytes, 0);
  const cap = (i: number) => Math.min(groups[i].count, groups[i].available);
  const out = groups.map((g, i) => {
    const share = all > 0 ? Math.floor((total * g.bytes) / all) : Math.floor(total / n);
    return Math.min(Math.max(share, 1), cap(i));
  });
  let sum = out.reduce((s, v) => s + v, 0);
  while (sum > total) {
    let big = 0;
    for (let i = 1; i < n; i++) if (out[i] > out[big]) big = i;
    if (out[big] <= 1) break;
    out[big]--;
    sum--;
  }
  const order = groups.map((_, i) => i).sort((a, b) => groups[b].bytes - groups[a].bytes);
  while (sum < total) {
    let gave = false;
    for (const i of order) {
      if (sum >= total) break;
      if (out[i] < cap(i)) {
        out[i]++;
        sum++;
        gave = true;
      }
    }
    if (!gave) break;
  }
  return out;
}

export function bubbleRadius(size: number, largest: number): number {
  if (!(size > 0) || !(largest > 0)) return R_MIN;
  return R_MIN + (R_MAX - R_MIN) * Math.sqrt(size / largest);
}

/** The weight (0..1) of a speck of `size` bytes when the largest drawn file has `largest`. */
export function speckWeight(size: number, largest: number): number {
  const g = largest * ((SPECK_R - R_MIN) / (R_MAX - R_MIN)) ** 2;
  if (!(g > 0)) return 0.5;
  return Math.min(1, Math.sqrt(Math.max(0, size) / g));
}

/** The dust ring's outer factor for a folded part of `count` files beside `bubbles` bubbles. */
export function foldFactor(count: number, bubbles: number): number {
  return 1 + 0.2 * Math.sqrt(count / (count + Math.max(1, bubbles)));
}

/** The room a cluster takes: its halo, grown by its dust ring when it has a folded part. */
export function foldedSpace(halo: number, folded: { count: number } | null, bubbles: number): number {
  if (!folded || folded.count <= 0) return halo;
  const f = foldFactor(folded.count, bubbles);
  return halo + (1.35 + (0.35 * (f - 1)) / 0.2 + 0.12 - 1) * Math.min(halo, 140);
}

export function dustGrains(count: number): number {
  return Math.min(400, Math.max(12, Math.round(5 * Math.sqrt(count))));
}

/** Packs circles as tangent siblings and spreads the packing outward; answers the offsets and the enclosing radius. */
export function packSpread(radii: number[]): { x: number[]; y: number[]; r: number } {
  const circles = radii.map((r) => ({ r: r + PAD, x: 0, y: 0 }));
  if (circles.length === 0) return { x: [], y: [], r: 0 };
  packSiblings(circles);
  const n = circles.length;
  let far = 0;
  for (const c of circles) far = Math.max(far, Math.hypot(c.x, c.y));
  if (far > 0) {
    const k = 0.45 * Math.min(1, n / 400);
    for (const c of circles) {
      const d = Math.hypot(c.x, c.y);
      const s = 1 + k * (d / far) ** 4;
      c.x *= s;
      c.y *= s;
    }
  }
  const enc = packEnclose(circles);
  const cx = enc?.x ?? 0;
  const cy = enc?.y ?? 0;
  return { x: circles.map((c) => c.x - cx), y: circles.map((c) => c.y - cy), r: enc?.r ?? 0 };
}

function* groupsOf(index: MapIndex, focus: string, grouping: Grouping): Generator<void, Group[]> {
  const folder = index.folders.get(focus);
  if (!folder) return [];
  const out: Group[] = [];
  if (grouping === "type") {
    const largest = yield* largestByCategorySteps(index, focus, BUBBLE_BUDGET);
    for (const c of CATEGORIES) {
      const t = folder.byCategory[c];
      if (t.count <= 0) continue;
      out.push({
        path: focus + "//type/" + c,
        name: CATEGORY_INFO[c].label,
        bytes: t.bytes,
        count: t.count,
        files: largest.get(c) ?? [],
        system: false,
        loose: false,
        byCategory: { [c]: t.bytes } as Record<Category, number>,
      });
    }
    return out;
  }
  for (const childPath of folder.children) {
    const child = index.folders.get(childPath)!;
    if (child.count <= 0) continue;
    out.push({
      path: child.path,
      name: child.name,
      bytes: child.bytes,
      count: child.count,
      files: child.sample,
      system: isSystemName(child.name),
      loose: false,
    });
  }
  if (folder.files.length > 0 || folder.folded) {
    const bytes = folder.files.reduce((s, f) => s + f.size, 0) + (folder.folded?.bytes ?? 0);
    const count = folder.files.length + (folder.folded?.count ?? 0);
    out.push({ path: "", name: "", bytes, count, files: folder.files, system: false, loose: true });
  }
  return out;
}

function dominantOf(g: Group, index: MapIndex): Category {
  const totals: Record<string, number> = {};
  if (g.byCategory) Object.assign(totals, g.byCategory);
  else if (!g.loose) for (const c of CATEGORIES) totals[c] = index.folders.get(g.path)?.byCategory[c].bytes ?? 0;
  else for (const f of g.files) totals[f.category] = (totals[f.category] ?? 0) + f.size;
  let best: Category = "other";
  let bestBytes = -1;
  for (const c of CATEGORIES) {
    const b = totals[c] ?? 0;
    if (b > bestBytes) {
      best = c;
      bestBytes = b;
    }
  }
  return best;
}

/** Places clusters (largest bytes first) on a spiral from the centre, each clear of the placed ones. */
export function placeAnchors(items: { space: number; bytes: number }[], w = LAYOUT_W, h = LAYOUT_H): { x: number; y: number }[] {
  return runSteps(placeAnchorsSteps(items, w, h));
}

/** Distance checks between two yields of the anchor placing. */
const STEP_CHECKS = 200_000;

/** `placeAnchors` as a resumable step: yields every 200,000 distance checks. */
export function* placeAnchorsSteps(
  items: { space: number; bytes: number }[],
  w = LAYOUT_W,
  h = LAYOUT_H,
): Generator<void, { x: number; y: number }[]> {
  let checks = 0;
  const order = items.map((_, i) => i).sort((a, b) => items[b].bytes - items[a].bytes);
  const placed: { x: number; y: number; r: number }[] = [];
  const out: { x: number; y: number }[] = new Array(items.length);
  const stretch = w > h ? w / h : 1;
  // how far from the centre the placed clusters reach: past it plus a cluster's own room every
  // place on the spiral is clear, however large the clusters are beside the layout's area
  let reach = 0;
  for (const i of order) {
    const r = items[i].space;
    const limit = reach + r + 52 + 1;
    // the cluster that blocked the last place tried is asked first: same places, fewer checks
    let blocker = -1;
    const blocks = (k: number, x: number, y: number) => {
      const p = placed[k];
      const need = p.r + r + 52;
      const dx = p.x - x;
      const dy = p.y - y;
      return dx * dx + dy * dy < need * need;
    };
    for (let t = 0; ; t += 0.35) {
      const d = 6 * t;
      const x = w / 2 + Math.cos(t) * d * stretch;
      const y = h / 2 + Math.sin(t) * d;
      let clear = !(blocker >= 0 && blocks(blocker, x, y));
      if (clear) {
        let k = 0;
        for (; k < placed.length; k++)
          if (blocks(k, x, y)) {
            blocker = k;
            clear = false;
            break;
          }
        checks += k + 1;
      } else checks++;
      if (checks >= STEP_CHECKS) {
        checks = 0;
        yield;
      }
      if (clear || d > limit) {
        placed.push({ x, y, r });
        reach = Math.max(reach, Math.hypot(x - w / 2, y - h / 2) + r);
        out[i] = { x, y };
        break;
      }
    }
  }
  return out;
}

/** Lays out the level of a focus folder in a grouping. */
export function layoutLevel(index: MapIndex, focus: string, grouping: Grouping): Level {
  return runSteps(layoutSteps(index, focus, grouping));
}

/**
 * `layoutLevel` as a resumable step for a time slicer: yields inside the walk of the subtree,
 * after each cluster and inside the anchor placing, so a large level never holds the page long.
 */
export function* layoutSteps(index: MapIndex, focus: string, grouping: Grouping): Generator<void, Level> {
  const groups = yield* groupsOf(index, focus, grouping);
  const budget = bubbleBudget(groups.map((g) => ({ bytes: g.bytes, count: g.count, available: g.files.length })));
  let largest = 0;
  groups.forEach((g, i) => {
    for (let k = 0; k < budget[i]; k++) largest = Math.max(largest, g.files[k]?.size ?? 0);
  });
  let truncated = false;
  const clusters: Cluster[] = [];
  for (let gi = 0; gi < groups.length; gi++) {
    yield;
    const g = groups[gi];
    const drawn = g.files.slice(0, budget[gi]);
    if (budget[gi] < g.count) truncated = true;
    const bubbles: Bubble[] = [];
    const specks: Speck[] = [];
    drawn.forEach((file, k) => {
      const r = bubbleRadius(file.size, largest);
      if (k < 12 || r >= SPECK_R) bubbles.push({ ...file, r, cluster: g.path, x: 0, y: 0 });
      else specks.push({ weight: speckWeight(file.size, largest), file });
    });
    // files are largest first, so their specks come heaviest first: at most the cap of them is needed
    for (let k = budget[gi]; k < g.files.length && specks.length < MAX_SPECKS; k++)
      specks.push({ weight: speckWeight(g.files[k].size, largest), file: g.files[k] });
    const anonymous = g.count - g.files.length;
    if (anonymous > 0) {
      const listed = g.files.reduce((s, f) => s + f.size, 0);
      const each = Math.max(0, g.bytes - listed) / anonymous;
      const w = speckWeight(each, largest);
      for (let k = 0; k < anonymous && k < MAX_SPECKS; k++) specks.push({ weight: w });
    }
    specks.sort((a, b) => b.weight - a.weight);
    if (specks.length > MAX_SPECKS) specks.length = MAX_SPECKS;
    const bubbleBytes = bubbles.reduce((s, b) => s + b.size, 0);
    const foldedCount = g.count - bubbles.length;
    const folded = foldedCount > 0 ? { count: foldedCount, bytes: Math.max(0, g.bytes - bubbleBytes) } : null;
    bubbles.sort((a, b) => b.r - a.r || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    const pack = packSpread(bubbles.map((b) => b.r));
    bubbles.forEach((b, k) => {
      b.x = pack.x[k];
      b.y = pack.y[k];
    });
    const halo = bubbles.length > 0 ? pack.r + 6 : 6;
    clusters.push({
      path: g.path,
      name: g.name,
      bytes: g.bytes,
      count: g.count,
      x: 0,
      y: 0,
      halo,
      space: foldedSpace(halo, folded, bubbles.length),
      f: folded ? foldFactor(folded.count, bubbles.length) : 1,
      bubbles,
      folded,
      specks,
      dominant: dominantOf(g, index),
      system: g.system,
      loose: g.loose,
    });
  }
  const anchors = yield* placeAnchorsSteps(clusters);
  clusters.forEach((c, i) => {
    c.x = anchors[i].x;
    c.y = anchors[i].y;
    for (const b of c.bubbles) {
      b.x += c.x;
      b.y += c.y;
    }
  });
  const folder = index.folders.get(focus);
  return { focus, grouping, clusters, bytes: folder?.bytes ?? 0, count: folder?.count ?? 0, truncated };
}

/** Up to 14 bubbles, largest first, whose centres keep max(70, 5 × radius) from every earlier hero. */
export function pickHeroes(bubbles: Bubble[], max = 14): Bubble[] {
  const sorted = [...bubbles].sort((a, b) => b.r - a.r);
  const heroes: Bubble[] = [];
  for (const b of sorted) {
    if (heroes.length >= max) break;
    if (heroes.every((h) => Math.hypot(h.x - b.x, h.y - b.y) >= Math.max(70, 5 * b.r))) heroes.push(b);
  }
  return heroes;
}

export type LabelMode = "full" | "name" | "none";

/** How a cluster's label is drawn: minor clusters (system folders, or under 0.1 % of the bytes among more than 10) stay quiet. */
export function labelMode(
  c: { system: boolean; bytes: number },
  clusterCount: number,
  levelBytes: number,
  hovered: boolean,
  screenHalo: number,
): LabelMode {
  const minor = c.system || (clusterCount > 10 && c.bytes < levelBytes * 0.001);
  if (!minor) return "full";
  if (hovered || screenHalo >= 90) return "full";
  if (c.system || screenHalo < 14) return "none";
  return "name";
}

/** The settled halo of a cluster: the centroid of its bubbles and the farthest bubble edge plus 12. */
export function settledHalo(c: Cluster): { x: number; y: number; r: number } {
  if (c.bubbles.length === 0) return { x: c.x, y: c.y, r: c.halo };
  let sx = 0;
  let sy = 0;
  for (const b of c.bubbles) {
    sx += b.x;
    sy += b.y;
  }
  const x = sx / c.bubbles.length;
  const y = sy / c.bubbles.length;
  let r = 0;
  for (const b of c.bubbles) r = Math.max(r, Math.hypot(b.x - x, b.y - y) + b.r);
  return { x, y, r: r + 12 };
}

/** Grains of a cluster's dust ring: places between 0.96 of the halo and the halo times f, chosen by hash. */
export function dustRing(c: Cluster, halo: { x: number; y: number; r: number }): { x: number; y: number; alpha: number }[] {
  if (!c.folded) return [];
  const n = dustGrains(c.folded.count);
  const inner = 0.96 * halo.r;
  const outer = Math.max(inner + 1, halo.r * c.f);
  const out: { x: number; y: number; alpha: number }[] = [];
  for (let i = 0; i < n; i++) {
    const key = c.path + "#" + i;
    const a = hashPath(key, 3) * Math.PI * 2;
    const u = hashPath(key, 4);
    // even over the ring's area: radius from the square root of a uniform share
    const rr = Math.sqrt(inner * inner + u * (outer * outer - inner * inner));
    const step = Math.floor((1 - (rr - inner) / (outer - inner)) * 15.999);
    out.push({ x: halo.x + Math.cos(a) * rr, y: halo.y + Math.sin(a) * rr, alpha: (step + 1) / 16 });
  }
  return out;
}

export interface Bounds {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** The view (x, y, k) that fits the bounds into a width and height above the dock. */
export function fitView(b: Bounds, width: number, height: number, dock = 64): { x: number; y: number; k: number } {
  const bw = Math.max(1, b.x1 - b.x0);
  const bh = Math.max(1, b.y1 - b.y0);
  const k = Math.min(1.8, Math.min(width / bw, Math.max(1, height - dock) / bh) * 0.92);
  const cx = (b.x0 + b.x1) / 2;
  const cy = (b.y0 + b.y1) / 2;
  return { x: width / 2 - cx * k, y: (height - dock) / 2 - cy * k, k };
}

export const ZOOM_MIN = 0.35;
export const ZOOM_MAX = 9;
export function clampZoom(k: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, k));
}
