// The space map's folder list: folders open and close (kept under "fc.spaceMapList"), a size
// column, each row's file-type icon and kind (the page's one type map), folded files fetched
// through the folder loader, and the unreadable-folders notice.
import {
  Ban,
  ChevronDown,
  ChevronRight,
  Database,
  File,
  FileArchive,
  FileAudio,
  FileCode,
  FileImage,
  FileText,
  FileVideo,
  Folder,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState, type MouseEvent as ReactMouseEvent, type ReactElement } from "react";
import type { OutNode } from "../localscan";
import { readJson, writeKey } from "../frame/storage";
import { mapBytes } from "./types";
import { type Glyph, type TypeMap, type TypedNode, fileTypeIcons, iconFor, kindText, nodeKey } from "../filetypes";
import { joinPath } from "./mapIndex";

export const LIST_KEY = "fc.spaceMapList";

interface Props {
  tree: OutNode;
  loadFolder: (path: string) => Promise<OutNode[]>;
  selected: string | null;
  expandTo: string | null;
  onFile: (path: string) => void;
  onFolder: (path: string) => void;
  onUnreadable?: () => void;
  onMenu: (x: number, y: number, path: string, folder: boolean) => void;
}

function subtreeBytes(n: OutNode): number {
  if (n.kind === "file") return n.size ?? 0;
  let b = n.folded?.bytes ?? 0;
  for (const c of n.children ?? []) b += subtreeBytes(c);
  return b;
}

function countUnreadable(n: OutNode): number {
  let k = n.unreadable ? 1 : 0;
  for (const c of n.children ?? []) if (c.kind === "directory") k += countUnreadable(c);
  return k;
}

// Drawn as SVG icons: a font may lack any of these symbols.
const GLYPH_ICON: Record<Glyph, LucideIcon> = {
  unreadable: Ban,
  folder: Folder,
  video: FileVideo,
  image: FileImage,
  audio: FileAudio,
  archive: FileArchive,
  code: FileCode,
  database: Database,
  text: FileText,
  file: File,
};

/** A row's file-type icon (the system's, framed for a plain folder, or a glyph), its kind as the title. */
function TypeIcon({ node, types }: { node: TypedNode; types: TypeMap }) {
  const info = types.get(nodeKey(node));
  const icon = iconFor(node, info);
  const kind = kindText(nodeKey(node), info);
  // the kind is the icon's tooltip; the row's button stays named by its file or folder name
  if (icon.type === "glyph") {
    const Glyph = GLYPH_ICON[icon.glyph];
    return (
      <span className={"sm-icon sm-glyph-" + icon.glyph} title={kind} data-kind={kind} aria-hidden="true">
        <Glyph size={13} />
      </span>
    );
  }
  return (
    <img
      className={icon.type === "folderIcon" ? "sm-icon sm-icon-folder" : "sm-icon"}
      src={icon.url}
      alt=""
      title={kind}
      data-kind={kind}
      aria-hidden="true"
    />
  );
}

