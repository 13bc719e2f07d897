// The library's Search view: the title bar's query across the drive records of the context, the
// files of every drive's latest scan (with clip metadata and field filters) and This Mac.
import { useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { DRIVE_RECORDS_KEY, type DriveRecord, fetchDriveRecords } from "../../shared/drives/records";
import { searchScan } from "../../shared/localscan";
import { type CorpusEntry, type FileHit, type FileIndex, buildIndex, runSliced, searchIndex } from "../../shared/search/fileIndex";
import { type ClipMeta, parseQuery } from "../../shared/search/query";
import { mapBytes } from "../../shared/spacemap/types";
import { navigate } from "../frame/router";
import type { ViewProps } from "../frame/views";
import { currentContext } from "../drives/data";
import {
  type CaptureMeta,
  type LocalHit,
  type RecordHit,
  type ThisMacSource,
  capacityText,
  driveLabel,
  fetchCaptureMeta,
  fetchCorpus,
  flattenLocal,
  matchRecords,
  mergeCaptureMeta,
  recordTexts,
  recordsOfContext,
  thisMacSource,
} from "./corpus";
import { StillsStrip } from "./StillsStrip";
import { DriveArt } from "./DriveArt";
import "./search.css";
import { EmptyState } from "../../shared/ui";
import { Search as SearchIcon } from "lucide-react";

const DEBOUNCE_MS = 120;
const FIVE_MIN = 5 * 60_000;

export function SearchView(props: ViewProps) {
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    listen(AgentEvent.contextChanged, () => setGeneration((g) => g + 1)).then(
      (o) => (alive ? (off = () => void o()) : void o()),
      () => {},
    );
    return () => {
      alive = false;
      off?.();
    };
  }, []);
  return <SearchBody key={generation} {...props} />;
}

