// How the map's view moves: its place and zoom, the zoom or crossfade a level change is shown
// with, the refit of a settled level, the filter's zoom, the pulse and flash rings, and the
// entrance's clock and bubble places. The frame loop that shows them is woken through `kickRef`.
import { type RefObject, useCallback, useEffect, useRef } from "react";
import type { Category } from "./types";
import { type Cluster, type Grouping, type Level, fitView, settledHalo } from "./layout";
import { type View, easeInOutCubic, focusChange, needsRefit, viewBetween, viewFilling, FILTER_ZOOM_MS } from "./motion";
import { type Ring, boundsOf } from "./labels";
import { EMPTY_LEVEL } from "./useLevel";

export const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/** The change the next level is shown with (set when a cluster is opened or the focus goes up). */
export interface NextChange {
  direction: "in" | "out";
  halo: { x: number; y: number; r: number } | null;
  left: string | null;
}

export function useMapMotion(wrapRef: RefObject<HTMLElement | null>, level: Level) {
  const view = useRef({ x: 0, y: 0, k: 1 });
  const userFramed = useRef(false);
  const positions = useRef<Float64Array | null>(null);
  const pulse = useRef<Ring | null>(null);
  const flash = useRef<Ring | null>(null);
  // the level's entrance start (for fade-ins, halo growth and the specks' fade-in moments)
  const entered = useRef<{ level: Level | null; at: number }>({ level: null, at: 0 });
  // a running view change: zoom between two views, or a crossfade of the new level
  const viewAnim = useRef<{ from: View; to: View; at: number; ms: number } | null>(null);
  const fade = useRef<{ at: number } | null>(null);
  const nextChange = useRef<NextChange | null>(null);
  // the focus of the level shown last
  const shownFocus = useRef<string | null>(null);
  // wakes the frame loop (set by `useFrameLoop`)
  const kickRef = useRef<() => void>(() => {});

  const fitTarget = useCallback((): View => {
    const wrap = wrapRef.current;
    return fitView(boundsOf(level), wrap?.clientWidth || 800, wrap?.clientHeight || 500, 64);
  }, [level, wrapRef]);
  const fit = useCallback(() => {
    if (!wrapRef.current) return;
    viewAnim.current = null;
    view.current = fitTarget();
  }, [fitTarget, wrapRef]);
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
  }, [level, fitTarget, animateView, wrapRef]);

  return {
    view,
    userFramed,
    positions,
    pulse,
    flash,
    entered,
    viewAnim,
    fade,
    nextChange,
    shownFocus,
    kickRef,
    fitTarget,
    fit,
    animateView,
    refitIfOut,
  };
}

export type MapMotion = ReturnType<typeof useMapMotion>;

/**
 * Frames a level that has just come (unless the user framed the map): zoomed into the opened
 * cluster or out of the folder that was left, crossfaded when nothing explains the new focus (a
 * file chosen elsewhere), else fitted at once.
 */
export function frameLevel(
  m: Pick<MapMotion, "shownFocus" | "nextChange" | "userFramed" | "view" | "viewAnim" | "fade" | "fitTarget" | "animateView">,
  level: Level,
  wrap: HTMLElement | null,
) {
  const { shownFocus, nextChange, userFramed, view, viewAnim, fade } = m;
  // a focus change that no cluster click or way up explains (a file chosen elsewhere) crossfades
  const moved = shownFocus.current !== null && level !== EMPTY_LEVEL && shownFocus.current !== level.focus;
  if (level !== EMPTY_LEVEL) shownFocus.current = level.focus;
  const change = nextChange.current ?? (moved ? { direction: "in" as const, halo: null, left: null } : null);
  nextChange.current = null;
  if (!userFramed.current) {
    const target = m.fitTarget();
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
    if (how.kind === "zoom") m.animateView(how.to, how.ms, how.from);
    else {
      viewAnim.current = null;
      view.current = target;
      fade.current = how.kind === "crossfade" ? { at: performance.now() } : null;
    }
  }
}

/** Moves a running view change on to `now` on a stage of `w` × `h`; true when one ran. */
export function stepView(m: Pick<MapMotion, "view" | "viewAnim">, now: number, w: number, h: number): boolean {
  const va = m.viewAnim.current;
  if (!va) return false;
  const t = (now - va.at) / va.ms;
  m.view.current = t >= 1 ? va.to : viewBetween(va.from, va.to, easeInOutCubic(t), w, h);
  if (t >= 1) m.viewAnim.current = null;
  return true;
}

/** The filter's zoom in type grouping: the chosen types' clusters fill 70 % of the map; clearing it refits. */
export function useFilterZoom(
  m: MapMotion,
  wrapRef: RefObject<HTMLElement | null>,
  filter: Set<Category> | null,
  grouping: Grouping,
  level: Level,
) {
  const { userFramed, fitTarget, animateView } = m;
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
  }, [filter, grouping, level, fitTarget, animateView, userFramed, wrapRef]);
}
