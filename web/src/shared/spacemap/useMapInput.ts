// The map's pointer and keys: dragging pans, the wheel and the zoom buttons zoom, the tip follows
// the pointer, a click opens, selects or steps back, a right-click asks for the menu, and Escape
// closes the menu or steps back (not while typing, nor under a dialog).
import {
  type MouseEvent as ReactMouseEvent,
  type MutableRefObject,
  type RefObject,
  type WheelEvent,
  useEffect,
  useRef,
  useState,
} from "react";
import type { Quadtree } from "d3-quadtree";
import type { Category } from "./types";
import type { Bubble, Cluster, Grouping, Level } from "./layout";
import type { View } from "./motion";
import { clickAction, hoverText, menuPath, thingAt, toLayout, wheelZoom, zoomAbout } from "./hitTest";
import type { MapMenuAt } from "./MapParts";

export interface MapPointerParts {
  canvasRef: RefObject<HTMLCanvasElement | null>;
  wrapRef: RefObject<HTMLElement | null>;
  view: MutableRefObject<View>;
  userFramed: MutableRefObject<boolean>;
  /** The hovered bubble's or cluster's path, as the drawing reads it. */
  hoverPath: MutableRefObject<string | null>;
  draw: () => void;
  level: Level;
  hits: Quadtree<Bubble>;
  maxR: number;
  grouping: Grouping;
  filter: Set<Category> | null;
  select: (path: string) => void;
  openCluster: (c: Cluster) => void;
  /** A click on the background (and Escape): one step back. */
  background: () => void;
  onMenu: (at: MapMenuAt) => void;
}

export function useMapPointer(p: MapPointerParts) {
  const [hover, setHover] = useState<{ text: string; x: number; y: number } | null>(null);
  const drag = useRef<{ x: number; y: number; vx: number; vy: number; moved: boolean } | null>(null);
  const { view, userFramed, hoverPath, draw } = p;
  const at = (e: { clientX: number; clientY: number }) => toLayout(p.canvasRef.current!.getBoundingClientRect(), view.current, e);
  const thing = (x: number, y: number) => thingAt(p.hits, p.maxR, p.level.clusters, x, y);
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
    const pt = at(e);
    const t = thing(pt.x, pt.y);
    const path = t.bubble?.path ?? t.cluster?.path ?? null;
    if (path !== hoverPath.current) {
      hoverPath.current = path;
      draw();
    }
    const text = hoverText(t);
    setHover(text === null ? null : { text, x: pt.sx, y: pt.sy });
  };
  const onUp = (e: ReactMouseEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved) return;
    const pt = at(e);
    const t = thing(pt.x, pt.y);
    const wrap = p.wrapRef.current!;
    const act = clickAction(t, { k: view.current.k, w: wrap.clientWidth, h: wrap.clientHeight, grouping: p.grouping, filter: p.filter });
    if (act.kind === "open") p.openCluster(act.cluster);
    else if (act.kind === "select") p.select(act.path);
    else p.background();
  };
  const onLeave = () => {
    setHover(null);
    hoverPath.current = null;
    drag.current = null;
  };
  const onWheel = (e: WheelEvent) => {
    view.current = wheelZoom(view.current, at(e), e.deltaY);
    userFramed.current = true;
    draw();
  };
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    const pt = at(e);
    const t = thing(pt.x, pt.y);
    const path = menuPath(t, p.grouping);
    if (path) p.onMenu({ x: pt.sx, y: pt.sy, path, folder: !t.bubble, from: "map" });
  };
  /** The zoom buttons: about the map's centre. */
  const zoomBy = (f: number) => {
    const wrap = p.wrapRef.current!;
    view.current = zoomAbout(view.current, wrap.clientWidth / 2, wrap.clientHeight / 2, f);
    userFramed.current = true;
    draw();
  };
  return {
    hover,
    handlers: { onMouseDown: onDown, onMouseMove: onMove, onMouseUp: onUp, onMouseLeave: onLeave, onWheel, onContextMenu: onContext },
    zoomBy,
  };
}

/** Escape closes the menu, else steps back, unless a field has the keys or a dialog is open. */
export function useEscapeKey(menuOpen: boolean, closeMenu: () => void, stepBack: () => void) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return;
      const a = document.activeElement;
      if (a && (a.tagName === "INPUT" || a.tagName === "TEXTAREA" || (a as HTMLElement).isContentEditable)) return;
      if (menuOpen) {
        closeMenu();
        return;
      }
      if (document.querySelector("[aria-modal='true']")) return;
      stepBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
}
