// The drive page's files tab: the newest scan's tree (cache first, folded when large) in the
// space map, a search field, and the details of the selected file (`sel`): its stills,
// information rows and clip map. Works the same for a drive that is not connected, from the
// cached tree, with the actions that need the drive disabled.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText, invoke, listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { volumeKey } from "../../shared/drives";
import type { OutNode, SearchResult } from "../../shared/localscan";
import { SpaceMap } from "../../shared/spacemap/SpaceMap";
import { findClipStills, frameImage, type CaptureIndex } from "../../shared/stills";
import { buildHash, currentRoute } from "../frame/router";
import type { DrivePageProps } from "../drive/slots";
import { latestScanKey, useLatestScan } from "../drive/data";
import { useCaptures } from "../stills/data";
import { fileStillsSection } from "./slots";
import { mergeMeta, type Meta } from "../stills/viewer";
import { fetchCaptureMeta, importedMeta } from "../search/corpus";
import { ClipMap } from "./ClipMap";
import { clipLocation } from "./location";
import { filesByPath, nodeAt, openDriveTree, pathOnDrive } from "./source";
import { Search } from "lucide-react";
import { Card, EmptyState, SplitPane } from "../../shared/ui";
import "./files.css";

const NO_CAPTURES: CaptureIndex[] = [];

