// The verification queue, as the popover (compact, under a group title) and the library show
// it: the "now" items ("Up next") and then the overnight ones ("Tonight"), each row with its
// kind and state and "✕" to remove it. A row is dragged within its group once the pointer moved
// 4 pixels; Escape cancels; the running row does not move.
import { useEffect, useRef, useState } from "react";
import {
  dequeueVerify,
  listVerifyQueue,
  moveVerifyItem,
  onTaskChannelChange,
  onVerifyQueueChange,
  taskChannelHolder,
  taskChannelKind,
  type VerifyQueueItem,
} from "../scans";
import { DRAG_START_PX, dropTarget, groupOf, groupTitle, isRunning, kindText, stateText, type RowBox } from "./queueView";

function useQueue() {
  const [items, setItems] = useState<VerifyQueueItem[]>(() => listVerifyQueue());
  const [channel, setChannel] = useState(() => ({ owner: taskChannelHolder(), kind: taskChannelKind() }));
  useEffect(() => {
    const offQ = onVerifyQueueChange(() => setItems(listVerifyQueue()));
    const offC = onTaskChannelChange(() => setChannel({ owner: taskChannelHolder(), kind: taskChannelKind() }));
    return () => {
      offQ();
      offC();
    };
  }, []);
  return { items, channel };
}

export function VerifyQueueView({ connected, compact = false }: { connected: ReadonlySet<string>; compact?: boolean }) {
  const { items, channel } = useQueue();
  const list = useRef<HTMLUListElement>(null);
  const drag = useRef<{ id: string; y0: number; moving: boolean } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);

  useEffect(() => {
    const boxes = (): RowBox[] =>
      [...(list.current?.querySelectorAll<HTMLElement>("li[data-item]") ?? [])].map((el) => {
        const r = el.getBoundingClientRect();
        return { id: el.dataset.item!, group: el.dataset.group as RowBox["group"], top: r.top, bottom: r.bottom };
      });
    const end = () => {
      drag.current = null;
      setDragging(null);
    };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      if (!d.moving && Math.abs(e.clientY - d.y0) >= DRAG_START_PX) {
        d.moving = true;
        setDragging(d.id);
      }
    };
    const up = (e: PointerEvent) => {
      const d = drag.current;
      if (d?.moving) {
        const t = dropTarget(boxes(), d.id, e.clientY);
        if (t) moveVerifyItem(d.id, t.before);
      }
      end();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && drag.current) end();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("keydown", key);
    };
  }, []);

  if (items.length === 0) return null;
  const both = items.some((i) => groupOf(i) === "now") && items.some((i) => groupOf(i) === "overnight");
  const title = groupTitle(items);
  const rows = (group: "now" | "overnight") =>
    items
      .filter((i) => groupOf(i) === group)
      .map((i) => {
        const running = isRunning(i, channel);
        return (
          <li
            key={i.id}
            data-item={i.id}
            data-group={group}
            className={dragging === i.id ? "dragging" : undefined}
            onPointerDown={(e) => {
              if (running || (e.target as HTMLElement).closest("button")) return;
              drag.current = { id: i.id, y0: e.clientY, moving: false };
            }}
          >
            <span className="q-label">{i.driveLabel || "Drive"}</span>{" "}
            <span className="q-state">
              {kindText(i)} · {stateText(i, channel, connected)}
            </span>
            <button type="button" title="Remove from queue" onClick={() => dequeueVerify(i.id)}>
              ✕
            </button>
          </li>
        );
      });
  return (
    <section className={compact ? "pop-queue" : "lib-card lib-queue"} data-testid="verify-queue">
      {compact && title && <h3>{title}</h3>}
      <ul ref={list}>
        {both && <li className="q-head">Up next</li>}
        {rows("now")}
        {both && <li className="q-head">Tonight</li>}
        {rows("overnight")}
      </ul>
    </section>
  );
}
