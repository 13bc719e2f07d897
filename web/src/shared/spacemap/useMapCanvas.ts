// The map's canvases: the page's own, the one a worker draws the entrance on under it (with the
// worker and the entrance it draws now), the stage they fill, its size in device pixels and its
// resizes.
import { type RefObject, useEffect, useRef } from "react";
import type { Canvas2D } from "./draw";
import type { EntranceDrawer, OffEntrance } from "./entranceDrawer";

export function useMapCanvas() {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  // the canvas a worker draws the entrance on, and the entrance it draws now
  const offCanvasRef = useRef<HTMLCanvasElement>(null);
  const drawer = useRef<EntranceDrawer | null>(null);
  const offEntrance = useRef<OffEntrance | null>(null);
  return { canvasRef, wrapRef, offCanvasRef, drawer, offEntrance };
}

/** The stage's size in CSS pixels (800 × 500 until it has one), the device pixel ratio and the size in device pixels. */
export interface Stage {
  dpr: number;
  w: number;
  h: number;
  pw: number;
  ph: number;
}

export function stageOf(wrap: HTMLElement | null): Stage {
  const dpr = window.devicePixelRatio || 1;
  const w = wrap?.clientWidth || 800;
  const h = wrap?.clientHeight || 500;
  return { dpr, w, h, pw: Math.round(w * dpr), ph: Math.round(h * dpr) };
}

/** Sizes a canvas to the stage: its pixels the device's, its box the stage's. */
export function sizeCanvas(canvas: HTMLCanvasElement, s: Stage) {
  if (canvas.width !== s.pw || canvas.height !== s.ph) {
    canvas.width = s.pw;
    canvas.height = s.ph;
    canvas.style.width = s.w + "px";
    canvas.style.height = s.h + "px";
  }
}

/** Calls `onResize` when the stage changes size, and once each time it starts watching (on mount and when `onResize` changes). */
export function useStageResize(wrapRef: RefObject<HTMLElement | null>, onResize: () => void) {
  useEffect(() => {
    const ro = new ResizeObserver(() => onResize());
    if (wrapRef.current) ro.observe(wrapRef.current);
    return () => ro.disconnect();
  }, [wrapRef, onResize]);
}

export function domCanvas(w: number, h: number): Canvas2D {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c;
}
