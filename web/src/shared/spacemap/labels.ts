// What the map draws over its bubbles, onto a 2D context in CSS pixels: the cluster labels (kept
// clear of one another, of the zoom buttons and of the dock), the hero files' names, the selected
// file's name pill, and the pulse and flash rings; with the bounds the labels take on the map.
import { mapBytes } from "./types";
import { type Bubble, type Cluster, type Level, LAYOUT_H, LAYOUT_W, labelMode, settledHalo } from "./layout";
import { type View, TextWidths, overlapsAny, ringAt } from "./motion";
import type { Context2D } from "./draw";

export const LABEL_FONT = "11px system-ui, sans-serif";
export const HERO_FONT = "12px system-ui, sans-serif";

export const plural = (n: number, word: string) => `${n.toLocaleString()} ${word}${n === 1 ? "" : "s"}`;

// text widths, measured once per text and font on a canvas of their own
let measureCtx: CanvasRenderingContext2D | null = null;
export const textWidths = new TextWidths((font, text) => {
  measureCtx ??= typeof document !== "undefined" ? document.createElement("canvas").getContext("2d") : null;
  if (!measureCtx) return text.length * 6;
  measureCtx.font = font;
  return measureCtx.measureText(text).width;
});

export function clusterLabel(c: Cluster): string {
  return `${c.name} · ${mapBytes(c.bytes)} · ${plural(c.count, "file")}`;
}

/** The bounds of a level's bubbles, halos with their folded space and cluster labels (filtered to some clusters when `only` is given). */
export function boundsOf(level: Level, only?: (c: Cluster) => boolean) {
  let x0 = Infinity,
    y0 = Infinity,
    x1 = -Infinity,
    y1 = -Infinity;
  for (const c of level.clusters) {
    if (only && !only(c)) continue;
    const h = settledHalo(c);
    const r = Math.max(h.r, c.space);
    const half = c.loose ? 0 : (16 + textWidths.width(LABEL_FONT, clusterLabel(c)) + 12) / 2;
    x0 = Math.min(x0, h.x - r, h.x - half);
    x1 = Math.max(x1, h.x + r, h.x + half);
    y0 = Math.min(y0, h.y - r);
    y1 = Math.max(y1, h.y + r + 21);
  }
  if (!Number.isFinite(x0)) return { x0: 0, y0: 0, x1: LAYOUT_W, y1: LAYOUT_H };
  return { x0, y0, x1, y1 };
}

export function middleCut(s: string, max: number): string {
  if (s.length <= max) return s;
  const head = Math.ceil((max - 1) / 2);
  return s.slice(0, head) + "…" + s.slice(s.length - (max - 1 - head));
}

function roundRect(ctx: Context2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.fill();
}

export interface LabelsShown {
  level: Level;
  bubbles: readonly Bubble[];
  heroes: readonly Bubble[];
  view: View;
  /** The hovered bubble's or cluster's path. */
  hover: string | null;
  /** A search is shown (the heroes' names then are not). */
  searching: boolean;
  selection: string | null;
  /** The map's size in CSS pixels. */
  w: number;
  h: number;
}

/** Draws the labels onto `ctx`, whose transform maps CSS pixels to its own. */
export function drawLabels(ctx: Context2D, s: LabelsShown) {
  const { level, view, w, h } = s;
  const { x: vx, y: vy, k } = view;
  ctx.font = LABEL_FONT;
  ctx.textBaseline = "middle";
  // labels keep clear of one another, of the zoom buttons and of the map's lower edge (the dock below)
  const taken: { x0: number; y0: number; x1: number; y1: number }[] = [{ x0: w - 8 - 26 - 6, y0: 0, x1: w, y1: 8 + 3 * 26 + 2 * 4 + 6 }];
  const sorted = [...level.clusters].sort((a, b) => b.bytes - a.bytes);
  for (const c of sorted) {
    const halo = settledHalo(c);
    const mode = labelMode(c, level.clusters.length, level.bytes, s.hover === c.path, halo.r * k);
    if (mode === "none" || c.loose) continue;
    const textLabel = mode === "full" ? clusterLabel(c) : c.name;
    const lw = 16 + textWidths.width(LABEL_FONT, textLabel) + 12;
    const cx = vx + halo.x * k;
    let y = vy + (halo.y + halo.r) * k + 12;
    for (let row = 0; row < 5; row++) {
      const box = { x0: cx - lw / 2, y0: y - 9, x1: cx + lw / 2, y1: y + 9 };
      if (box.y1 <= h && !overlapsAny(box, taken)) {
        taken.push(box);
        ctx.globalAlpha = mode === "name" ? 0.55 : 1;
        ctx.fillStyle = "rgba(15,23,42,0.8)";
        roundRect(ctx, box.x0, box.y0, lw, 18, 9);
        // the folder outline
        ctx.strokeStyle = "rgba(226,232,240,0.7)";
        ctx.lineWidth = 1;
        ctx.strokeRect(box.x0 + 5.5, y - 3.5, 7, 6);
        ctx.fillStyle = "#e2e8f0";
        ctx.fillText(textLabel, box.x0 + 16, y);
        ctx.globalAlpha = 1;
        break;
      }
      y += 20;
    }
  }
  if (!s.searching) {
    ctx.font = HERO_FONT;
    ctx.textAlign = "center";
    ctx.fillStyle = "#f8fafc";
    for (const b of s.heroes) {
      if (b.r * k < 11) continue;
      ctx.fillText(`${middleCut(b.name, 30)} · ${mapBytes(b.size)}`, vx + b.x * k, vy + (b.y - b.r) * k - 8);
    }
    ctx.textAlign = "start";
  }
  const selection = s.selection;
  if (selection) {
    const b = s.bubbles.find((x) => x.path === selection);
    if (b) {
      ctx.font = LABEL_FONT;
      const tw = textWidths.width(LABEL_FONT, b.name) + 16;
      ctx.fillStyle = "rgba(255,255,255,0.92)";
      roundRect(ctx, vx + b.x * k - tw / 2, vy + (b.y - b.r) * k - 30, tw, 18, 9);
      ctx.fillStyle = "#0f172a";
      ctx.textAlign = "center";
      ctx.fillText(b.name, vx + b.x * k, vy + (b.y - b.r) * k - 21);
      ctx.textAlign = "start";
    }
  }
}

/** A pulse (a file chosen) or flash (a folder chosen) ring, from its start. */
export interface Ring {
  path: string;
  at: number;
}

/**
 * Strokes a ring as it stands at `now` onto `ctx`, whose transform is the map's view (`k` its
 * zoom); false once it is over, when it can be let go.
 */
export function strokeRing(
  ctx: Context2D,
  kind: "pulse" | "flash",
  ring: Ring,
  level: Level,
  bubbles: readonly Bubble[],
  k: number,
  now: number,
): boolean {
  const b = kind === "pulse" ? bubbles.find((x) => x.path === ring.path) : undefined;
  const c = b
    ? undefined
    : level.clusters.find(
        (x) => x.path === ring.path || (kind === "pulse" && x.bubbles.length === 0 && ring.path.startsWith(x.path + "/")),
      );
  const at = b ? { x: b.x, y: b.y, r: b.r } : c ? settledHalo(c) : null;
  const got = at ? ringAt(kind, at.r, now - ring.at) : null;
  if (!got) return now - ring.at < 1400;
  ctx.strokeStyle = `rgba(255,255,255,${got.alpha})`;
  ctx.lineWidth = 2 / k;
  ctx.beginPath();
  ctx.arc(at!.x, at!.y, got.radius, 0, Math.PI * 2);
  ctx.stroke();
  return true;
}
