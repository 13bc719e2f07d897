// The level's entrance: its bubbles fly in from a spiral to their places over the simulation's
// steps, shown at 60 per second. The entrance is drawn by a worker when the page can hand it a
// canvas: from its start when the view stays put, else once the view change is over. The page's
// canvas keeps the labels over it, and takes the drawing back at the end or as soon as anything
// else is to be shown.
import { type MutableRefObject, useEffect } from "react";
import type { Bubble, Level } from "./layout";
import { STEPS, type SimInput, startPlaces } from "./sim";
import { entrancePlaces, nextShown } from "./draw";
import { EntranceDrawer, type OffEntrance, canDrawOffPage, runEntrance } from "./entranceDrawer";
import { type MapMotion, frameLevel, reducedMotion } from "./useMapMotion";
import type { useMapCanvas } from "./useMapCanvas";
import type { MapPainting } from "./useMapPaint";

/** Frames each new level and runs its entrance; `layers` counts the versions of what the labels show. */
export function useEntrance(
  level: Level,
  bubbles: Bubble[],
  canvas: ReturnType<typeof useMapCanvas>,
  motion: MapMotion,
  layers: MutableRefObject<{ version: number }>,
  latest: MutableRefObject<MapPainting>,
) {
  const { wrapRef, offCanvasRef, drawer, offEntrance } = canvas;
  const { positions, entered, viewAnim, fade, pulse, flash, kickRef, fitTarget, animateView, refitIfOut } = motion;
  const { shownFocus, nextChange, userFramed, view } = motion;
  useEffect(() => {
    frameLevel({ shownFocus, nextChange, userFramed, view, viewAnim, fade, fitTarget, animateView }, level, wrapRef.current);
    positions.current = null;
    entered.current = { level, at: reducedMotion() ? -Infinity : performance.now() };
    layers.current.version++;
    if (bubbles.length === 0 || reducedMotion()) {
      latest.current.draw();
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
      latest.current.draw();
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
            latest.current.paint(false);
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
      latest.current.paint(false);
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
  }, [
    level,
    bubbles,
    fitTarget,
    animateView,
    refitIfOut,
    // the rest are refs, the same on every render
    drawer,
    entered,
    fade,
    flash,
    kickRef,
    latest,
    layers,
    nextChange,
    offCanvasRef,
    offEntrance,
    positions,
    pulse,
    shownFocus,
    userFramed,
    view,
    viewAnim,
    wrapRef,
  ]);
}
