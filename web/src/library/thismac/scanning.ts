// Whether a local scan of a volume runs, as both library parts follow it: the lock's holder,
// "agent://local-scan-started" / "agent://local-scan-done", and the walk's file count.
import { useEffect, useState } from "react";
import { listen } from "../../shared/shell";
import { AgentEvent, NativeEvent } from "../../shared/frame/events";
import { onTaskChannelChange, taskChannelHolder, taskChannelKind } from "../../shared/scans";

export function lockedLocalKey(): string | null {
  const holder = taskChannelHolder();
  return holder && holder.startsWith("local:") && taskChannelKind() === "local" ? holder.slice("local:".length) : null;
}

export interface ScanFollow {
  volumeKey: string;
  path: string | null;
  files: number;
  saving: boolean;
}

/** Follows the local scan of `only` (any volume when null); null while none runs. */
export function useLocalScan(only: string | null): ScanFollow | null {
  const [s, setS] = useState<ScanFollow | null>(() => {
    const k = lockedLocalKey();
    return k !== null && (only === null || k === only) ? { volumeKey: k, path: null, files: 0, saving: false } : null;
  });
  useEffect(() => {
    let alive = true;
    const offs: (() => void)[] = [];
    const on = <T>(event: string, h: (p: T) => void) =>
      listen<T>(event, (e) => h(e.payload)).then(
        (off) => (alive ? offs.push(() => void off()) : void off()),
        () => {},
      );
    on<{ volumeKey?: string; path?: string }>(AgentEvent.localScanStarted, (p) => {
      if (!p?.volumeKey || (only !== null && p.volumeKey !== only)) return;
      setS({ volumeKey: p.volumeKey, path: p.path ?? null, files: 0, saving: false });
    });
    on<{ volumeKey?: string }>(AgentEvent.localScanDone, (p) => {
      setS((cur) => (cur && (!p?.volumeKey || p.volumeKey === cur.volumeKey) ? null : cur));
    });
    on<{ files?: number }>(NativeEvent.snapshotProgress, (p) => setS((cur) => (cur ? { ...cur, files: p?.files ?? cur.files } : cur)));
    on("localscan://saving", () => setS((cur) => (cur ? { ...cur, saving: true } : cur)));
    offs.push(
      onTaskChannelChange(() => {
        const k = lockedLocalKey();
        if (k === null) setS(null);
        else if (only === null || k === only) setS((cur) => cur ?? { volumeKey: k, path: null, files: 0, saving: false });
      }),
    );
    return () => {
      alive = false;
      for (const o of offs) o();
    };
  }, [only]);
  return s;
}