function SearchBody({ searchText }: ViewProps) {
  const client = useQueryClient();
  const [q, setQ] = useState(searchText);
  const [debouncing, setDebouncing] = useState(false);
  useEffect(() => {
    setDebouncing(true);
    const t = setTimeout(() => {
      setQ(searchText);
      setDebouncing(false);
    }, DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [searchText]);
  const query = q.trim();
  const fileQuery = query.length >= 2 ? q : "";
  const context = useMemo(() => currentContext(), []);

  // drive records, loaded once per view when there is a query
  const [records, setRecords] = useState<RecordHit[] | null>(null);
  const [contextRecords, setContextRecords] = useState<DriveRecord[] | null>(null);
  const wantRecords = query !== "";
  const recordsAsked = useRef(false);
  useEffect(() => {
    if (!wantRecords || recordsAsked.current) return;
    recordsAsked.current = true;
    client.fetchQuery({ queryKey: DRIVE_RECORDS_KEY, queryFn: fetchDriveRecords, staleTime: FIVE_MIN }).then(
      async (all) => {
        const mine = recordsOfContext(all, context);
        setContextRecords(mine);
        setRecords(await recordTexts(mine).catch(() => mine.map((record) => ({ record, text: "" }))));
      },
      () => {
        setContextRecords([]);
        setRecords([]);
      },
    );
  }, [wantRecords, client, context]);

  // the file index: from the cached corpus at once, then from the fresh one
  const [index, setIndex] = useState<FileIndex | null>(null);
  const [building, setBuilding] = useState(false);
  const buildNo = useRef(0);
  const wantIndex = fileQuery !== "" && contextRecords !== null;
  useEffect(() => {
    if (!wantIndex) return;
    let alive = true;
    const corpusKey = ["searchCorpus", context ?? "personal"];
    const metaKey = ["searchCaptureMeta"];
    const build = async (corpus: CorpusEntry[], meta: CaptureMeta[]) => {
      const n = ++buildNo.current;
      setBuilding(true);
      const token = { cancelled: false };
      const built = await runSliced(buildIndex(mergeCaptureMeta(corpus, meta)), token);
      if (!alive || n !== buildNo.current || !built) return;
      setIndex(built);
      setBuilding(false);
    };
    const cachedCorpus = client.getQueryData<CorpusEntry[]>(corpusKey);
    const cachedMeta = client.getQueryData<CaptureMeta[]>(metaKey) ?? [];
    if (cachedCorpus) void build(cachedCorpus, cachedMeta);
    void (async () => {
      const meta = await client.fetchQuery({ queryKey: metaKey, queryFn: fetchCaptureMeta, staleTime: FIVE_MIN }).catch(() => cachedMeta);
      let corpus: CorpusEntry[];
      try {
        corpus = await client.fetchQuery({ queryKey: corpusKey, queryFn: () => fetchCorpus(contextRecords!), staleTime: FIVE_MIN });
      } catch {
        if (cachedCorpus) return;
        corpus = [];
      }
      if (!alive) return;
      if (corpus === cachedCorpus && meta === cachedMeta) return;
      await build(corpus, meta);
    })();
    return () => {
      alive = false;
    };
  }, [wantIndex, client, context, contextRecords]);

  // file hits of the current query
  const [fileHits, setFileHits] = useState<{ q: string; hits: FileHit[]; of: FileIndex } | null>(null);
  useEffect(() => {
    if (!fileQuery || !index) return;
    const token = { cancelled: false };
    void runSliced(searchIndex(index, parseQuery(fileQuery)), token).then((hits) => {
      if (hits) setFileHits({ q: fileQuery, hits, of: index });
    });
    return () => {
      token.cancelled = true;
    };
  }, [fileQuery, index]);

  // This Mac: its newest scan, looked up once and again after each This Mac scan; none found is
  // looked for again with the next file query. Then one search per file query.
  const [local, setLocal] = useState<ThisMacSource | null | undefined>(undefined);
  const lookedFor = useRef<string | null>(null);
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    listen(AgentEvent.localScanDone, () => setLocal(undefined)).then(
      (o) => (alive ? (off = () => void o()) : void o()),
      () => {},
    );
    return () => {
      alive = false;
      off?.();
    };
  }, []);
  useEffect(() => {
    if (!fileQuery || (local !== undefined && (local !== null || lookedFor.current === fileQuery))) return;
    let alive = true;
    lookedFor.current = fileQuery;
    void thisMacSource().then((s) => alive && setLocal(s));
    return () => {
      alive = false;
    };
  }, [fileQuery, local]);
  const [localHits, setLocalHits] = useState<{ q: string; hits: LocalHit[]; total: number } | null>(null);
  useEffect(() => {
    if (!fileQuery || !local) return;
    let alive = true;
    searchScan(local.volumeKey, local.scanId, fileQuery).then(
      (r) => alive && setLocalHits({ q: fileQuery, hits: flattenLocal(r.tree as never), total: r.total }),
      () => alive && setLocalHits({ q: fileQuery, hits: [], total: 0 }),
    );
    return () => {
      alive = false;
    };
  }, [fileQuery, local]);

  if (searchText.trim() === "" && query === "")
    return (
      <section className="lib-view sv-view" data-testid="view-search">
        <div className="sv-overline">Across all drives</div>
        <h1 className="lib-view-title">Search</h1>
        <EmptyState icon={<SearchIcon size={28} />} title="Search every drive">
          Type in the search field above to look across every drive and This Mac.
        </EmptyState>
      </section>
    );

  const driveHits = records ? matchRecords(records, query) : [];
  const files = fileHits && fileHits.q === fileQuery && fileQuery !== "" ? fileHits.hits : [];
  const filesReady = fileQuery === "" || (fileHits !== null && fileHits.q === fileQuery && fileHits.of === index);
  const localReady = fileQuery === "" || local === null || (local !== undefined && localHits?.q === fileQuery);
  const shownLocal = fileQuery !== "" && local && localHits?.q === fileQuery ? localHits : null;
  const found = driveHits.length > 0 || files.length > 0 || (shownLocal?.hits.length ?? 0) > 0;
  const pending = debouncing || records === null || !filesReady || !localReady;

  if (pending && !found)
    return (
      <section className="lib-view sv-view" data-testid="view-search">
        <div className="sv-pending">
          <span className="sv-spin" aria-hidden="true" />
          {building && !index ? "Building search index…" : "Searching…"}
        </div>
      </section>
    );

  const firstWord = parseQuery(fileQuery).words.find((w) => !w.includes(":")) ?? null;
  return (
    <section className="lib-view sv-view" data-testid="view-search">
      {driveHits.length > 0 && (
        <div className="sv-group" data-testid="search-drives">
          <h2 className="sv-count">
            {driveHits.length} {driveHits.length === 1 ? "drive" : "drives"}
          </h2>
          {driveHits.map((r) => (
            <button key={r.id} type="button" className="sv-row sv-drive" onClick={() => navigate(["drive", r.id])}>
              <DriveArt kind={r.art_kind ?? r.media_kind} />
              <span className="sv-name">{r.label || r.drive_crag_id}</span>
              <span className="sv-sub">{[r.brand, r.model, r.manufacturer_serial].filter(Boolean).join(" · ") || r.drive_crag_id}</span>
              {r.capacity_gb ? <span className="sv-size">{capacityText(r.capacity_gb)}</span> : null}
            </button>
          ))}
        </div>
      )}
      {!found && !pending && (
        <p className="sv-note" data-testid="search-nothing">
          {fileQuery ? `Nothing matches “${query}”.` : `No drives match “${query}”. Keep typing to search files too.`}
        </p>
      )}
      {files.length > 0 && (
        <div className="sv-group" data-testid="search-files">
          <StillsStrip hits={files} word={firstWord} />
          <h2 className="sv-count">
            {files.length === 200 ? "200+" : files.length} {files.length === 1 ? "file" : "files"}
          </h2>
          {files.map((h) => (
            <button
              key={h.driveId + "\0" + h.path}
              type="button"
              className="sv-row"
              onClick={() => navigate(["drive", h.driveId, "files"], { sel: h.path })}
            >
              <span className="sv-name">{h.name}</span>
              <span className="sv-sub">
                {h.driveLabel}
                {h.teamId ? " · Team" : ""} — {h.path}
              </span>
              {h.meta && metaLine(h.meta) && <span className="sv-meta">{metaLine(h.meta)}</span>}
              {h.size !== null && <span className="sv-size">{mapBytes(h.size)}</span>}
            </button>
          ))}
        </div>
      )}
      {shownLocal && shownLocal.hits.length > 0 && (
        <div className="sv-group" data-testid="search-thismac">
          <h2 className="sv-count">{new Intl.NumberFormat().format(shownLocal.total)} on This Mac</h2>
          {shownLocal.hits.map((h) => (
            <button
              key={h.path}
              type="button"
              className="sv-row"
              onClick={() => navigate(["local", local!.volumeKey], { path: local!.mount, find: h.name })}
            >
              <span className="sv-name">{h.name}</span>
              <span className="sv-sub">This Mac — {h.path}</span>
              {h.size !== null && <span className="sv-size">{mapBytes(h.size)}</span>}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

const CODECS: Record<string, string> = { h264: "H.264", avc: "H.264", hevc: "H.265", h265: "H.265", prores: "ProRes" };

/** Camera · resolution (ratio) · frame rate FPS · codec · ISO, those that are known. */
export function metaLine(m: ClipMeta): string {
  const parts: string[] = [];
  if (m.camera) parts.push(String(m.camera));
  if (m.width && m.height) parts.push(`${m.width}x${m.height} (${(m.width / m.height).toFixed(2)}:1)`);
  const fps = typeof m.fps === "number" ? m.fps : Number(m.fps);
  if (m.fps !== undefined && m.fps !== null && Number.isFinite(fps)) parts.push(`${String(Math.round(fps * 100) / 100)} FPS`);
  if (m.codec) parts.push(CODECS[String(m.codec).toLowerCase()] ?? String(m.codec).toUpperCase());
  if (m.iso !== undefined && m.iso !== null && m.iso !== "") parts.push(`ISO ${m.iso}`);
  return parts.join(" · ");
}

export { driveLabel };
