// The space map: a stored file tree drawn as bubbles by size and file type, clustered by folder
// or by type, with its panel (tree or largest files), legend, grouping switch and capacity bar.
// The body composes its parts: the level and its layout (`useLevel`), the search (`useMapSearch`),
// the canvases (`useMapCanvas`), the view's motion (`useMapMotion`), the painting (`useMapPaint`),
// the entrance (`useEntrance`), the frame loop (`useFrameLoop`), the pointer and keys
// (`useMapPointer`, `useEscapeKey`) and the selected file's still (`useStillCallout`).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../shell";
import type { OutNode, SearchResult } from "../localscan";
import { type Category, mapBytes } from "./types";
import { mapIndex, parentPath } from "./mapIndex";
import { type Cluster, type Grouping, settledHalo } from "./layout";
import { capacityBar, escapeStep, openTypeCluster } from "./controls";
import { TreePanel } from "./TreePanel";
import { CapacityStrip, Crumbs, LargestList, Legend, MapMenu, PanelResize, ZoomButtons, type MapMenuAt } from "./MapParts";
import { useMapSearch } from "./useMapSearch";
import { EMPTY_LEVEL, useLevel, useLevelParts } from "./useLevel";
import { onMount, useStillCallout } from "./useStillCallout";
import { useMapCanvas, useStageResize } from "./useMapCanvas";
import { useFilterZoom, useMapMotion } from "./useMapMotion";
import { useMapPaint } from "./useMapPaint";
import { useEntrance } from "./useEntrance";
import { useFrameLoop } from "./useFrameLoop";
import { useEscapeKey, useMapPointer } from "./useMapInput";
import "./spacemap.css";

export interface SpaceMapProps {
  tree: OutNode | null;
  mountPoint: string | null;
  searchText: string;
  loadFolder: (path: string) => Promise<OutNode[]>;
  search: ((query: string) => Promise<SearchResult>) | null;
  onUnreadable?: () => void;
  capacity: { total: number; free: number } | null;
  driveId?: string;
  initialSelected?: string | null;
  onSelect?: (path: string) => void;
  /** A drive view's still of a file path (its image address), when it has one. */
  stillOf?: (path: string) => Promise<string | null>;
}

export function SpaceMap(props: SpaceMapProps) {
  if (!props.tree) return <div className="sm-empty">This snapshot has no file tree to visualize.</div>;
  return <SpaceMapBody {...props} tree={props.tree} />;
}