export function TreePanel(p: Props) {
  const [types, setTypes] = useState<TypeMap>(() => fileTypeIcons().current());
  useEffect(() => fileTypeIcons().subscribe(setTypes), []);
  const shownNodes: TypedNode[] = [];
  const [open, setOpen] = useState<Set<string>>(() => new Set(readJson<string[]>(LIST_KEY) ?? [p.tree.name]));
  const [loaded, setLoaded] = useState<Map<string, OutNode[] | "loading" | "failed">>(new Map());
  // How many of a folder's loaded folded files are listed (200 more with each press).
  const [shown, setShown] = useState<Map<string, number>>(new Map());
  useEffect(() => {
    writeKey(LIST_KEY, JSON.stringify([...open].slice(0, 500)));
  }, [open]);
  useEffect(() => {
    if (!p.expandTo) return;
    const parts = p.expandTo.split("/");
    setOpen((o) => {
      const next = new Set(o);
      for (let i = 1; i < parts.length; i++) next.add(parts.slice(0, i).join("/"));
      return next;
    });
  }, [p.expandTo]);
  const unreadable = countUnreadable(p.tree);
  const toggle = (path: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const loadFolded = (path: string) => {
    setLoaded((m) => new Map(m).set(path, "loading"));
    p.loadFolder(path).then(
      (files) => setLoaded((m) => new Map(m).set(path, files)),
      () => setLoaded((m) => new Map(m).set(path, "failed")),
    );
  };
  const rows: ReactElement[] = [];
  const walk = (n: OutNode, path: string, depth: number) => {
    const kids = [...(n.children ?? [])].sort((a, b) => subtreeBytes(b) - subtreeBytes(a));
    for (const c of kids) {
      const cp = joinPath(path, c.name);
      const folder = c.kind === "directory";
      const menu = (e: ReactMouseEvent) => {
        e.preventDefault();
        p.onMenu(e.nativeEvent.offsetX, e.nativeEvent.offsetY, cp, folder);
      };
      shownNodes.push(c);
      rows.push(
        <li
          key={cp}
          className={"sm-row" + (p.selected === cp ? " selected" : "")}
          style={{ paddingLeft: 6 + depth * 14 }}
          onContextMenu={menu}
        >
          <button type="button" onClick={() => (folder ? (toggle(cp), p.onFolder(cp)) : p.onFile(cp))}>
            <span className="sm-kind" aria-hidden="true">
              {folder ? open.has(cp) ? <ChevronDown size={12} /> : <ChevronRight size={12} /> : null}
            </span>
            <TypeIcon node={c} types={types} />
            <span className="sm-name">{c.name}</span>
            <span className="sm-size">{mapBytes(subtreeBytes(c))}</span>
          </button>
        </li>,
      );
      if (folder && open.has(cp)) walk(c, cp, depth + 1);
    }
    if (n.folded && n.folded.count > 0) {
      const got = loaded.get(path);
      const summary = `+ ${n.folded.count.toLocaleString()} smaller file${n.folded.count === 1 ? "" : "s"}`;
      if (got === undefined || got === "failed")
        rows.push(
          <li key={path + "//folded"} className="sm-row sm-folded" style={{ paddingLeft: 6 + depth * 14 }}>
            <button type="button" onClick={() => loadFolded(path)}>
              <span className="sm-name">{got === "failed" ? summary + " · couldn't load" : summary}</span>
              <span className="sm-size">{mapBytes(n.folded.bytes)}</span>
            </button>
          </li>,
        );
      else if (got === "loading")
        rows.push(
          <li key={path + "//folded"} className="sm-row sm-note">
            Loading…
          </li>,
        );
      else {
        const upTo = shown.get(path) ?? 200;
        for (const f of got.slice(0, upTo)) {
          const fp = joinPath(path, f.name);
          shownNodes.push(f);
          rows.push(
            <li key={fp} className={"sm-row" + (p.selected === fp ? " selected" : "")} style={{ paddingLeft: 6 + depth * 14 }}>
              <button type="button" onClick={() => p.onFile(fp)}>
                <span className="sm-kind" aria-hidden="true" />
                <TypeIcon node={f} types={types} />
                <span className="sm-name">{f.name}</span>
                <span className="sm-size">{mapBytes(f.size ?? 0)}</span>
              </button>
            </li>,
          );
        }
        if (got.length > upTo) {
          const rest = got.slice(upTo);
          rows.push(
            <li key={path + "//more"} className="sm-row sm-folded" style={{ paddingLeft: 6 + depth * 14 }}>
              <button type="button" onClick={() => setShown((m) => new Map(m).set(path, upTo + 200))}>
                <span className="sm-name">+ {rest.length.toLocaleString()} more</span>
                <span className="sm-size">{mapBytes(rest.reduce((b, f) => b + (f.size ?? 0), 0))}</span>
              </button>
            </li>,
          );
        }
      }
    }
  };
  // The root has no row of its own to open it by: its children are always listed.
  walk(p.tree, p.tree.name, 0);
  // the type map is asked for the keys of the rows shown (each key once for the page's life)
  useEffect(() => fileTypeIcons().askFor(shownNodes));
  return (
    <div className="sm-tree">
      {unreadable > 0 && (
        <button type="button" className="sm-unreadable" onClick={() => p.onUnreadable?.()} disabled={!p.onUnreadable}>
          {unreadable.toLocaleString()} folder{unreadable === 1 ? "" : "s"} couldn't be read
        </button>
      )}
      <ul className="sm-list" data-testid="space-map-tree">
        {rows}
      </ul>
    </div>
  );
}
