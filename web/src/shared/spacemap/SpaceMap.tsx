// The space map: a stored file tree drawn as bubbles by size and file type, clustered by folder
// or by type, with its panel (tree or largest files), legend, grouping switch and capacity bar.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { quadtree, type Quadtree } from "d3-quadtree";
import { invoke } from "../shell";
import { joinUnderMount } from "../localscan/mountPath";
import type { OutNode, SearchResult } from "../localscan";
import { runSliced } from "../search/fileIndex";
import { type Category, mapBytes } from "./types";
import { type MapFile, type MapIndex, mapIndex, parentPath } from "./mapIndex";
import {
  type Bubble,
  type Cluster,
  type Grouping,
  type Level,
  LAYOUT_H,
  LAYOUT_W,
  clampZoom,
  dustRing,
  fitView,
  labelMode,
  layoutSteps,
  pickHeroes,
  settledHalo,
} from "./layout";
import { capacityBar, escapeStep, openTypeCluster } from "./controls";
import { STEPS, type SimInput, simulateEntrance, startPlaces } from "./sim";
import type { PixelRect } from "./pixels";
import type { FromEntranceWorker, ToEntranceWorker } from "./entrance.worker";
import {
  type View,
  TextWidths,
  bubbleFade,
  crossfadeAt,
  easeInOutCubic,
  focusChange,
  haloGrowth,
  idleFrameDue,
  needsRefit,
  overlapsAny,
  ringAt,
  specksLive,
  viewBetween,
  viewFilling,
  FILTER_ZOOM_MS,
} from "./motion";
import {
  type Canvas2D,
  type Context2D,
  type Pixels,
  type Scene,
  ENTRANCE_MS,
  GLOW_SCALE,
  drawHalos,
  entrancePlaces,
  glowSprites,
  layerContext,
  makePixels,
  nextShown,
  paintBubbles,
  paintDust,
  paintGlow,
  paintSpecks,
  sceneOf,
  showPixels,
} from "./draw";
import { TreePanel } from "./TreePanel";
import { CapacityStrip, Crumbs, LargestList, Legend, MapMenu, PanelResize, ZoomButtons, type MapMenuAt } from "./MapParts";
import { useMapSearch } from "./useMapSearch";
import { framePreviewArgs } from "./callout";
import "./spacemap.css";

export interface SpaceMapProps {
  tree: OutNode | null;
  mountPoint: string | null;
  searchText: string;
  loadFolder: (path: string) => Promise<OutNode[]>;
  search: ((query: string) => Promise<SearchResult>) | null;
  onUnreadable?: () => void;
  capacity: { total: number; free: number } | null;
  driveId?: string;
  initialSelected?: string | null;
  onSelect?: (path: string) => void;
  /** A drive view's still of a file path (its image address), when it has one. */
  stillOf?: (path: string) => Promise<string | null>;
}

const levelCache = new WeakMap<MapIndex, Map<string, Level>>();
function levelsOf(index: MapIndex): Map<string, Level> {
  let m = levelCache.get(index);
  if (!m) levelCache.set(index, (m = new Map()));
  return m;
}

// A tree path (the root's name, then the names below it) on the volume, or null when a name
// below the root is not a plain one: a stored tree must not point outside the volume.
const onMount = (mount: string | null, treePath: string) => (mount ? joinUnderMount(mount, treePath.split("/").slice(1)) : null);
/**
 * The level of a focus and grouping: the cached one at once, else laid out in time slices (the
 * page stays responsive on large trees) while the previous level stays shown.
 */
function useLevel(index: MapIndex, focus: string, grouping: Grouping): Level | null {
  const key = grouping + "|" + focus;
  const cached = levelsOf(index).get(key) ?? null;
  const [done, setDone] = useState<{ index: MapIndex; key: string; level: Level } | null>(null);
  const shown = useRef<{ index: MapIndex; level: Level } | null>(null);
  useEffect(() => {
    if (levelsOf(index).has(key)) return;
    const token = { cancelled: false };
    void runSliced(layoutSteps(index, focus, grouping), token).then((level) => {
      if (!level) return;
      levelsOf(index).set(key, level);
      setDone({ index, key, level });
    });
    return () => {
      token.cancelled = true;
    };
  }, [index, key, focus, grouping]);
  const level = cached ?? (done && done.index === index && done.key === key ? done.level : null);
  if (level) shown.current = { index, level };
  return level ?? (shown.current?.index === index ? shown.current.level : null);
}

const EMPTY_LEVEL: Level = { focus: "", grouping: "type", clusters: [], bytes: 0, count: 0, truncated: false };

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
const plural = (n: number, word: string) => `${n.toLocaleString()} ${word}${n === 1 ? "" : "s"}`;

/**
 * Runs the entrance in a worker when one starts, else on the page; calls back with each step.
 * With a port, the worker also sends each step there (to the worker that draws the entrance).
 */
function runEntrance(
  input: SimInput,
  onFrame: (step: number, xy: Float64Array) => void,
  port?: MessagePort,
): { stop: () => void; inWorker: boolean } {
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./sim.worker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = null;
  }
  if (worker) {
    const w = worker;
    w.onmessage = (e: MessageEvent<{ step: number; xy: Float64Array }>) => onFrame(e.data.step, e.data.xy);
    w.onerror = () => w.terminate();
    w.postMessage({ id: 1, input, port }, port ? [port] : []);
    return { stop: () => w.terminate(), inWorker: true };
  }
  let cancelled = false;
  const frames: Float64Array[] = [];
  simulateEntrance(input, (_s, xy) => frames.push(xy));
  frames.forEach((xy, i) => setTimeout(() => !cancelled && onFrame(i, xy), 0));
  return {
    stop: () => {
      cancelled = true;
    },
    inWorker: false,
  };
}

