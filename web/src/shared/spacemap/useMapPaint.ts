// The map's painting onto its canvas. The halos' glow (at a quarter of the map's pixels: a soft
// gradient, which costs the canvas a lot per pixel), their dust, the settled bubbles and the
// labels are painted into cached layers, repainted only when something they show changed
// (`draw`); once the halos have grown, glow and dust are joined into one layer at the map's
// pixels. While the entrance moves the bubbles they are painted straight onto the map between
// the cached halos and labels, and the idle animation only paints the orbiting specks between
// the layers (`paint(false)`). While a worker draws the entrance under the map's canvas, this
// canvas holds the labels alone.
import { type MutableRefObject, useCallback, useRef } from "react";
import type { Category } from "./types";
import { type Bubble, type Level, settledHalo } from "./layout";
import { bubbleFade, crossfadeAt, haloGrowth, specksLive } from "./motion";
import type { PixelRect } from "./pixels";
import {
  type Pixels,
  type Scene,
  ENTRANCE_MS,
  GLOW_SCALE,
  drawHalos,
  glowSprites,
  layerContext,
  makePixels,
  paintBubbles,
  paintDust,
  paintGlow,
  paintSpecks,
  sceneOf,
  showPixels,
} from "./draw";
import { type Look, sameLook } from "./entranceDrawer";
import { drawLabels, strokeRing } from "./labels";
import type { MapMatches } from "./useMapSearch";
import { type MapMotion, reducedMotion, stepView } from "./useMapMotion";
import { type useMapCanvas, domCanvas, sizeCanvas, stageOf } from "./useMapCanvas";

// a soft glow around a large bubble, one sprite per colour
const glowSprite = glowSprites(domCanvas);

/** What the map shows, as the painting reads it. */
export interface MapShown {
  level: Level;
  bubbles: Bubble[];
  heroes: Bubble[];
  dust: Map<string, { x: number; y: number; alpha: number }[]>;
  filter: Set<Category> | null;
  matches: MapMatches | null;
  /** The selected file, as the labels layer paints its name pill. */
  selectedRef: MutableRefObject<string | null>;
  /** The hovered bubble's or cluster's path. */
  hoverPath: MutableRefObject<string | null>;
}

/** This render's painting, for what runs between renders (the frame loop, the entrance, resizes). */
export interface MapPainting {
  paint: (full: boolean) => void;
  draw: () => void;
  level: Level;
  specksOn: () => boolean;
  offStale: (off: { look: Look }) => boolean;
  lookNow: () => Look;
  sceneNow: () => Scene;
}

