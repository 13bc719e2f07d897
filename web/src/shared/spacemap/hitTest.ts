// What the pointer is over on the map and what a click, a wheel turn or a zoom button does there:
// pure functions of the level, the view and the pointer's place.
import type { Quadtree } from "d3-quadtree";
import { type Category, mapBytes } from "./types";
import { type Bubble, type Cluster, type Grouping, clampZoom, settledHalo } from "./layout";
import type { View } from "./motion";
import { plural } from "./labels";

/** A pointer's place on the map's canvas (`sx`, `sy`) and in the layout (`x`, `y`). */
export interface MapPoint {
  sx: number;
  sy: number;
  x: number;
  y: number;
}

export function toLayout(canvas: { left: number; top: number }, v: View, e: { clientX: number; clientY: number }): MapPoint {
  const sx = e.clientX - canvas.left;
  const sy = e.clientY - canvas.top;
  return { sx, sy, x: (sx - v.x) / v.k, y: (sy - v.y) / v.k };
}

/** A bubble (with its cluster) or a cluster's halo, or nothing. */
export interface MapThing {
  bubble?: Bubble;
  cluster?: Cluster;
}

/** What lies at a layout place: a bubble first, else a halo (a loose cluster has none); `maxR` the largest bubble's radius. */
export function thingAt(hits: Quadtree<Bubble>, maxR: number, clusters: readonly Cluster[], x: number, y: number): MapThing {
  const b = hits.find(x, y, maxR + 2);
  if (b && Math.hypot(b.x - x, b.y - y) <= b.r) return { bubble: b, cluster: clusters.find((c) => c.path === b.cluster) };
  for (const c of clusters) {
    const h = settledHalo(c);
    if (!c.loose && Math.hypot(h.x - x, h.y - y) <= Math.max(h.r, c.space)) return { cluster: c };
  }
  return {};
}

/** The tip shown over a thing, or null over nothing. */
export function hoverText(t: MapThing): string | null {
  if (t.bubble) {
    const folder = t.bubble.folder.split("/").slice(1).join("/");
    return `${t.bubble.name} ${"/" + folder} · ${mapBytes(t.bubble.size)}`;
  }
  if (t.cluster) {
    const c = t.cluster;
    const drawn = c.bubbles.length;
    return (
      `${c.name} ${mapBytes(c.bytes)} · ${plural(c.count, "file")}` +
      (c.folded ? ` · ${drawn.toLocaleString()} drawn, ${c.folded.count.toLocaleString()} in dust` : "")
    );
  }
  return null;
}

export type ClickAction = { kind: "open"; cluster: Cluster } | { kind: "select"; path: string } | { kind: "background" };

/**
 * What a click on a thing does. In type grouping a bubble of a cluster drawn small (its halo under a
 * quarter of the map's shorter side) opens the cluster, unless its type alone is filtered already;
 * else a bubble is selected, a halo opened and the background steps back (see `escapeStep`).
 */
export function clickAction(
  t: MapThing,
  at: { k: number; w: number; h: number; grouping: Grouping; filter: ReadonlySet<Category> | null },
): ClickAction {
  if (t.bubble && t.cluster) {
    const small = settledHalo(t.cluster).r * at.k < Math.min(at.w, at.h) / 4;
    const alone = at.filter && at.filter.size === 1 && at.filter.has(t.bubble.category);
    if (at.grouping === "type" && small && !alone) return { kind: "open", cluster: t.cluster };
    return { kind: "select", path: t.bubble.path };
  }
  if (t.cluster) return { kind: "open", cluster: t.cluster };
  return { kind: "background" };
}

/** The path a right-click offers a menu for: a bubble's file, or a folder's halo in folder grouping. */
export function menuPath(t: MapThing, grouping: Grouping): string | null {
  return t.bubble?.path ?? (t.cluster && !t.cluster.loose && grouping === "folder" ? t.cluster.path : null);
}

/** The view after a wheel turn of `deltaY` at a pointer's place: zoomed about it. */
export function wheelZoom(v: View, p: MapPoint, deltaY: number): View {
  const k = clampZoom(v.k * Math.exp(-0.0022 * deltaY));
  return { x: p.sx - p.x * k, y: p.sy - p.y * k, k };
}

/** The view zoomed by `f` about a canvas point (the zoom buttons: the map's centre). */
export function zoomAbout(v: View, cx: number, cy: number, f: number): View {
  const { x, y, k } = v;
  const nk = clampZoom(k * f);
  return { x: cx - ((cx - x) / k) * nk, y: cy - ((cy - y) / k) * nk, k: nk };
}