function SpaceMapBody(props: SpaceMapProps & { tree: OutNode }) {
  const index = useMemo(() => mapIndex(props.tree), [props.tree]);
  const [focus, setFocus] = useState(index.root);
  const [grouping, setGrouping] = useState<Grouping>("type");
  const [filter, setFilter] = useState<Set<Category> | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  // what the labels layer paints the selection from (a new selection repaints that layer alone)
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  // the hovered bubble or cluster, as the drawing reads it
  const hoverPath = useRef<string | null>(null);
  const [panel, setPanel] = useState<"tree" | "largest">("tree");
  const [panelWidth, setPanelWidth] = useState(280);
  const [menu, setMenu] = useState<MapMenuAt | null>(null);
  const [revealHint, setRevealHint] = useState<string | null>(null);
  const [expandTo, setExpandTo] = useState<string | null>(null);

  useEffect(() => {
    setFocus(index.root);
    setSelected(null);
  }, [index]);

  const level = useLevel(index, focus, grouping) ?? EMPTY_LEVEL;
  const { bubbles, heroes, hits, maxR, dust } = useLevelParts(level);

  // ---- search ----
  const { text, answer, matches } = useMapSearch(props.searchText, props.search, props.tree);
  useEffect(() => setSelected(null), [text, props.search]);

  const canvas = useMapCanvas();
  const { canvasRef, wrapRef, offCanvasRef } = canvas;
  const motion = useMapMotion(wrapRef, level);
  const { view, userFramed, pulse, flash, nextChange, kickRef, fit } = motion;

  // ---- selection ----
  const select = useCallback(
    (path: string) => {
      setSelected(path);
      const folder = path.slice(0, Math.max(0, path.lastIndexOf("/"))) || index.root;
      if (index.folders.has(folder)) setFocus(folder);
      setExpandTo(path);
      pulse.current = { path, at: performance.now() };
      kickRef.current();
      props.onSelect?.(path);
    },
    [index, props.onSelect, pulse, kickRef],
  );
  const initial = useRef(false);
  useEffect(() => {
    if (!initial.current && props.initialSelected) {
      initial.current = true;
      select(props.initialSelected);
    }
  }, [props.initialSelected, select]);

  const callout = useStillCallout(index, selected, props.mountPoint, props.stillOf);

  // ---- drawing, entrance and frame loop ----
  const { paint, draw, layers, latest } = useMapPaint(canvas, motion, {
    level,
    bubbles,
    heroes,
    dust,
    filter,
    matches,
    selectedRef,
    hoverPath,
  });
  useEntrance(level, bubbles, canvas, motion, layers, latest);
  useFrameLoop(canvas, motion, latest);
  useFilterZoom(motion, wrapRef, filter, grouping, level);
  useEffect(() => draw(), [draw]);
  // a new selection changes only its name pill: the labels layer is repainted, the rest reused
  useEffect(() => paint(false), [selected, paint]);
  // a resized stage refits the map unless the user framed it
  const onResize = useCallback(() => {
    if (!userFramed.current) fit();
    latest.current.draw();
  }, [fit, userFramed, latest]);
  useStageResize(wrapRef, onResize);

  // ---- navigation ----
  const background = () => {
    const step = escapeStep({ selected: selected !== null, dimmed: false, filter: filter !== null, atRoot: focus === index.root });
    if (step === "clearSelection") setSelected(null);
    else if (step === "clearFilter") setFilter(null);
    else if (step === "up") goUp(parentPath(index, focus) ?? index.root);
  };
  /** A folder chosen in the tree: its parent becomes the focus and the folder flashes. */
  const showFolder = (path: string) => {
    setFocus(parentPath(index, path) ?? index.root);
    flash.current = { path, at: performance.now() };
    kickRef.current();
  };
  /** Focuses a folder above the current one, zooming out of the folder that was left. */
  const goUp = (to: string) => {
    if (to === focus) return;
    nextChange.current = { direction: "out", halo: null, left: focus };
    setFocus(to);
  };
  const openCluster = (c: Cluster) => {
    if (grouping === "folder") {
      if (!c.loose && index.folders.has(c.path)) {
        userFramed.current = false;
        nextChange.current = { direction: "in", halo: settledHalo(c), left: null };
        setFocus(c.path);
      }
    } else setFilter(openTypeCluster(filter, c.path.slice(c.path.lastIndexOf("/") + 1) as Category));
  };

  // ---- pointer and keys ----
  const { hover, handlers, zoomBy } = useMapPointer({
    canvasRef,
    wrapRef,
    view,
    userFramed,
    hoverPath,
    draw,
    level,
    hits,
    maxR,
    grouping,
    filter,
    select,
    openCluster,
    background,
    onMenu: setMenu,
  });
  useEscapeKey(menu !== null, () => setMenu(null), background);

  const reveal = (path: string) => {
    const full = onMount(props.mountPoint, path);
    if (full === null) return;
    void invoke("plugin:opener|reveal_item_in_dir", { paths: [full] }).catch(() => {});
  };

  const bar = props.capacity
    ? capacityBar(index.folders.get(index.root)!.byCategory, props.capacity.total, props.capacity.free, filter)
    : null;
  const largest = index.folders.get(index.root)!.sample.slice(0, 150);

  return (
    <div className="sm" data-testid="space-map">
      <Crumbs root={index.root} focus={focus} onUp={goUp} />
      <div className="sm-main">
        <aside className="sm-panel" style={{ width: panelWidth }}>
          <div className="sm-switch" role="tablist">
            <button type="button" role="tab" aria-selected={panel === "tree"} onClick={() => setPanel("tree")}>
              Tree
            </button>
            <button type="button" role="tab" aria-selected={panel === "largest"} onClick={() => setPanel("largest")}>
              Largest
            </button>
          </div>
          {panel === "tree" ? (
            text && props.search ? (
              !answer || answer.q !== text ? (
                <div className="sm-note">Searching…</div>
              ) : !answer.result?.tree ? (
                <div className="sm-note">No matches.</div>
              ) : (
                <TreePanel
                  tree={answer.result.tree}
                  loadFolder={props.loadFolder}
                  selected={selected}
                  expandTo={expandTo}
                  onFile={select}
                  onFolder={showFolder}
                  onUnreadable={props.onUnreadable}
                  onMenu={(x, y, path, folder) => setMenu({ x, y, path, folder, from: "tree" })}
                />
              )
            ) : (
              <TreePanel
                tree={props.tree}
                loadFolder={props.loadFolder}
                selected={selected}
                expandTo={expandTo}
                onFile={select}
                onFolder={showFolder}
                onUnreadable={props.onUnreadable}
                onMenu={(x, y, path, folder) => setMenu({ x, y, path, folder, from: "tree" })}
              />
            )
          ) : (
            <LargestList files={largest} onFile={select} />
          )}
          <PanelResize width={panelWidth} onWidth={setPanelWidth} />
        </aside>
        <div className="sm-stage">
          {matches && !matches.pending && (
            <div className="sm-matches" data-testid="space-map-matches">
              {matches.total.toLocaleString()} {matches.total === 1 ? "match" : "matches"} · {mapBytes(matches.bytes)}
            </div>
          )}
          <div className="sm-canvas" ref={wrapRef}>
            <canvas ref={offCanvasRef} className="sm-offpage" aria-hidden="true" />
            <canvas ref={canvasRef} {...handlers} data-testid="space-map-canvas" />
            {hover && (
              <div className="sm-tip" style={{ left: hover.x + 12, top: hover.y + 12 }}>
                {hover.text}
              </div>
            )}
            {callout && callout.path === selected && (
              <div className="sm-callout" data-testid="still-callout">
                <img src={callout.src} alt="" />
                <span>{callout.path.slice(callout.path.lastIndexOf("/") + 1)}</span>
              </div>
            )}
            <ZoomButtons
              onZoom={zoomBy}
              onFit={() => {
                userFramed.current = false;
                fit();
                draw();
              }}
            />
            {menu && (
              <MapMenu
                menu={menu}
                mounted={!!props.mountPoint}
                revealHint={revealHint}
                onReveal={() => {
                  reveal(menu.path);
                  setMenu(null);
                }}
                onShow={() => {
                  if (menu.from === "map") {
                    setPanel("tree");
                    setExpandTo(menu.path);
                  } else if (menu.folder) setFocus(menu.path);
                  else select(menu.path);
                  setMenu(null);
                  setRevealHint(null);
                }}
                onClose={() => setMenu(null)}
              />
            )}
          </div>
          <div className="sm-dock">
            <Legend filter={filter} onFilter={setFilter} grouping={grouping} onGrouping={setGrouping} />
            {bar && <CapacityStrip bar={bar} />}
          </div>
        </div>
      </div>
    </div>
  );
}