/** Whether the page can hand a canvas to a worker to draw on (WebKitGTK's may not). */
const canDrawOffPage = () =>
  typeof Worker !== "undefined" &&
  typeof OffscreenCanvas !== "undefined" &&
  typeof HTMLCanvasElement !== "undefined" &&
  "transferControlToOffscreen" in HTMLCanvasElement.prototype;

/**
 * The worker that draws entrances onto a canvas of the map's own, stacked under the page's
 * canvas and shown only while it draws. It is started with the first entrance; once it fails
 * (no worker, or no 2D context in it) the page draws every entrance itself.
 */
class EntranceDrawer {
  private worker: Worker | null = null;
  failed = false;
  private nextId = 1;
  private running: { id: number; on: EntranceEvents } | null = null;
  constructor(private readonly canvas: HTMLCanvasElement) {}

  /** Starts drawing an entrance, its canvas still hidden; false when it cannot (the page draws it then). */
  start(m: Omit<Extract<ToEntranceWorker, { kind: "start" }>, "kind" | "id">, cssW: number, cssH: number, on: EntranceEvents): boolean {
    if (this.failed) return false;
    if (!this.worker) {
      try {
        const w = new Worker(new URL("./entrance.worker.ts", import.meta.url), { type: "module" });
        const off = this.canvas.transferControlToOffscreen();
        w.postMessage({ kind: "canvas", canvas: off } satisfies ToEntranceWorker, [off]);
        w.onmessage = (e: MessageEvent<FromEntranceWorker>) => {
          const r = this.running;
          if (e.data.kind === "failed") this.fail();
          else if (r && e.data.id === r.id) {
            if (e.data.kind === "drawing") r.on.drawing();
            else {
              this.running = null;
              r.on.done();
            }
          }
        };
        w.onerror = () => this.fail();
        this.worker = w;
      } catch {
        this.failed = true;
        return false;
      }
    }
    const id = this.nextId++;
    this.running = { id, on };
    this.canvas.style.width = cssW + "px";
    this.canvas.style.height = cssH + "px";
    this.worker.postMessage({ kind: "start", id, ...m } satisfies ToEntranceWorker, [m.steps]);
    return true;
  }

  show() {
    this.canvas.style.visibility = "visible";
  }

  /** Hides the canvas and has the worker stop and clear it. */
  stop() {
    this.canvas.style.visibility = "hidden";
    const r = this.running;
    this.running = null;
    this.worker?.postMessage({ kind: "stop", id: r ? r.id : this.nextId - 1 } satisfies ToEntranceWorker);
  }

  private fail() {
    this.failed = true;
    this.canvas.style.visibility = "hidden";
    this.worker?.terminate();
    const r = this.running;
    this.running = null;
    r?.on.failed();
  }

  dispose() {
    this.worker?.terminate();
    this.worker = null;
    this.failed = true;
  }
}

interface EntranceEvents {
  /** The worker has drawn its first frame. */
  drawing: () => void;
  /** It has shown the last step. */
  done: () => void;
  failed: () => void;
}

/** An entrance a worker draws: what it was drawn for, the labels' version and selection the page's canvas shows over it, and the page's takeover. */
interface OffEntrance {
  look: Look;
  labels: number;
  selection: string | null;
  takeover: () => void;
}

/** What the worker's entrance was drawn for; when any of it changes, the page takes over. */
interface Look {
  level: Level;
  filter: Set<Category> | null;
  matches: Set<string> | null;
  hover: string | null;
  x: number;
  y: number;
  k: number;
  pw: number;
  ph: number;
  specks: boolean;
}
const sameLook = (a: Look, b: Look) =>
  a.level === b.level &&
  a.filter === b.filter &&
  a.matches === b.matches &&
  a.hover === b.hover &&
  a.x === b.x &&
  a.y === b.y &&
  a.k === b.k &&
  a.pw === b.pw &&
  a.ph === b.ph &&
  a.specks === b.specks;

const LABEL_FONT = "11px system-ui, sans-serif";
const HERO_FONT = "12px system-ui, sans-serif";

// text widths, measured once per text and font on a canvas of their own
let measureCtx: CanvasRenderingContext2D | null = null;
const textWidths = new TextWidths((font, text) => {
  measureCtx ??= typeof document !== "undefined" ? document.createElement("canvas").getContext("2d") : null;
  if (!measureCtx) return text.length * 6;
  measureCtx.font = font;
  return measureCtx.measureText(text).width;
});

function clusterLabel(c: Cluster): string {
  return `${c.name} · ${mapBytes(c.bytes)} · ${plural(c.count, "file")}`;
}

