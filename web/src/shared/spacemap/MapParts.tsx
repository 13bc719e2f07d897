// The space map's controls around the canvas: the folder crumbs, the largest files, the panel's
// resize handle, the zoom buttons, the right-click menu, the type legend with the grouping
// switch, and the capacity bar. Each draws what it is given and reports clicks.
import { ChevronRight, House, Maximize, ZoomIn, ZoomOut } from "lucide-react";
import { CATEGORIES, CATEGORY_INFO, type Category, mapBytes } from "./types";
import { type MapFile, joinPath } from "./mapIndex";
import type { Grouping } from "./layout";
import { toggleFilter, type CapacityBar } from "./controls";

export function Crumbs({ root, focus, onUp }: { root: string; focus: string; onUp: (path: string) => void }) {
  const crumbs = focus === root ? [] : focus.slice(root.length + (root ? 1 : 0)).split("/");
  return (
    <nav className="sm-crumbs" aria-label="Folder">
      <button type="button" aria-label="Top folder" title="Top folder" onClick={() => onUp(root)} disabled={crumbs.length === 0}>
        <House size={14} aria-hidden="true" />
      </button>
      {crumbs.map((name, i) => {
        const path = joinPath(root, crumbs.slice(0, i + 1).join("/"));
        return (
          <span key={path}>
            <ChevronRight className="sm-sep" size={12} aria-hidden="true" />
            {i === crumbs.length - 1 ? (
              <span className="sm-crumb-current">{name}</span>
            ) : (
              <button type="button" onClick={() => onUp(path)}>
                {name}
              </button>
            )}
          </span>
        );
      })}
    </nav>
  );
}

export function LargestList({ files, onFile }: { files: readonly MapFile[]; onFile: (path: string) => void }) {
  if (files.length === 0) return <div className="sm-note">No files.</div>;
  return (
    <ul className="sm-largest" data-testid="space-map-largest">
      {files.map((f) => (
        <li key={f.path}>
          <button type="button" onClick={() => onFile(f.path)}>
            <span className="sm-dot" style={{ background: CATEGORY_INFO[f.category].color }} />
            <span className="sm-name">{f.name}</span>
            <span className="sm-folder">{f.folder.split("/").slice(1).join("/") || "/"}</span>
            <span className="sm-size">{mapBytes(f.size)}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

/** The side panel's edge: dragged, it sets the panel's width between 200 and 560 px. */
export function PanelResize({ width, onWidth }: { width: number; onWidth: (w: number) => void }) {
  return (
    <div
      className="sm-resize"
      onMouseDown={(e) => {
        const x0 = e.clientX;
        const w0 = width;
        const move = (m: MouseEvent) => onWidth(Math.min(560, Math.max(200, w0 + m.clientX - x0)));
        const up = () => {
          window.removeEventListener("mousemove", move);
          window.removeEventListener("mouseup", up);
        };
        window.addEventListener("mousemove", move);
        window.addEventListener("mouseup", up);
      }}
    />
  );
}

export function ZoomButtons({ onZoom, onFit }: { onZoom: (factor: number) => void; onFit: () => void }) {
  return (
    <div className="sm-zoom">
      <button type="button" title="Zoom in" aria-label="Zoom in" onClick={() => onZoom(1.35)}>
        <ZoomIn size={14} aria-hidden="true" />
      </button>
      <button type="button" title="Zoom out" aria-label="Zoom out" onClick={() => onZoom(1 / 1.35)}>
        <ZoomOut size={14} aria-hidden="true" />
      </button>
      <button type="button" title="Fit to view" aria-label="Fit to view" onClick={onFit}>
        <Maximize size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export interface MapMenuAt {
  x: number;
  y: number;
  path: string;
  folder: boolean;
  from: "map" | "tree";
}

/** The right-click menu of a bubble or a tree row: "Reveal in Finder" and "Show in tree"/"Show in map". */
export function MapMenu(p: {
  menu: MapMenuAt;
  mounted: boolean;
  revealHint: string | null;
  onReveal: () => void;
  onShow: () => void;
  onClose: () => void;
}) {
  return (
    <div className="sm-menu" role="menu" style={{ left: p.menu.x, top: p.menu.y }} onMouseLeave={p.onClose}>
      <button
        type="button"
        role="menuitem"
        disabled={!p.mounted}
        title={p.mounted ? undefined : "Connect the drive to reveal files"}
        onClick={p.onReveal}
      >
        Reveal in Finder
      </button>
      {!p.mounted && <div className="sm-hint">{p.revealHint ?? "Connect the drive to reveal files"}</div>}
      <button type="button" role="menuitem" onClick={p.onShow}>
        {p.menu.from === "map" ? "Show in tree" : "Show in map"}
      </button>
    </div>
  );
}

export function Legend(p: {
  filter: Set<Category> | null;
  onFilter: (f: Set<Category> | null) => void;
  grouping: Grouping;
  onGrouping: (g: Grouping) => void;
}) {
  const { filter } = p;
  return (
    <div className="sm-legend">
      {CATEGORIES.map((c) => {
        const on = filter?.has(c) ?? false;
        return (
          <button
            key={c}
            type="button"
            className={on ? "on" : ""}
            title={on ? `Showing ${CATEGORY_INFO[c].label} — click to remove` : `Show only ${CATEGORY_INFO[c].label}`}
            onClick={() => p.onFilter(toggleFilter(filter, c))}
          >
            <span className="sm-dot" style={{ background: CATEGORY_INFO[c].color }} />
            {CATEGORY_INFO[c].label}
          </button>
        );
      })}
      {filter && (
        <button type="button" onClick={() => p.onFilter(null)}>
          Show all
        </button>
      )}
      <span className="sm-group" role="tablist">
        <button type="button" role="tab" aria-selected={p.grouping === "folder"} onClick={() => p.onGrouping("folder")}>
          Folders
        </button>
        <button type="button" role="tab" aria-selected={p.grouping === "type"} onClick={() => p.onGrouping("type")}>
          Types
        </button>
      </span>
    </div>
  );
}

export function CapacityStrip({ bar }: { bar: CapacityBar }) {
  return (
    <div className="sm-capacity" data-testid="capacity-bar">
      <div className="sm-bar" title={bar.title}>
        {bar.segments.map((s) => (
          <span
            key={s.key}
            className={"sm-seg sm-seg-" + s.key + (s.dimmed ? " dim" : "")}
            title={s.title}
            style={{
              width: `${s.share * 100}%`,
              background: s.key === "system" ? "#475569" : s.key === "free" ? "transparent" : CATEGORY_INFO[s.key].color,
            }}
          >
            {s.inside}
          </span>
        ))}
      </div>
      {bar.freeBelow && <div className="sm-free-below">{bar.freeBelow}</div>}
    </div>
  );
}
