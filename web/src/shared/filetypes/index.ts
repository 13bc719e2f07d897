// File-type icons and kind names of tree nodes. Each node has one type key (a lower-case
// extension, "/" for a folder, "" for a file without an extension); the page keeps one type map
// for its whole life, asks the agent (`file_type_icons`) only for keys not asked yet, and sends
// all the keys asked within one task as one call. Where the answer holds nothing, glyphs and
// generic kind names stand in.
import { invoke as shellInvoke } from "../shell";

export interface FileTypeInfo {
  icon: string | null;
  kind: string | null;
}

export interface TypedNode {
  name: string;
  kind: "file" | "directory";
  partialOf?: string;
  unreadable?: boolean;
}

// Folders shown and keyed as documents.
export const PACKAGE_EXTENSIONS: ReadonlySet<string> = new Set([
  "app",
  "fcpbundle",
  "fcpxbundle",
  "fcpxd",
  "photoslibrary",
  "aplibrary",
  "migratedphotolibrary",
  "imovielibrary",
  "theater",
  "logicx",
  "band",
  "motn",
  "cmpr",
  "pages",
  "numbers",
  "key",
  "rtfd",
  "bundle",
  "framework",
  "plugin",
  "kext",
  "component",
  "vst3",
  "aaxplugin",
  "xcodeproj",
  "xcworkspace",
  "playground",
  "pkg",
  "mpkg",
  "lrlibrary",
  "lrdata",
  "cinemalibrary",
  "sparsebundle",
  "workflow",
  "prefpane",
  "saver",
  "qlgenerator",
  "xpc",
]);

// The lower-cased text after the last "." when that dot is not the first character; else "".
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function isPackage(node: TypedNode): boolean {
  return node.kind === "directory" && PACKAGE_EXTENSIONS.has(extensionOf(node.name));
}

export function nodeKey(node: TypedNode): string {
  if (node.kind === "directory") return isPackage(node) ? extensionOf(node.name) : "/";
  return extensionOf(node.partialOf ?? node.name);
}

export type Glyph = "unreadable" | "folder" | "video" | "image" | "audio" | "archive" | "code" | "database" | "text" | "file";

const GLYPHS: [Glyph, string[]][] = [
  ["video", ["mp4", "mov", "avi", "mkv", "webm"]],
  ["image", ["jpg", "jpeg", "png", "gif", "webp", "svg", "heic", "raw", "cr2", "arw"]],
  ["audio", ["mp3", "wav", "flac", "aac", "m4a"]],
  ["archive", ["zip", "tar", "gz", "rar", "7z"]],
  ["code", ["js", "ts", "jsx", "tsx", "py", "rb", "php", "swift", "go", "rs", "java", "c", "cpp", "h"]],
  ["database", ["sql", "db", "sqlite"]],
  ["text", ["txt", "md", "pdf", "doc", "docx", "xls", "xlsx", "csv"]],
];
const GLYPH_OF = new Map<string, Glyph>(GLYPHS.flatMap(([g, exts]) => exts.map((e) => [e, g] as [string, Glyph])));

// What a node shows: the system icon (inside a folder frame for a plain folder) or a glyph.
export type NodeIcon = { type: "glyph"; glyph: Glyph } | { type: "icon"; url: string } | { type: "folderIcon"; url: string };

export function iconFor(node: TypedNode, info: FileTypeInfo | undefined): NodeIcon {
  if (node.unreadable) return { type: "glyph", glyph: "unreadable" };
  const plainFolder = node.kind === "directory" && !isPackage(node);
  if (info?.icon) return plainFolder ? { type: "folderIcon", url: info.icon } : { type: "icon", url: info.icon };
  if (plainFolder) return { type: "glyph", glyph: "folder" };
  return { type: "glyph", glyph: GLYPH_OF.get(extensionOf(node.partialOf ?? node.name)) ?? "file" };
}

// The Kind column's text (also the key of sorting by kind).
export function kindText(key: string, info: FileTypeInfo | undefined): string {
  if (info?.kind) return info.kind;
  if (key === "/") return "Folder";
  if (key !== "") return `${key.toUpperCase()} file`;
  return "Document";
}

export type TypeMap = ReadonlyMap<string, FileTypeInfo>;
type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

const EMPTY: FileTypeInfo = { icon: null, kind: null };

// The page's type map with its asked keys, pending batch and subscribed views.
export class FileTypeIcons {
  private map: TypeMap = new Map();
  private readonly asked = new Set<string>();
  private pending: string[] = [];
  private readonly views = new Set<(map: TypeMap) => void>();

  constructor(private readonly call: Invoke = shellInvoke) {}

  current(): TypeMap {
    return this.map;
  }

  subscribe(view: (map: TypeMap) => void): () => void {
    this.views.add(view);
    return () => this.views.delete(view);
  }

  // Asks for the keys of rows missing from the map (a view calls this whenever its rows change).
  askFor(nodes: Iterable<TypedNode>): void {
    const keys: string[] = [];
    for (const n of nodes) {
      const k = nodeKey(n);
      if (!this.map.has(k)) keys.push(k);
    }
    this.ask(keys);
  }

  ask(keys: Iterable<string>): void {
    for (const k of keys) {
      if (this.asked.has(k)) continue;
      this.asked.add(k);
      this.pending.push(k);
    }
    if (this.pending.length > 0) queueMicrotask(() => void this.flush());
  }

  private async flush(): Promise<void> {
    const batch = this.pending;
    if (batch.length === 0) return;
    this.pending = [];
    let answer: Record<string, FileTypeInfo | undefined>;
    try {
      answer = ((await this.call("file_type_icons", { keys: batch })) ?? {}) as Record<string, FileTypeInfo | undefined>;
    } catch {
      for (const k of batch) this.asked.delete(k);
      return;
    }
    const next = new Map(this.map);
    for (const k of batch) {
      const got = answer[k];
      next.set(k, got ? { icon: got.icon ?? null, kind: got.kind ?? null } : EMPTY);
    }
    this.map = next;
    for (const v of this.views) v(next);
  }
}

let shared: FileTypeIcons | null = null;
// The one type map of this page, shared by every view.
export function fileTypeIcons(): FileTypeIcons {
  shared ??= new FileTypeIcons();
  return shared;
}
