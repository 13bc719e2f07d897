// The map's frame loop: runs while a view change, a crossfade, a ring or the halos' growth is
// under way, then idles at one frame per 33 ms while specks are live, and stops otherwise. A
// window that gets the focus back wakes it.
import { type MutableRefObject, useEffect, useRef } from "react";
import { idleFrameDue } from "./motion";
import type { MapMotion } from "./useMapMotion";
import type { useMapCanvas } from "./useMapCanvas";
import type { MapPainting } from "./useMapPaint";

/** Sets `motion.kickRef` to start the loop (once: a running loop goes on); stops it and the entrance's worker on unmount. */
export function useFrameLoop(canvas: ReturnType<typeof useMapCanvas>, motion: MapMotion, latest: MutableRefObject<MapPainting>) {
  const { drawer, offEntrance } = canvas;
  const { kickRef, viewAnim, fade, pulse, flash, entered, positions } = motion;
  const loop = useRef<{ raf: number; lastIdle: number }>({ raf: 0, lastIdle: 0 });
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
  }, [kickRef, drawer]);
}
