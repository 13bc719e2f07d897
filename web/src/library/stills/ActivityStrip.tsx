// The library's quiet strip while the popover's sweep runs and no drive task is shown: a bar
// filled to the drives done, the phase ("Getting previews", or "Syncing to the cloud" while the
// sweep's upload reports progress), the drive, the count of drives and a "Stop" button.
import { useEffect, useRef, useState } from "react";
import { AgentEvent, CloudEvent } from "../../shared/frame/events";
import { onTaskChannelChange, taskChannelHolder } from "../../shared/scans/channel";
import { emit, listen } from "../../shared/shell";

interface Sweep {
  active: boolean;
  done: number;
  total: number;
  label: string | null;
}

/** Subscribes to an event for as long as the component is shown. */
function useEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let off: (() => Promise<void>) | null = null;
    let live = true;
    void listen<T>(name, (e) => latest.current(e.payload)).then(
      (u) => (live ? (off = u) : void u()),
      () => {},
    );
    return () => {
      live = false;
      void off?.();
    };
  }, [name]);
}

export function ActivityStrip() {
  const [sweep, setSweep] = useState<Sweep>({ active: false, done: 0, total: 0, label: null });
  const [uploading, setUploading] = useState(false);
  const [task, setTask] = useState<string | null>(() => taskChannelHolder());
  useEffect(() => onTaskChannelChange(() => setTask(taskChannelHolder())), []);
  useEvent<Partial<Sweep>>(CloudEvent.sweep, (p) => {
    const active = p?.active === true;
    setSweep({ active, done: Number(p?.done) || 0, total: Number(p?.total) || 0, label: typeof p?.label === "string" ? p.label : null });
    if (!active) setUploading(false);
  });
  useEvent<{ done?: unknown; total?: unknown }>(CloudEvent.progress, (p) => {
    const total = Number(p?.total) || 0;
    setUploading(total > 0 && (Number(p?.done) || 0) < total);
  });
  if (!sweep.active || task !== null) return null;
  const pct = sweep.total > 0 ? Math.min(100, (sweep.done / sweep.total) * 100) : 0;
  return (
    <div className="stills-strip" role="status" data-testid="stills-strip">
      <span className="stills-strip-bar" style={{ width: `${pct}%` }} aria-hidden="true" />
      <span className="stills-spinner" aria-hidden="true" />
      {uploading ? (
        <span title="Uploading preview thumbnails so you can browse them on the web.">Syncing to the cloud</span>
      ) : (
        <span title="Copying preview thumbnails from your account onto this Mac.">Getting previews</span>
      )}
      {sweep.label && <span className="stills-strip-drive">{sweep.label}</span>}
      {sweep.total > 0 && (
        <span>
          {Math.min(sweep.done + 1, sweep.total)} of {sweep.total} drives
        </span>
      )}
      <button
        type="button"
        title="Stop syncing previews. Files you open will still fetch their own."
        onClick={() => void emit(AgentEvent.cancelPreviewSweep).catch(() => {})}
      >
        Stop
      </button>
    </div>
  );
}