/** The bounds of a level's bubbles, halos with their folded space and cluster labels (filtered to some clusters when `only` is given). */
function boundsOf(level: Level, only?: (c: Cluster) => boolean) {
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

export function SpaceMap(props: SpaceMapProps) {
  if (!props.tree) return <div className="sm-empty">This snapshot has no file tree to visualize.</div>;
  return <SpaceMapBody {...props} tree={props.tree} />;
}

function SpaceMapBody(props: SpaceMapProps & { tree: OutNode }) {
  const index = useMemo(() => mapIndex(props.tree), [props.tree]);
  const [focus, setFocus] = useState(index.root);
  const [grouping, setGrouping] = useState<Grouping>("type");
  const [filter, setFilter] = useState<Set<Category> | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  // what the labels layer paints the selection from (a new selection repaints that layer alone)
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const [hover, setHover] = useState<{ text: string; x: number; y: number } | null>(null);
  const [panel, setPanel] = useState<"tree" | "largest">("tree");
  const [panelWidth, setPanelWidth] = useState(280);
  const [menu, setMenu] = useState<MapMenuAt | null>(null);
  const [callout, setCallout] = useState<{ path: string; src: string } | null>(null);
  const [revealHint, setRevealHint] = useState<string | null>(null);
  const [expandTo, setExpandTo] = useState<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  const view = useRef({ x: 0, y: 0, k: 1 });
  const userFramed = useRef(false);
  const positions = useRef<Float64Array | null>(null);
  const pulse = useRef<{ path: string; at: number } | null>(null);
  const flash = useRef<{ path: string; at: number } | null>(null);
  // the level's entrance start (for fade-ins, halo growth and the specks' fade-in moments)
  const entered = useRef<{ level: Level | null; at: number }>({ level: null, at: 0 });
  // a running view change: zoom between two views, or a crossfade of the new level
  const viewAnim = useRef<{ from: View; to: View; at: number; ms: number } | null>(null);
  const fade = useRef<{ at: number } | null>(null);
  // the change the next level is shown with (set when a cluster is opened or the focus goes up)
  const nextChange = useRef<{ direction: "in" | "out"; halo: { x: number; y: number; r: number } | null; left: string | null } | null>(
    null,
  );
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
  const loop = useRef<{ raf: number; lastIdle: number }>({ raf: 0, lastIdle: 0 });
  const hoverPath = useRef<string | null>(null);
  const drawRef = useRef<() => void>(() => {});
  const paintRef = useRef<(full: boolean) => void>(() => {});
  // the pixels of the small bubbles and the specks, and the canvas they are put onto
  const pixels = useRef<Pixels | null>(null);
  // the canvas a worker draws the entrance on, and the entrance it draws now
  const offCanvasRef = useRef<HTMLCanvasElement>(null);
  const drawer = useRef<EntranceDrawer | null>(null);
  const offEntrance = useRef<OffEntrance | null>(null);

  useEffect(() => {
    setFocus(index.root);
    setSelected(null);
  }, [index]);

  const laidOut = useLevel(index, focus, grouping);
  const level = laidOut ?? EMPTY_LEVEL;
  const bubbles = useMemo(() => level.clusters.flatMap((c) => c.bubbles), [level]);
  const heroes = useMemo(() => pickHeroes(bubbles), [bubbles]);
  const hits: Quadtree<Bubble> = useMemo(
    () =>
      quadtree<Bubble>()
        .x((b) => b.x)
        .y((b) => b.y)
        .addAll(bubbles),
    [bubbles],
  );
  const maxR = useMemo(() => bubbles.reduce((m, b) => Math.max(m, b.r), 0), [bubbles]);
  const dust = useMemo(() => new Map(level.clusters.map((c) => [c.path, dustRing(c, settledHalo(c))])), [level]);

  // ---- search ----
  const { text, answer, matches } = useMapSearch(props.searchText, props.search, props.tree);
  useEffect(() => setSelected(null), [text, props.search]);

  // ---- selection ----
  const select = useCallback(
    (path: string) => {
      setSelected(path);
      const folder = path.slice(0, Math.max(0, path.lastIndexOf("/"))) || index.root;
      if (index.folders.has(folder)) setFocus(folder);
      setExpandTo(path);
      pulse.current = { path, at: performance.now() };
      kickRef.current();
      props.onSelect?.(path);
    },
    [index, props.onSelect],
  );
  const initial = useRef(false);
  useEffect(() => {
    if (!initial.current && props.initialSelected) {
      initial.current = true;
      select(props.initialSelected);
    }
  }, [props.initialSelected, select]);

  // ---- still callout ----
  useEffect(() => {
    setCallout(null);
    if (!selected) return;
    let live = true;
    const file = findFile(index, selected);
    if (!file) return;
    const full = onMount(props.mountPoint, selected);
    const ask = props.stillOf
      ? props.stillOf(selected)
      : full && (file.category === "video" || file.category === "image")
        ? previewFrame(full)
        : Promise.resolve(null);
    ask.then(
      (src) => live && src && setCallout({ path: selected, src }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [selected, index, props.mountPoint, props.stillOf]);

  // ---- framing and entrance ----
  const fitTarget = useCallback((): View => {
    const wrap = wrapRef.current;
    return fitView(boundsOf(level), wrap?.clientWidth || 800, wrap?.clientHeight || 500, 64);
  }, [level]);
  const fit = useCallback(() => {
    if (!wrapRef.current) return;
    viewAnim.current = null;
    view.current = fitTarget();
  }, [fitTarget]);
  /** Moves the view to `to` over `ms` with a cubic ease (at once with reduced motion). */
  const animateView = useCallback((to: View, ms: number, from: View = view.current) => {
    if (reducedMotion()) {
      viewAnim.current = null;
      view.current = to;
    } else viewAnim.current = { from, to, at: performance.now(), ms };
    kickRef.current();
  }, []);
  /** The refit of a settled level whose bounds left the visible area, unless the user framed the map. */
  const refitIfOut = useCallback(() => {
    const wrap = wrapRef.current;
    if (!wrap || viewAnim.current) return;
    if (needsRefit(boundsOf(level), view.current, wrap.clientWidth || 800, wrap.clientHeight || 500, 64, userFramed.current))
      animateView(fitTarget(), 400);
  }, [level, fitTarget, animateView]);
  const shownFocus = useRef<string | null>(null);
  useEffect(() => {
    // a focus change that no cluster click or way up explains (a file chosen elsewhere) crossfades
    const moved = shownFocus.current !== null && level !== EMPTY_LEVEL && shownFocus.current !== level.focus;
    if (level !== EMPTY_LEVEL) shownFocus.current = level.focus;
    const change = nextChange.current ?? (moved ? { direction: "in" as const, halo: null, left: null } : null);
    nextChange.current = null;
    if (!userFramed.current) {
      const wrap = wrapRef.current;
      const target = fitTarget();
      // going up: the parent's level starts zoomed onto the folder that was left
      const halo =
        change?.direction === "out" && change.left
          ? (() => {
              const c = level.clusters.find((x) => !x.loose && (x.path === change.left || change.left!.startsWith(x.path + "/")));
              return c ? settledHalo(c) : null;
            })()
          : (change?.halo ?? null);
      const how =
        change && wrap
          ? focusChange({
              reducedMotion: reducedMotion(),
              direction: change.direction,
              halo,
              current: view.current,
              target,
              w: wrap.clientWidth || 800,
              h: wrap.clientHeight || 500,
              dock: 64,
            })
          : { kind: "none" as const };
      if (how.kind === "zoom") animateView(how.to, how.ms, how.from);
      else {
        viewAnim.current = null;
        view.current = target;
        fade.current = how.kind === "crossfade" ? { at: performance.now() } : null;
      }
    }
    positions.current = null;
    entered.current = { level, at: reducedMotion() ? -Infinity : performance.now() };
    layers.current.version++;
    if (bubbles.length === 0 || reducedMotion()) {
      drawRef.current();
      refitIfOut();
      kickRef.current();
      return;
    }
    const input: SimInput = {
      r: Float64Array.from(bubbles, (b) => b.r),
      fx: Float64Array.from(bubbles, (b) => b.x),
      fy: Float64Array.from(bubbles, (b) => b.y),
      ax: Float64Array.from(bubbles, (b) => level.clusters.find((c) => c.path === b.cluster)!.x),
      ay: Float64Array.from(bubbles, (b) => level.clusters.find((c) => c.path === b.cluster)!.y),
      cluster: Int32Array.from(bubbles, (b) => level.clusters.findIndex((c) => c.path === b.cluster)),
      paths: bubbles.map((b) => b.path),
    };
    const frames: Float64Array[] = [];
    // until the first step arrives the bubbles wait at their start places
    const start = startPlaces(input);
    positions.current = start;
    const started = performance.now();
    let shown = 0;
    let raf = 0;
    let last = started;
    const placesAt = (k: number) => (frames[k] ? entrancePlaces(frames[k], k, input.fx, input.fy) : start);
    const settle = () => {
      positions.current = null;
      drawRef.current();
      refitIfOut();
      kickRef.current();
    };
    // The entrance is drawn by a worker when the page can hand it a canvas: from its start when
    // the view stays put, else once the view change is over. The page's canvas keeps the labels
    // over it, and takes the drawing back at the end or as soon as anything else is to be shown.
    const offCanvas = offCanvasRef.current;
    const wrap = wrapRef.current;
    const channel = canDrawOffPage() && offCanvas && wrap && !drawer.current?.failed ? new MessageChannel() : null;
    const sim = runEntrance(input, (step, xy) => (frames[step] = xy), channel?.port1);
    // the worker's entrance once it draws, and before that while its first frame is awaited
    let off: OffEntrance | null = null;
    let pending: OffEntrance | null = null;
    let handed = !channel || !sim.inWorker;
    const quiet = () => !viewAnim.current && !fade.current && !pulse.current && !flash.current;
    const takeover = () => {
      if (!off || offEntrance.current !== off) return;
      offEntrance.current = null;
      off = null;
      drawer.current?.stop();
      // on from where the worker's frames are by now
      shown = Math.min(STEPS - 1, Math.round(((performance.now() - started) / 1000) * 60));
      last = performance.now();
      let k = shown;
      while (k > 0 && !frames[k]) k--;
      positions.current = placesAt(k);
      raf = requestAnimationFrame(tick);
    };
    /** Hands the entrance to the worker at the step shown now; `atOnce`: its canvas is shown at once (nothing has been drawn yet). */
    const handOver = (atOnce: boolean) => {
      handed = true;
      const dpr = window.devicePixelRatio || 1;
      const { lookNow: look, sceneNow: scene } = latest.current;
      const mine: OffEntrance = { look: look(), labels: -1, selection: null, takeover };
      const begin = () => {
        offEntrance.current = off = mine;
        drawer.current?.show();
      };
      drawer.current ??= new EntranceDrawer(offCanvas!);
      const ok = drawer.current.start(
        {
          scene: scene(),
          view: { x: mine.look.x, y: mine.look.y, k: mine.look.k },
          dpr,
          pw: mine.look.pw,
          ph: mine.look.ph,
          specks: mine.look.specks,
          start: start.slice(),
          shown,
          enteredAt: entered.current.at,
          origin: performance.timeOrigin,
          steps: channel!.port2,
        },
        wrap!.clientWidth || 800,
        wrap!.clientHeight || 500,
        {
          drawing: () => {
            if (pending !== mine) return;
            pending = null;
            if (latest.current.offStale(mine)) return drawer.current?.stop();
            // the page stops drawing the entrance as the worker's frames are shown
            cancelAnimationFrame(raf);
            begin();
            paintRef.current(false);
          },
          done: () => {
            // the worker showed the last step: the page draws the settled map and the worker's canvas is hidden with it
            if (off !== mine || offEntrance.current !== mine) return;
            offEntrance.current = off = null;
            settle();
            drawer.current?.stop();
          },
          failed: () => {
            if (pending === mine) pending = null;
            else takeover();
          },
        },
      );
      if (!ok) return;
      if (atOnce) begin();
      else pending = mine;
    };
    const tick = (now: number) => {
      shown = nextShown(shown, now - last);
      last = now;
      let k = shown;
      while (k > 0 && !frames[k]) k--;
      if (frames[k]) positions.current = placesAt(k);
      // once the view has settled, the worker takes the rest of a long enough entrance
      if (!handed && quiet() && STEPS - 1 - shown > 30) handOver(false);
      // only the bubbles move: the halos and labels stay in their layers
      paintRef.current(false);
      if (k < STEPS - 1) raf = requestAnimationFrame(tick);
      else {
        if (pending) {
          pending = null;
          drawer.current?.stop();
        }
        settle();
      }
    };
    if (!handed && quiet()) handOver(true);
    if (!off) raf = requestAnimationFrame(tick);
    return () => {
      sim.stop();
      cancelAnimationFrame(raf);
      positions.current = null;
      if ((off && offEntrance.current === off) || pending) {
        offEntrance.current = null;
        drawer.current?.stop();
      }
    };
  }, [level, bubbles, fitTarget, animateView, refitIfOut]);

  // ---- drawing ----
  // The halos' glow (at a quarter of the map's pixels: a soft gradient, which costs the canvas a
  // lot per pixel), their dust, the settled bubbles and the labels are painted into cached layers,
  // repainted only when something they show changed (`draw`); once the halos have grown, glow
  // and dust are joined into one layer at the map's pixels. While the entrance moves the bubbles
  // they are painted straight onto the map between the cached halos and labels, and the idle
  // animation only paints the orbiting specks between the layers (`paint(false)`). While a worker
  // draws the entrance under the map's canvas, this canvas holds the labels alone.
  /* eslint-disable react-hooks/exhaustive-deps -- the drawing reads the layout's canvases through refs; these are the values a frame is drawn from */
  const paint = useCallback(
    (full: boolean) => {
      const canvas = canvasRef.current;
      const wrap = wrapRef.current;
      if (!canvas || !wrap) return;
      const dpr = window.devicePixelRatio || 1;
      const w = wrap.clientWidth || 800;
      const h = wrap.clientHeight || 500;
      const pw = Math.round(w * dpr);
      const ph = Math.round(h * dpr);
      if (canvas.width !== pw || canvas.height !== ph) {
        canvas.width = pw;
        canvas.height = ph;
        canvas.style.width = w + "px";
        canvas.style.height = h + "px";
      }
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
      const va = viewAnim.current;
      if (va) {
        const t = (now - va.at) / va.ms;
        view.current = t >= 1 ? va.to : viewBetween(va.from, va.to, easeInOutCubic(t), w, h);
        if (t >= 1) viewAnim.current = null;
        full = true;
      }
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
        if (!ring) continue;
        const b = kind === "pulse" ? bubbles.find((x) => x.path === ring.path) : undefined;
        const c = b
          ? undefined
          : level.clusters.find(
              (x) => x.path === ring.path || (kind === "pulse" && x.bubbles.length === 0 && ring.path.startsWith(x.path + "/")),
            );
        const at = b ? { x: b.x, y: b.y, r: b.r } : c ? settledHalo(c) : null;
        const got = at ? ringAt(kind, at.r, now - ring.at) : null;
        if (!got) {
          if (now - ring.at >= 1400) ref.current = null;
          continue;
        }
        ctx.strokeStyle = `rgba(255,255,255,${got.alpha})`;
        ctx.lineWidth = 2 / k;
        ctx.beginPath();
        ctx.arc(at!.x, at!.y, got.radius, 0, Math.PI * 2);
        ctx.stroke();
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
    const wrap = wrapRef.current;
    const dpr = window.devicePixelRatio || 1;
    const v = view.current;
    return {
      level,
      filter,
      matches: matches?.paths ?? null,
      hover: hoverPath.current,
      x: v.x,
      y: v.y,
      k: v.k,
      pw: Math.round((wrap?.clientWidth || 800) * dpr),
      ph: Math.round((wrap?.clientHeight || 500) * dpr),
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
    const { x: vx, y: vy, k } = view.current;
    const matchSet = matches?.paths ?? null;
    ctx.font = LABEL_FONT;
    ctx.textBaseline = "middle";
    // labels keep clear of one another, of the zoom buttons and of the map's lower edge (the dock below)
    const taken: { x0: number; y0: number; x1: number; y1: number }[] = [{ x0: w - 8 - 26 - 6, y0: 0, x1: w, y1: 8 + 3 * 26 + 2 * 4 + 6 }];
    const sorted = [...level.clusters].sort((a, b) => b.bytes - a.bytes);
    for (const c of sorted) {
      const halo = settledHalo(c);
      const mode = labelMode(c, level.clusters.length, level.bytes, hoverPath.current === c.path, halo.r * k);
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
    if (!matchSet) {
      ctx.font = HERO_FONT;
      ctx.textAlign = "center";
      ctx.fillStyle = "#f8fafc";
      for (const b of heroes) {
        if (b.r * k < 11) continue;
        ctx.fillText(`${middleCut(b.name, 30)} · ${mapBytes(b.size)}`, vx + b.x * k, vy + (b.y - b.r) * k - 8);
      }
      ctx.textAlign = "start";
    }
    const selection = selectedRef.current;
    layers.current.selection = selection;
    if (selection) {
      const b = bubbles.find((x) => x.path === selection);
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
    return layer;
  };

  paintRef.current = paint;
  const draw = useCallback(() => {
    layers.current.version++;
    paint(true);
    kickRef.current();
  }, [paint]);

  // the frame loop: runs while a view change, a crossfade, a ring or the halos' growth is under
  // way, then idles at one frame per 33 ms while specks are live, and stops otherwise
  const kickRef = useRef<() => void>(() => {});
  // what the running loop paints with: always this render's
  const latest = useRef({ paint, level, specksOn, offStale, lookNow, sceneNow });
  latest.current = { paint, level, specksOn, offStale, lookNow, sceneNow };
  kickRef.current = () => {
    if (loop.current.raf) return;
    const frame = (now: number) => {
      loop.current.raf = 0;
      const { paint: p, level: l, specksOn: live, offStale: stale } = latest.current;
      // while a worker draws the entrance the loop rests (the entrance's end starts it again),
      // unless something else is to be shown: then the page takes the drawing back
      const off = offEntrance.current;
      if (off) {
        if (!stale(off)) return;
        off.takeover();
      }
      const busy =
        viewAnim.current !== null ||
        fade.current !== null ||
        pulse.current !== null ||
        flash.current !== null ||
        (entered.current.level === l && now - entered.current.at < 1200);
      const idle = !busy && live() && l.clusters.some((c) => c.folded && c.specks.length > 0);
      // while the entrance runs, its own frames paint (the specks with them); rings and the
      // crossfade are painted over the cached layers, which `paint` itself redraws while the view
      // moves or the halos grow
      const entering = positions.current !== null;
      if (busy) {
        if (!entering) p(false);
      } else if (idle && !entering && idleFrameDue(now, loop.current.lastIdle)) {
        loop.current.lastIdle = now;
        p(false);
      }
      if (busy || idle) loop.current.raf = requestAnimationFrame(frame);
    };
    loop.current.raf = requestAnimationFrame(frame);
  };
  useEffect(() => {
    const wake = () => kickRef.current();
    window.addEventListener("focus", wake);
    return () => {
      window.removeEventListener("focus", wake);
      cancelAnimationFrame(loop.current.raf);
      loop.current.raf = 0;
      drawer.current?.dispose();
      drawer.current = null;
    };
  }, []);
  // the filter's zoom in type grouping: the chosen types' clusters fill 70 % of the map; clearing it refits
  const lastFilter = useRef(filter);
  useEffect(() => {
    if (lastFilter.current === filter) return;
    lastFilter.current = filter;
    const wrap = wrapRef.current;
    if (grouping !== "type" || !wrap) return;
    userFramed.current = false;
    if (!filter) return animateView(fitTarget(), FILTER_ZOOM_MS);
    const chosen = (c: Cluster) => filter.has(c.path.slice(c.path.lastIndexOf("/") + 1) as Category);
    if (!level.clusters.some(chosen)) return;
    animateView(viewFilling(boundsOf(level, chosen), wrap.clientWidth || 800, wrap.clientHeight || 500, 64), FILTER_ZOOM_MS);
  }, [filter, grouping, level, fitTarget, animateView]);
  drawRef.current = draw;
  useEffect(() => draw(), [draw]);
  // a new selection changes only its name pill: the labels layer is repainted, the rest reused
  useEffect(() => paint(false), [selected, paint]);
  useEffect(() => {
    const ro = new ResizeObserver(() => {
      if (!userFramed.current) fit();
      drawRef.current();
    });
    if (wrapRef.current) ro.observe(wrapRef.current);
    return () => ro.disconnect();
  }, [fit]);

  // ---- pointer ----
  const toLayout = (e: { clientX: number; clientY: number }) => {
    const rect = canvasRef.current!.getBoundingClientRect();
    const sx = e.clientX - rect.left;
    const sy = e.clientY - rect.top;
    return { sx, sy, x: (sx - view.current.x) / view.current.k, y: (sy - view.current.y) / view.current.k };
  };
  const thingAt = (x: number, y: number): { bubble?: Bubble; cluster?: Cluster } => {
    const b = hits.find(x, y, maxR + 2);
    if (b && Math.hypot(b.x - x, b.y - y) <= b.r) return { bubble: b, cluster: level.clusters.find((c) => c.path === b.cluster) };
    for (const c of level.clusters) {
      const h = settledHalo(c);
      if (!c.loose && Math.hypot(h.x - x, h.y - y) <= Math.max(h.r, c.space)) return { cluster: c };
    }
    return {};
  };
  const drag = useRef<{ x: number; y: number; vx: number; vy: number; moved: boolean } | null>(null);
  const onDown = (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    drag.current = { x: e.clientX, y: e.clientY, vx: view.current.x, vy: view.current.y, moved: false };
  };
  const onMove = (e: ReactMouseEvent) => {
    const d = drag.current;
    if (d) {
      const dx = e.clientX - d.x;
      const dy = e.clientY - d.y;
      if (d.moved || Math.hypot(dx, dy) > 4) {
        d.moved = true;
        userFramed.current = true;
        view.current = { ...view.current, x: d.vx + dx, y: d.vy + dy };
        draw();
        return;
      }
    }
    const p = toLayout(e);
    const t = thingAt(p.x, p.y);
    const path = t.bubble?.path ?? t.cluster?.path ?? null;
    if (path !== hoverPath.current) {
      hoverPath.current = path;
      draw();
    }
    if (t.bubble) {
      const folder = t.bubble.folder.split("/").slice(1).join("/");
      setHover({ text: `${t.bubble.name} ${"/" + folder} · ${mapBytes(t.bubble.size)}`, x: p.sx, y: p.sy });
    } else if (t.cluster) {
      const c = t.cluster;
      const drawn = c.bubbles.length;
      setHover({
        text:
          `${c.name} ${mapBytes(c.bytes)} · ${plural(c.count, "file")}` +
          (c.folded ? ` · ${drawn.toLocaleString()} drawn, ${c.folded.count.toLocaleString()} in dust` : ""),
        x: p.sx,
        y: p.sy,
      });
    } else setHover(null);
  };
  const background = () => {
    const step = escapeStep({ selected: selected !== null, dimmed: false, filter: filter !== null, atRoot: focus === index.root });
    if (step === "clearSelection") setSelected(null);
    else if (step === "clearFilter") setFilter(null);
    else if (step === "up") goUp(parentPath(index, focus) ?? index.root);
  };
  /** A folder chosen in the tree: its parent becomes the focus and the folder flashes. */
  const showFolder = (path: string) => {
    setFocus(parentPath(index, path) ?? index.root);
    flash.current = { path, at: performance.now() };
    kickRef.current();
  };
  /** Focuses a folder above the current one, zooming out of the folder that was left. */
  const goUp = (to: string) => {
    if (to === focus) return;
    nextChange.current = { direction: "out", halo: null, left: focus };
    setFocus(to);
  };
  const openCluster = (c: Cluster) => {
    if (grouping === "folder") {
      if (!c.loose && index.folders.has(c.path)) {
        userFramed.current = false;
        nextChange.current = { direction: "in", halo: settledHalo(c), left: null };
        setFocus(c.path);
      }
    } else setFilter(openTypeCluster(filter, c.path.slice(c.path.lastIndexOf("/") + 1) as Category));
  };
  const onUp = (e: ReactMouseEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved) return;
    const p = toLayout(e);
    const t = thingAt(p.x, p.y);
    const wrap = wrapRef.current!;
    if (t.bubble && t.cluster) {
      const small = settledHalo(t.cluster).r * view.current.k < Math.min(wrap.clientWidth, wrap.clientHeight) / 4;
      const alone = filter && filter.size === 1 && filter.has(t.bubble.category);
      if (grouping === "type" && small && !alone) openCluster(t.cluster);
      else select(t.bubble.path);
    } else if (t.cluster) openCluster(t.cluster);
    else background();
  };
  const onWheel = (e: React.WheelEvent) => {
    const p = toLayout(e);
    const k = clampZoom(view.current.k * Math.exp(-0.0022 * e.deltaY));
    view.current = { x: p.sx - p.x * k, y: p.sy - p.y * k, k };
    userFramed.current = true;
    draw();
  };
  const zoomBy = (f: number) => {
    const wrap = wrapRef.current!;
    const cx = wrap.clientWidth / 2;
    const cy = wrap.clientHeight / 2;
    const { x, y, k } = view.current;
    const nk = clampZoom(k * f);
    view.current = { x: cx - ((cx - x) / k) * nk, y: cy - ((cy - y) / k) * nk, k: nk };
    userFramed.current = true;
    draw();
  };
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    const p = toLayout(e);
    const t = thingAt(p.x, p.y);
    const path = t.bubble?.path ?? (t.cluster && !t.cluster.loose && grouping === "folder" ? t.cluster.path : null);
    if (path) setMenu({ x: p.sx, y: p.sy, path, folder: !t.bubble, from: "map" });
  };

  // ---- Escape ----
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return;
      const a = document.activeElement;
      if (a && (a.tagName === "INPUT" || a.tagName === "TEXTAREA" || (a as HTMLElement).isContentEditable)) return;
      if (menu) {
        setMenu(null);
        return;
      }
      if (document.querySelector("[aria-modal='true']")) return;
      background();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const reveal = (path: string) => {
    const full = onMount(props.mountPoint, path);
    if (full === null) return;
    void invoke("plugin:opener|reveal_item_in_dir", { paths: [full] }).catch(() => {});
  };

  const bar = props.capacity
    ? capacityBar(index.folders.get(index.root)!.byCategory, props.capacity.total, props.capacity.free, filter)
    : null;
  const largest = index.folders.get(index.root)!.sample.slice(0, 150);

  return (
    <div className="sm" data-testid="space-map">
      <Crumbs root={index.root} focus={focus} onUp={goUp} />
      <div className="sm-main">
        <aside className="sm-panel" style={{ width: panelWidth }}>
          <div className="sm-switch" role="tablist">
            <button type="button" role="tab" aria-selected={panel === "tree"} onClick={() => setPanel("tree")}>
              Tree
            </button>
            <button type="button" role="tab" aria-selected={panel === "largest"} onClick={() => setPanel("largest")}>
              Largest
            </button>
          </div>
          {panel === "tree" ? (
            text && props.search ? (
              !answer || answer.q !== text ? (
                <div className="sm-note">Searching…</div>
              ) : !answer.result?.tree ? (
                <div className="sm-note">No matches.</div>
              ) : (
                <TreePanel
                  tree={answer.result.tree}
                  loadFolder={props.loadFolder}
                  selected={selected}
                  expandTo={expandTo}
                  onFile={select}
                  onFolder={showFolder}
                  onUnreadable={props.onUnreadable}
                  onMenu={(x, y, path, folder) => setMenu({ x, y, path, folder, from: "tree" })}
                />
              )
            ) : (
              <TreePanel
                tree={props.tree}
                loadFolder={props.loadFolder}
                selected={selected}
                expandTo={expandTo}
                onFile={select}
                onFolder={showFolder}
                onUnreadable={props.onUnreadable}
                onMenu={(x, y, path, folder) => setMenu({ x, y, path, folder, from: "tree" })}
              />
            )
          ) : (
            <LargestList files={largest} onFile={select} />
          )}
          <PanelResize width={panelWidth} onWidth={setPanelWidth} />
        </aside>
        <div className="sm-stage">
          {matches && !matches.pending && (
            <div className="sm-matches" data-testid="space-map-matches">
              {matches.total.toLocaleString()} {matches.total === 1 ? "match" : "matches"} · {mapBytes(matches.bytes)}
            </div>
          )}
          <div className="sm-canvas" ref={wrapRef}>
            <canvas ref={offCanvasRef} className="sm-offpage" aria-hidden="true" />
            <canvas
              ref={canvasRef}
              onMouseDown={onDown}
              onMouseMove={onMove}
              onMouseUp={onUp}
              onMouseLeave={() => {
                setHover(null);
                hoverPath.current = null;
                drag.current = null;
              }}
              onWheel={onWheel}
              onContextMenu={onContext}
              data-testid="space-map-canvas"
            />
            {hover && (
              <div className="sm-tip" style={{ left: hover.x + 12, top: hover.y + 12 }}>
                {hover.text}
              </div>
            )}
            {callout && callout.path === selected && (
              <div className="sm-callout" data-testid="still-callout">
                <img src={callout.src} alt="" />
                <span>{callout.path.slice(callout.path.lastIndexOf("/") + 1)}</span>
              </div>
            )}
            <ZoomButtons
              onZoom={zoomBy}
              onFit={() => {
                userFramed.current = false;
                fit();
                draw();
              }}
            />
            {menu && (
              <MapMenu
                menu={menu}
                mounted={!!props.mountPoint}
                revealHint={revealHint}
                onReveal={() => {
                  reveal(menu.path);
                  setMenu(null);
                }}
                onShow={() => {
                  if (menu.from === "map") {
                    setPanel("tree");
                    setExpandTo(menu.path);
                  } else if (menu.folder) setFocus(menu.path);
                  else select(menu.path);
                  setMenu(null);
                  setRevealHint(null);
                }}
                onClose={() => setMenu(null)}
              />
            )}
          </div>
          <div className="sm-dock">
            <Legend filter={filter} onFilter={setFilter} grouping={grouping} onGrouping={setGrouping} />
            {bar && <CapacityStrip bar={bar} />}
          </div>
        </div>
      </div>
    </div>
  );
}

function domCanvas(w: number, h: number): Canvas2D {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c;
}
// a soft glow around a large bubble, one sprite per colour
const glowSprite = glowSprites(domCanvas);

function findFile(index: MapIndex, path: string): MapFile | undefined {
  const folder = index.folders.get(path.slice(0, Math.max(0, path.lastIndexOf("/"))));
  return folder?.files.find((f) => f.path === path);
}

// One frame request at a time: a newer one makes the waiting one fail as superseded; the last 40 answers kept.
const previews = new Map<string, string>();
let waiting: { reject: (e: Error) => void } | null = null;
let chain: Promise<unknown> = Promise.resolve();
function previewFrame(fullPath: string): Promise<string | null> {
  const kept = previews.get(fullPath);
  if (kept) return Promise.resolve(kept);
  const args = framePreviewArgs(fullPath);
  if (!args) return Promise.resolve(null);
  waiting?.reject(new Error("superseded"));
  return new Promise<string | null>((resolve, reject) => {
    const me = { reject };
    waiting = me;
    chain = chain.then(async () => {
      if (waiting !== me) return;
      waiting = null;
      try {
        const b64 = await invoke<string>("decode_frame_preview", args);
        const src = "data:image/jpeg;base64," + b64;
        previews.set(fullPath, src);
        if (previews.size > 40) previews.delete(previews.keys().next().value!);
        resolve(src);
      } catch {
        resolve(null);
      }
    });
  });
}

function middleCut(s: string, max: number): string {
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