export function FilesTab({ record, mount, route }: DrivePageProps) {
  const FileStillsSection = fileStillsSection();
  const scan = useLatestScan(record.id);
  const client = useQueryClient();
  // A finished scan may be this drive's newest, with new stills.
  useEffect(() => {
    const off = listen(AgentEvent.scanDone, () => {
      void client.invalidateQueries({ queryKey: latestScanKey(record.id) });
      void client.invalidateQueries({ queryKey: ["stillsCaptures", record.id] });
    });
    return () => void off.then((f) => f());
  }, [client, record.id]);
  const scanId = scan.data?.id ?? null;
  const tree = useQuery({
    queryKey: ["driveFilesTree", scanId],
    queryFn: () => openDriveTree(scanId!),
    enabled: !!scanId,
    staleTime: Infinity,
  });
  const captures = useCaptures(record.id) ?? NO_CAPTURES;
  const metas = useQuery({ queryKey: ["capturesMeta", captures], queryFn: () => fetchCaptureMeta().catch(() => []) });
  const [query, setQuery] = useState(route.find ?? "");
  // An address with a new `find` (another view navigating here) replaces the search text.
  useEffect(() => setQuery(route.find ?? ""), [route.find]);
  const mountPoint = mount?.mount_point ?? null;
  // The volume's space, known only while the drive is connected.
  const space = useQuery({
    queryKey: ["driveSpace", mount ? volumeKey(mount) : null],
    enabled: !!mountPoint,
    staleTime: 60_000,
    queryFn: () =>
      invoke<{ total: number; free: number }>("backup_dest_space", { path: mountPoint }).then(
        (s) => (s ? { total: s.total, free: s.free } : null),
        () => null,
      ),
  });

  // Files the page learns of from folder loads and searches of a folded view, by tree path.
  const seen = useRef(new Map<string, OutNode>());
  const [, learnt] = useState(0);
  const source = tree.data ?? null;
  const loadFolder = useCallback(
    async (path: string) => {
      if (!source) return [];
      const files = await source.loadFolder(path);
      filesByPath(files, path, seen.current);
      learnt((x) => x + 1);
      return files;
    },
    [source],
  );
  const search = useMemo(() => {
    if (!source?.search) return null;
    const ask = source.search;
    return async (q: string): Promise<SearchResult> => {
      const r = await ask(q);
      if (r.tree) filesByPath(r.tree.children ?? [], r.tree.name, seen.current);
      learnt((x) => x + 1);
      return r;
    };
  }, [source]);

  // The snapshot's own clip metadata, with the stills library's laid over it clip by clip.
  const scanMeta = useQuery({ queryKey: ["scanClipMeta", scanId], queryFn: () => importedMeta(scanId!), enabled: !!scanId });
  const clipMeta = useMemo(() => {
    const out = new Map<string, Meta>();
    for (const [path, m] of scanMeta.data ?? []) out.set(path, m as Meta);
    for (const d of metas.data ?? [])
      if (d.driveId === record.id) for (const c of d.clips) if (c.meta) out.set(c.path, mergeMeta(out.get(c.path), c.meta as Meta));
    return out;
  }, [scanMeta.data, metas.data, record.id]);

  const stillOf = useCallback(
    async (path: string) => {
      const hit = findClipStills(captures, path, scanId);
      if (!hit || hit.entry.frames < 1) return null;
      return frameImage(record.id, hit.capture.captureId, hit.entry.key, 0, hit.entry.hires === true);
    },
    [captures, scanId, record.id],
  );

  // The selection shows at once; the address follows it (replaced in place, so the page is not
  // routed again), and an address with another `sel` moves the selection.
  const [sel, setSel] = useState<string | null>(route.sel ?? null);
  useEffect(() => setSel(route.sel ?? null), [route.sel]);
  const queryRef = useRef(query);
  queryRef.current = query;
  const onSelect = useCallback(
    (path: string) => {
      setSel(path);
      // Only while the address still shows these files: a navigation made meanwhile (the hash
      // changed, its route not yet shown) is not overwritten.
      const here = currentRoute();
      if (here.view !== "details" || here.driveId !== record.id || here.tab !== "files") return;
      history.replaceState(
        history.state,
        "",
        buildHash(["drive", record.id, "files"], { sel: path, find: queryRef.current.trim() || null }),
      );
    },
    [record.id],
  );

  if (scan.isLoading || (scanId && tree.isLoading))
    return (
      <Card className="lib-card" data-testid="drive-files">
        <p className="ui-muted">Loading…</p>
      </Card>
    );
  if (scan.error || tree.error)
    return (
      <Card className="lib-card" data-testid="drive-files">
        <p className="error">{errorText(scan.error ?? tree.error)}</p>
      </Card>
    );
  if (!scanId)
    return (
      <Card className="lib-card" data-testid="drive-files">
        <EmptyState title="Not scanned yet." />
      </Card>
    );

  const node = sel ? (nodeAt(source?.tree ?? null, sel) ?? seen.current.get(sel) ?? null) : null;
  const file = node && node.kind === "file" ? (node as OutNode & { created?: number }) : null;
  const meta = sel ? (clipMeta.get(sel) ?? null) : null;
  const location = clipLocation(meta);
  // Only a path whose every name is plain reaches the drive (decoding, revealing).
  const fileMount = sel && mountPoint && pathOnDrive(mountPoint, sel) ? mountPoint : null;
  const name = sel ? sel.slice(sel.lastIndexOf("/") + 1) : "";

  // The map and its folder list keep to the window's height; the details panel beside them
  // scrolls on its own and can be widened within what the window leaves.
  return (
    <div className="lib-drive-files" data-testid="drive-files" data-folded={source?.folded ? "1" : "0"}>
      <SplitPane
        mainMin={420}
        end={
          file && sel
            ? {
                label: "File details",
                size: 340,
                min: 280,
                max: 640,
                content: (
                  <div className="lib-file-details" data-testid="file-details">
                    {FileStillsSection && (
                      <FileStillsSection
                        key={sel}
                        driveId={record.id}
                        treePath={sel}
                        mount={fileMount}
                        captures={captures}
                        scanId={scanId}
                        size={file.size ?? null}
                        created={file.created ?? null}
                        modified={file.lastModified ?? null}
                        dataless={file.dataless === true}
                        meta={meta}
                        map={location ? <ClipMap location={location} name={name} /> : undefined}
                      />
                    )}
                  </div>
                ),
              }
            : null
        }
      >
        <div className="lib-files-main">
          <div className="lib-files-search">
            <Search className="lib-files-search-icon" size={14} aria-hidden="true" />
            <input
              className="ui-input"
              type="search"
              placeholder="Search files…"
              aria-label="Search this drive"
              spellCheck={false}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>
          <SpaceMap
            tree={source?.tree ?? null}
            mountPoint={mountPoint}
            searchText={query}
            loadFolder={loadFolder}
            search={search}
            capacity={space.data ?? null}
            driveId={record.id}
            initialSelected={route.sel ?? null}
            onSelect={onSelect}
            stillOf={stillOf}
          />
        </div>
      </SplitPane>
    </div>
  );
}
