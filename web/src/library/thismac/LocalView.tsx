// The library's local view ("Disk space"): the newest stored scan of This Mac through the space
// map, how stale it is, and asking the popover to scan or to stop.
import { useCallback, useEffect, useRef, useState } from "react";
import { emit, invoke } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { type LocalScanMeta, type LocalScanView, foldedFiles, searchScan, volumeUsedBytes } from "../../shared/localscan";
import { chooseScan, relativeTime, staleness } from "../../shared/localscan/rules";
import { SpaceMap } from "../../shared/spacemap/SpaceMap";
import type { ViewProps } from "../frame/views";
import { cachedList, cachedView, loadView, refreshList, storeView } from "./cache";
import { useLocalScan } from "./scanning";
import "./thismac.css";
import { EmptyState } from "../../shared/ui";
import { HardDrive } from "lucide-react";

const nf = new Intl.NumberFormat();

export function LocalView({ route }: ViewProps) {
  const volumeKey = route.volumeKey ?? "local";
  return (
    <LocalViewBody key={volumeKey} volumeKey={volumeKey} path={route.path ?? ""} requested={route.scanId ?? null} find={route.find ?? ""} />
  );
}

function LocalViewBody({ volumeKey, path, requested, find }: { volumeKey: string; path: string; requested: string | null; find: string }) {
  const [rows, setRows] = useState<LocalScanMeta[]>(() => cachedList(volumeKey) ?? []);
  const [shownId, setShownId] = useState<string | null>(() => chooseScan(cachedList(volumeKey) ?? [], requested, false));
  const [view, setView] = useState<LocalScanView | null>(() => (shownId ? (cachedView(volumeKey, shownId) ?? null) : null));
  const [loading, setLoading] = useState(false);
  const [query, setQuery] = useState(find);
  const [used, setUsed] = useState<{ bytes: number | null; at: number }>({ bytes: null, at: Date.now() });
  const [capacity, setCapacity] = useState<{ total: number; free: number } | null>(null);
  const scan = useLocalScan(volumeKey);
  const scanning = scan !== null;
  const request = useRef(0);
  const latestFlag = useRef(false);
  const viewRef = useRef(view);
  viewRef.current = view;

  const show = useCallback(
    async (list: LocalScanMeta[], id: string | null) => {
      const n = ++request.current;
      setShownId(id);
      if (!id) {
        setView(null);
        setLoading(false);
        return;
      }
      const row = list.find((r) => r.id === id);
      const have = cachedView(volumeKey, id);
      if (have && row && have.scannedAt === row.scannedAt) {
        storeView(volumeKey, id, have);
        setView(have);
        setLoading(false);
        return;
      }
      if (!have && !viewRef.current?.tree) setLoading(true);
      const v = await loadView(volumeKey, id);
      if (n !== request.current) return;
      setView(v);
      setLoading(false);
    },
    [volumeKey],
  );

  const relist = useCallback(
    async (latest: boolean) => {
      const list = await refreshList(volumeKey).catch(() => [] as LocalScanMeta[]);
      setRows(list);
      await show(list, chooseScan(list, latest ? null : requested, latest));
    },
    [volumeKey, requested, show],
  );

  useEffect(() => {
    void relist(latestFlag.current);
  }, [relist]);

  // the end of a scan shows the new latest scan
  const wasScanning = useRef(scanning);
  useEffect(() => {
    if (wasScanning.current && !scanning) {
      latestFlag.current = true;
      void relist(true);
    }
    wasScanning.current = scanning;
  }, [scanning, relist]);

  // volume figures: at once, every 60 s and on focus
  useEffect(() => {
    if (!path) return;
    let alive = true;
    const poll = () => {
      void volumeUsedBytes(path).then((b) => alive && setUsed({ bytes: b, at: Date.now() }));
      void invoke<{ total: number; free: number }>("backup_dest_space", { path }).then(
        (s) => alive && s && setCapacity({ total: s.total, free: s.free }),
        () => {},
      );
    };
    poll();
    const t = setInterval(poll, 60_000);
    window.addEventListener("focus", poll);
    return () => {
      alive = false;
      clearInterval(t);
      window.removeEventListener("focus", poll);
    };
  }, [path]);

  const row = rows.find((r) => r.id === shownId);
  const stale = staleness(row, shownId !== null && rows[0]?.id === shownId, scanning, used.bytes, used.at);
  const requestScan = () => void emit(AgentEvent.requestLocalScan, { volumeKey });
  const loader = useCallback((p: string) => (shownId ? foldedFiles(volumeKey, shownId, p) : Promise.resolve([])), [volumeKey, shownId]);
  const searcher = useCallback((q: string) => searchScan(volumeKey, shownId!, q), [volumeKey, shownId]);

  let line;
  if (scanning) line = <span>Scanning… {nf.format(scan.files)} files</span>;
  else if (row)
    line = (
      <span className={stale.stale ? "tm-warn" : ""}>
        Scanned {relativeTime(row.scannedAt, Date.now())}
        {stale.drift && ` · ${stale.drift} since`}
        {stale.stale && (
          <>
            {" · "}
            <button type="button" className="tm-link" onClick={requestScan}>
              Scan to update
            </button>
          </>
        )}
      </span>
    );
  else line = <span>Not scanned yet</span>;

  return (
    <section className="lib-view tm-view" data-testid="view-local">
      <header className="tm-head">
        <div>
          <div className="tm-overline">This Mac</div>
          <h1 className="lib-view-title">Disk space</h1>
          <div className="tm-line" data-testid="local-line">
            {line}
          </div>
        </div>
        {scanning ? (
          <button type="button" className="tm-pill" title="Stop this scan" onClick={() => void emit(AgentEvent.cancelScan, null)}>
            Stop
          </button>
        ) : (
          <button type="button" className="tm-pill" title="Scan this Mac's home folder to map what's using space" onClick={requestScan}>
            Snapshot
          </button>
        )}
      </header>
      {loading ? (
        <div className="tm-note">Loading disk scan…</div>
      ) : view?.tree ? (
        <>
          <input
            className="tm-search"
            type="search"
            placeholder="Search files…"
            spellCheck={false}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <SpaceMap
            tree={view.tree}
            mountPoint={path || null}
            searchText={query}
            loadFolder={loader}
            search={shownId ? searcher : null}
            capacity={capacity}
            // This machine has no Full Disk Access pane to open: the notice shows without an action.
            onUnreadable={undefined}
          />
        </>
      ) : (
        <EmptyState icon={<HardDrive size={28} />} title="Nothing mapped yet">
          No disk scan yet. Snapshot now to map what's using space.
        </EmptyState>
      )}
    </section>
  );
}