export function useMapPaint(canvas: ReturnType<typeof useMapCanvas>, motion: MapMotion, shown: MapShown) {
  const { canvasRef, wrapRef, offEntrance } = canvas;
  const { view, viewAnim, entered, positions, fade, pulse, flash, kickRef } = motion;
  const { level, bubbles, heroes, dust, filter, matches, selectedRef, hoverPath } = shown;
  // `selection`: the selected file whose name pill the labels layer holds; `bubblesStale`: the
  // bubbles' layer is to be painted again before it is shown
  const layers = useRef<{
    glow: HTMLCanvasElement | null;
    dust: HTMLCanvasElement | null;
    dustAt: PixelRect | null;
    halos: HTMLCanvasElement | null;
    halosStale: boolean;
    glowGrowing: boolean;
    bubbles: HTMLCanvasElement | null;
    labels: HTMLCanvasElement | null;
    version: number;
    drawn: number;
    selection: string | null;
    bubblesStale: boolean;
  }>({
    glow: null,
    dust: null,
    dustAt: null,
    halos: null,
    halosStale: true,
    glowGrowing: false,
    bubbles: null,
    labels: null,
    version: 0,
    drawn: -1,
    selection: null,
    bubblesStale: true,
  });
  // the pixels of the small bubbles and the specks, and the canvas they are put onto
  const pixels = useRef<Pixels | null>(null);

  /* eslint-disable react-hooks/exhaustive-deps -- the drawing reads the layout's canvases through refs; these are the values a frame is drawn from */
  const paint = useCallback(
    (full: boolean) => {
      const canvas = canvasRef.current;
      const wrap = wrapRef.current;
      if (!canvas || !wrap) return;
      const stage = stageOf(wrap);
      const { dpr, w, h, pw, ph } = stage;
      sizeCanvas(canvas, stage);
      const ctx = canvas.getContext("2d");
      if (!ctx) return;
      const off = offEntrance.current;
      if (off) {
        if (offStale(off)) off.takeover();
        else {
          // the worker draws the entrance under this canvas, which shows the labels alone over it
          const L = layers.current;
          const labelsOk = L.labels !== null && L.labels.width === pw && L.labels.height === ph;
          if (labelsOk && off.labels === L.version && off.selection === selectedRef.current) return;
          // (the labels layer is painted again unless it holds this version already)
          if (!labelsOk || (off.labels !== L.version && L.drawn !== L.version) || L.selection !== selectedRef.current)
            L.labels = paintLabels(L.labels ?? document.createElement("canvas"), pw, ph, dpr, w, h);
          off.labels = L.version;
          off.selection = selectedRef.current;
          ctx.setTransform(1, 0, 0, 1, 0, 0);
          ctx.clearRect(0, 0, pw, ph);
          ctx.drawImage(L.labels!, 0, 0);
          return;
        }
      }
      const now = performance.now();
      if (stepView(motion, now, w, h)) full = true;
      const since = entered.current.level === level ? now - entered.current.at : Infinity;
      // the halos grow in over their first 1,200 ms: only their glow changes
      const growing = since < 1200;
      const L = layers.current;
      const layerOk = (c: HTMLCanvasElement | null) => c !== null && c.width === pw && c.height === ph;
      const glowOk = (c: HTMLCanvasElement | null) =>
        c !== null && c.width === Math.ceil(pw / GLOW_SCALE) && c.height === Math.ceil(ph / GLOW_SCALE);
      const pix = pixelsOf(pw, ph);
      if (full || L.drawn !== L.version || !glowOk(L.glow) || !layerOk(L.dust) || !layerOk(L.labels)) {
        L.glow = paintGlowLayer(L.glow ?? document.createElement("canvas"), pw, ph, dpr, since);
        L.dust = paintDustLayer(L.dust ?? document.createElement("canvas"), pix, pw, ph, dpr);
        L.labels = paintLabels(L.labels ?? document.createElement("canvas"), pw, ph, dpr, w, h);
        L.drawn = L.version;
        L.bubblesStale = true;
        L.halosStale = true;
      } else {
        if (growing) L.glow = paintGlowLayer(L.glow!, pw, ph, dpr, since);
        if (L.selection !== selectedRef.current) L.labels = paintLabels(L.labels!, pw, ph, dpr, w, h);
      }
      if (!growing && (L.halosStale || !layerOk(L.halos))) {
        // the grown halos: the glow smoothed up to the map's pixels, with the dust
        if (L.glowGrowing) L.glow = paintGlowLayer(L.glow!, pw, ph, dpr, since);
        const hc = layerContext(L.halos ?? (L.halos = document.createElement("canvas")), pw, ph);
        drawHalos(hc, L.glow!, L.dust, L.dustAt, 1);
        L.halosStale = false;
      }
      const moving = positions.current !== null;
      if (!moving && (L.bubblesStale || !layerOk(L.bubbles))) {
        const layer = L.bubbles ?? document.createElement("canvas");
        const lc = layerContext(layer, pw, ph);
        lc.setTransform(dpr * view.current.k, 0, 0, dpr * view.current.k, dpr * view.current.x, dpr * view.current.y);
        pix.layer.clear();
        paintBubbles(lc, pix.layer, sceneNow(), view.current, dpr, since, null, 1, glowSprite);
        lc.setTransform(1, 0, 0, 1, 0, 0);
        showPixels(lc, pix);
        L.bubbles = layer;
        // a layer painted while the bubbles still fade in is painted again on the next frame
        L.bubblesStale = bubbleFade(since) < 1;
      }
      const { x: vx, y: vy, k } = view.current;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, pw, ph);
      const cf = fade.current ? crossfadeAt(now - fade.current.at) : null;
      if (cf && cf.alpha >= 1) fade.current = null;
      ctx.globalAlpha = cf ? cf.alpha : 1;
      if (cf) {
        // the crossfade's slight scale, about the map's centre
        ctx.setTransform(cf.scale, 0, 0, cf.scale, (pw * (1 - cf.scale)) / 2, (ph * (1 - cf.scale)) / 2);
      }
      if (growing) drawHalos(ctx, L.glow!, L.dust, L.dustAt, haloGrowth(since));
      else ctx.drawImage(L.halos!, 0, 0);
      // the small bubbles (while they move) and the specks go into the pixels, shown over the rest
      pix.layer.clear();
      if (moving) {
        const base = ctx.globalAlpha;
        ctx.save();
        ctx.transform(dpr * k, 0, 0, dpr * k, dpr * vx, dpr * vy);
        paintBubbles(ctx, pix.layer, sceneNow(), view.current, dpr, since, positions.current, base, glowSprite);
        ctx.restore();
        ctx.globalAlpha = base;
      } else ctx.drawImage(L.bubbles!, 0, 0);
      // specks orbiting the folded clusters
      if (specksOn()) paintSpecks(pix.layer, sceneNow(), view.current, dpr, now, Number.isFinite(since) ? since : ENTRANCE_MS * 10);
      showPixels(ctx, pix);
      // pulse (a file) and flash (a folder) rings
      ctx.setTransform(dpr * k, 0, 0, dpr * k, dpr * vx, dpr * vy);
      for (const [kind, ref] of [
        ["pulse", pulse],
        ["flash", flash],
      ] as const) {
        const ring = ref.current;
        if (ring && !strokeRing(ctx, kind, ring, level, bubbles, k, now)) ref.current = null;
      }
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      if (cf) ctx.setTransform(cf.scale, 0, 0, cf.scale, (pw * (1 - cf.scale)) / 2, (ph * (1 - cf.scale)) / 2);
      ctx.drawImage(L.labels!, 0, 0);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
    },
    [level, bubbles, heroes, dust, filter, matches],
  );
  /* eslint-enable react-hooks/exhaustive-deps */

  /** What the map shows now, as far as the worker's entrance is concerned. */
  const lookNow = (): Look => {
    const { pw, ph } = stageOf(wrapRef.current);
    const v = view.current;
    return {
      level,
      filter,
      matches: matches?.paths ?? null,
      hover: hoverPath.current,
      x: v.x,
      y: v.y,
      k: v.k,
      pw,
      ph,
      specks: specksOn(),
    };
  };
  /** Whether the worker's entrance no longer shows what the page would (a view change, a ring, a hover, a resize…). */
  const offStale = (off: { look: Look }) =>
    viewAnim.current !== null ||
    fade.current !== null ||
    pulse.current !== null ||
    flash.current !== null ||
    !sameLook(off.look, lookNow());

  const specksOn = () =>
    specksLive({
      focused: typeof document === "undefined" || document.hasFocus(),
      reducedMotion: reducedMotion(),
      searching: !!matches,
      dimmed: false,
    });

  // what the halos, bubbles and specks are drawn from, made again when what it shows changes
  const sceneCache = useRef<{
    level: Level;
    filter: Set<Category> | null;
    matches: Set<string> | null;
    hover: string | null;
    scene: Scene;
  } | null>(null);
  const sceneNow = (): Scene => {
    const hover = hoverPath.current;
    const matchSet = matches?.paths ?? null;
    const c = sceneCache.current;
    if (c && c.level === level && c.filter === filter && c.matches === matchSet && c.hover === hover) return c.scene;
    const scene = sceneOf({
      clusters: level.clusters,
      halo: settledHalo,
      dust: (cl) => dust.get(cl.path) ?? [],
      filter,
      matches: matchSet,
      hover,
    });
    sceneCache.current = { level, filter, matches: matchSet, hover, scene };
    return scene;
  };

  /** The halos' glow as they stand `since` ms into the entrance, at a quarter of the map's pixels. */
  const paintGlowLayer = (layer: HTMLCanvasElement, pw: number, ph: number, dpr: number, since: number): HTMLCanvasElement => {
    const ctx = layerContext(layer, Math.ceil(pw / GLOW_SCALE), Math.ceil(ph / GLOW_SCALE));
    const grow = haloGrowth(since);
    layers.current.glowGrowing = grow < 1;
    layers.current.halosStale = true;
    paintGlow(ctx, sceneNow(), view.current, dpr, grow);
    return layer;
  };

  /** The dust rings of the grown halos, as pixels put onto `layer` (the growth fades them in as it is drawn). */
  const paintDustLayer = (layer: HTMLCanvasElement, pix: Pixels, pw: number, ph: number, dpr: number): HTMLCanvasElement => {
    const ctx = layerContext(layer, pw, ph);
    layers.current.dustAt = paintDust(pix.layer, sceneNow(), view.current, dpr);
    showPixels(ctx, pix);
    return layer;
  };

  /** The pixels' layer and canvas at the map's size (made again when it changes). */
  const pixelsOf = (pw: number, ph: number) => {
    let p = pixels.current;
    if (!p || p.layer.width !== pw || p.layer.height !== ph) p = pixels.current = makePixels(pw, ph, domCanvas);
    return p;
  };

  const paintLabels = (layer: HTMLCanvasElement, pw: number, ph: number, dpr: number, w: number, h: number): HTMLCanvasElement => {
    const ctx = layerContext(layer, pw, ph);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const selection = selectedRef.current;
    layers.current.selection = selection;
    drawLabels(ctx, {
      level,
      bubbles,
      heroes,
      view: view.current,
      hover: hoverPath.current,
      searching: (matches?.paths ?? null) !== null,
      selection,
      w,
      h,
    });
    return layer;
  };

  const draw = useCallback(() => {
    layers.current.version++;
    paint(true);
    kickRef.current();
  }, [paint, kickRef]);

  // what the frame loop, the entrance and the resize observer paint with: always this render's
  const latest = useRef<MapPainting>({ paint, draw, level, specksOn, offStale, lookNow, sceneNow });
  latest.current = { paint, draw, level, specksOn, offStale, lookNow, sceneNow };

  return { paint, draw, layers, latest };
}
