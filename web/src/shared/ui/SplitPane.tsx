// Side panels beside a main area. Each side panel has a handle that drags or, focused, moves
// with the arrow keys; widths are held between their minimum and what leaves the main area its
// minimum, so no panel ever leaves the window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import "./splitpane.css";

export interface SidePanel {
  content: ReactNode;
  /** Starting width in px. */
  size: number;
  min?: number;
  max?: number;
  label: string;
}

export interface SplitPaneProps {
  start?: SidePanel | null;
  end?: SidePanel | null;
  children: ReactNode;
  /** The main area keeps at least this width. */
  mainMin?: number;
  className?: string;
  "data-testid"?: string;
}

const STEP = 16;

export function SplitPane({ start, end, children, mainMin = 240, className, ...rest }: SplitPaneProps) {
  const root = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [sizes, setSizes] = useState({ start: start?.size ?? 0, end: end?.size ?? 0 });

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const clamp = useCallback(
    (side: "start" | "end", v: number, other: number) => {
      const p = side === "start" ? start : end;
      const lo = p?.min ?? 160;
      const room = width > 0 ? width - other - mainMin - 12 : Infinity;
      const hi = Math.min(p?.max ?? Infinity, room);
      return Math.round(Math.max(Math.min(v, hi), Math.min(lo, Math.max(hi, 0))));
    },
    [start, end, width, mainMin],
  );

  const startW = start ? clamp("start", sizes.start, end ? sizes.end : 0) : 0;
  const endW = end ? clamp("end", sizes.end, start ? startW : 0) : 0;

  const drag = useRef<{ side: "start" | "end"; x: number; w: number } | null>(null);
  const onDown = (side: "start" | "end") => (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { side, x: e.clientX, w: side === "start" ? startW : endW };
    e.currentTarget.setPointerCapture(e.pointerId);
    e.preventDefault();
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const next = d.side === "start" ? d.w + dx : d.w - dx;
    setSizes((s) => ({ ...s, [d.side]: clamp(d.side, next, d.side === "start" ? endW : startW) }));
  };
  const onUp = () => {
    drag.current = null;
  };
  const onKey = (side: "start" | "end") => (e: KeyboardEvent<HTMLDivElement>) => {
    const grow = side === "start" ? "ArrowRight" : "ArrowLeft";
    const shrink = side === "start" ? "ArrowLeft" : "ArrowRight";
    if (e.key !== grow && e.key !== shrink) return;
    e.preventDefault();
    const cur = side === "start" ? startW : endW;
    setSizes((s) => ({ ...s, [side]: clamp(side, cur + (e.key === grow ? STEP : -STEP), side === "start" ? endW : startW) }));
  };
  useEffect(
    () => () => {
      drag.current = null;
    },
    [],
  );

  const handle = (side: "start" | "end", p: SidePanel, w: number) => (
    <div
      className="ui-split-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label={"Resize " + p.label}
      tabIndex={0}
      aria-valuenow={w}
      aria-valuemin={p.min ?? 160}
      aria-valuemax={p.max ?? undefined}
      onPointerDown={onDown(side)}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
      onKeyDown={onKey(side)}
    />
  );

  return (
    <div ref={root} className={"ui-split" + (className ? " " + className : "")} data-testid={rest["data-testid"]}>
      {start && (
        <>
          <aside className="ui-split-side" aria-label={start.label} style={{ width: startW }}>
            {start.content}
          </aside>
          {handle("start", start, startW)}
        </>
      )}
      <div className="ui-split-main">{children}</div>
      {end && (
        <>
          {handle("end", end, endW)}
          <aside className="ui-split-side" aria-label={end.label} style={{ width: endW }}>
            {end.content}
          </aside>
        </>
      )}
    </div>
  );
}
