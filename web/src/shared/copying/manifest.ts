// File lists that stand in for a copy (a tape, a drive not connected): reading an MHL or a
// table into entries, the name and kind they suggest, and the stored tree they become.
import { parseMhl } from "../mhl/parse";
import type { FileNode } from "../verify/tree";

export interface ManifestEntry {
  path: string;
  size: number;
  checksum: string | null;
}

export interface Manifest {
  name: string;
  entries: ManifestEntry[];
  fileCount: number;
  totalBytes: number;
  hasChecksums: boolean;
  warnings: string[];
}

export const NO_SIZED_FILES = "This manifest lists no files with sizes.";
export const NO_ROWS = "This file has no rows to read.";
export const NO_FILE_ROWS = "No file rows could be read from this table.";

/** An entry path cleaned: trimmed, "/" separators, no "./", no volumes-root prefix, no leading "/". */
export function cleanManifestPath(raw: string, volumesRoot = "/Volumes"): string {
  let p = raw.trim().replace(/\\/g, "/");
  if (p.startsWith("./")) p = p.slice(2);
  for (const root of new Set([volumesRoot.replace(/\/+$/, ""), "/Volumes"])) {
    if (p.startsWith(root + "/")) {
      const rest = p.slice(root.length + 1);
      const at = rest.indexOf("/");
      p = at < 0 ? "" : rest.slice(at + 1);
      break;
    }
  }
  return p.replace(/^\/+/, "");
}

/** Whether a cleaned path and size can be stored: no empty, "." or ".." component, a safe integer size. */
function usable(path: string, size: number): boolean {
  return path.split("/").every((c) => c !== "" && c !== "." && c !== "..") && Number.isSafeInteger(size) && size >= 0;
}

const HEX16 = /^[0-9a-fA-F]{16}$/;

function splitCells(line: string, sep: string): string[] {
  const out: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (quoted) {
      if (ch === '"' && line[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === sep) {
      out.push(cell);
      cell = "";
    } else cell += ch;
  }
  out.push(cell);
  return out;
}

function findColumn(cells: string[], patterns: ((c: string) => boolean)[]): number {
  for (const p of patterns) {
    const i = cells.findIndex(p);
    if (i >= 0) return i;
  }
  return -1;
}

const PATH_COLS: ((c: string) => boolean)[] = [
  (c) => /^(full[ _-]?)?path$/.test(c),
  (c) => c.includes("path"),
  (c) => /^file ?name$|^file$/.test(c) || /^file[ _-]?name$/.test(c),
  (c) => c.includes("file"),
  (c) => c === "name",
  (c) => c.includes("location"),
];
const SIZE_COLS: ((c: string) => boolean)[] = [
  (c) => /^(file[ _-]?)?size/.test(c),
  (c) => c.includes("bytes"),
  (c) => c.includes("length"),
];
const SUM_COLS: ((c: string) => boolean)[] = [
  (c) => /xxh(64|ash64)/.test(c),
  (c) => c.includes("xxh"),
  (c) => c === "hash",
  (c) => c.includes("checksum"),
];

function finish(name: string, entries: ManifestEntry[], warnings: string[]): Manifest {
  const last = new Map<string, ManifestEntry>();
  for (const e of entries) last.set(e.path, e);
  let total = 0;
  for (const e of last.values()) total += e.size;
  return { name, entries, fileCount: last.size, totalBytes: total, hasChecksums: entries.some((e) => e.checksum !== null), warnings };
}

function unusableWarning(n: number): string {
  return `${n} ${n === 1 ? "entry" : "entries"} had unusable paths or sizes and were left out.`;
}

/** Reads a picked file's text into a manifest; throws the sentences shown under the tab. */
export function parseManifest(name: string, text: string, volumesRoot?: string): Manifest {
  const warnings: string[] = [];
  let unusable = 0;
  if (/<\s*(hashlist|mhl)/i.test(text.slice(0, 2000))) {
    const parsed = parseMhl(text);
    const entries: ManifestEntry[] = [];
    let sizeless = 0;
    for (const e of parsed.entries) {
      const path = cleanManifestPath(e.path, volumesRoot);
      if (path === "") continue;
      if (e.size === null || e.size === undefined) {
        sizeless++;
        continue;
      }
      if (!usable(path, e.size)) {
        unusable++;
        continue;
      }
      entries.push({ path, size: e.size, checksum: e.xxhash64 && HEX16.test(e.xxhash64) ? e.xxhash64.toLowerCase() : null });
    }
    if (sizeless)
      warnings.push(`${sizeless} ${sizeless === 1 ? "entry" : "entries"} carried no size and were left out; a comparison needs one.`);
    if (unusable) warnings.push(unusableWarning(unusable));
    if (entries.length === 0) throw new Error(NO_SIZED_FILES);
    return finish(name, entries, warnings);
  }
  const lines = text.split(/\r?\n|\r/).filter((l) => l.trim() !== "");
  if (lines.length < 2) throw new Error(NO_ROWS);
  const first = lines[0];
  const counts = (["\t", ",", ";"] as const).map((s) => first.split(s).length - 1);
  const best = Math.max(...counts);
  const sep = best === 0 ? "," : ["\t", ",", ";"][counts.indexOf(best)];
  const header = splitCells(first, sep).map((c) => c.trim().toLowerCase());
  const pathCol = findColumn(header, PATH_COLS);
  const sizeCol = findColumn(header, SIZE_COLS);
  const sumCol = findColumn(header, SUM_COLS);
  if (pathCol < 0 || sizeCol < 0)
    throw new Error(`Couldn't find a path column and a size column in the header (${header.slice(0, 6).join(", ")}).`);
  const entries: ManifestEntry[] = [];
  let skipped = 0;
  for (const line of lines.slice(1)) {
    const cells = splitCells(line, sep);
    const path = cleanManifestPath(cells[pathCol] ?? "", volumesRoot);
    const sizeCell = (cells[sizeCol] ?? "").replace(/[,\s]/g, "");
    if (path === "" || !/^\d+$/.test(sizeCell) || path.endsWith("/") || (cells[pathCol] ?? "").trim().replace(/\\/g, "/").endsWith("/")) {
      skipped++;
      continue;
    }
    const size = Number(sizeCell);
    if (!usable(path, size)) {
      unusable++;
      continue;
    }
    const sum = sumCol >= 0 ? (cells[sumCol] ?? "").trim() : "";
    entries.push({ path, size, checksum: HEX16.test(sum) ? sum.toLowerCase() : null });
  }
  if (skipped) warnings.push(`${skipped} ${skipped === 1 ? "row was" : "rows were"} not files with a size and were left out.`);
  if (unusable) warnings.push(unusableWarning(unusable));
  if (entries.length === 0) throw new Error(NO_FILE_ROWS);
  return finish(name, entries, warnings);
}

/** The name a manifest's file name suggests: no extension, no trailing date or time. */
export function suggestedName(fileName: string): string {
  const trimmed = fileName.trim();
  let s = trimmed.replace(/\.[A-Za-z0-9]{1,5}$/, "");
  s = s.replace(/[_\- ]\d{4}-\d{2}-\d{2}([_T ]\d{2}:?\d{2}:?\d{2})?Z?$/, "").replace(/[_\- ]\d{8}([_T]\d{6})?Z?$/, "");
  s = s.trim();
  return s === "" ? trimmed : s;
}

/** A title matching a suggested name: equal ignoring case, or a prefix of 4+ characters before a separator. */
export function titleMatches(title: string, name: string): boolean {
  const t = title.trim().toLowerCase();
  const n = name.trim().toLowerCase();
  if (t === n) return true;
  return t.length >= 4 && n.startsWith(t) && "_- .".includes(n[t.length] ?? "\u0000") && n.length > t.length;
}

const LTO_GB: Record<string, number> = { "5": 1500, "6": 2500, "7": 6000, "8": 12000, "9": 18000 };

/** A tape barcode's generation ("LTO-8") and native capacity, or null. */
export function tapeGeneration(name: string): { label: string; capacityGb: number } | null {
  const m = /^[A-Za-z0-9]{6}L([5-9])(?:$|[_\- .])/.exec(name.trim());
  return m ? { label: `LTO-${m[1]}`, capacityGb: LTO_GB[m[1]] } : null;
}

/** The stored tree of a manifest: one folder per path component, one file per distinct path. */
export function manifestTree(title: string, m: Manifest): { tree: FileNode; files: number; folders: number; bytes: number } {
  const root: FileNode = { name: title, kind: "directory", children: [] } as FileNode;
  const dirs = new Map<string, FileNode>([["", root]]);
  const files = new Map<string, ManifestEntry>();
  for (const e of m.entries) files.set(e.path, e);
  let bytes = 0;
  let folders = 0;
  for (const e of files.values()) {
    const parts = e.path.split("/");
    let at = "";
    let node = root;
    for (const part of parts.slice(0, -1)) {
      at = at ? `${at}/${part}` : part;
      let next = dirs.get(at);
      if (!next) {
        next = { name: part, kind: "directory", children: [] } as FileNode;
        node.children!.push(next);
        dirs.set(at, next);
        folders++;
      }
      node = next;
    }
    const leaf = { name: parts[parts.length - 1], kind: "file", size: e.size } as FileNode;
    if (e.checksum) Object.assign(leaf, { checksum: e.checksum, algo: "xxhash64" });
    node.children!.push(leaf);
    bytes += e.size;
  }
  return { tree: root, files: files.size, folders, bytes };
}

/** "Recorded {n files}, {size} on {title} from {file name}[, with checksums]. {warnings}." */
export function recordedText(o: {
  fileCount: number;
  size: string;
  title: string;
  fileName: string;
  hasChecksums: boolean;
  warnings: readonly string[];
}): string {
  const head = `Recorded ${o.fileCount} ${o.fileCount === 1 ? "file" : "files"}, ${o.size} on ${o.title} from ${o.fileName}${o.hasChecksums ? ", with checksums" : ""}`;
  return [head, ...o.warnings.map((w) => w.replace(/\.$/, ""))].join(". ") + ".";
}

// ---- Picking, creating the item and recording the list ----

export interface ManifestDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  volumesRoot: () => Promise<string>;
}

/** The file dialog for one list; null when nothing was chosen. */
export async function pickManifestFile(deps: ManifestDeps): Promise<Manifest | null> {
  const chosen = await deps.invoke<string | string[] | null>("plugin:dialog|open", {
    options: {
      title: "Choose a manifest",
      multiple: false,
      filters: [{ name: "Manifest", extensions: ["mhl", "csv", "tsv", "txt", "xml"] }],
    },
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return null;
  const text = await deps.invoke<string>("read_manifest_file", { path });
  return parseManifest(path.slice(path.lastIndexOf("/") + 1), text, await deps.volumesRoot().catch(() => undefined));
}

const shortDate = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit" });

/** The "drive_scans" row of a manifest, tree inline (the caller off-loads a large one). */
export function manifestScanRow(o: { id: string; driveId: string; title: string; manifest: Manifest; userId: string; now: Date }): {
  row: Record<string, unknown>;
  tree: FileNode;
  files: number;
  bytes: number;
} {
  const t = manifestTree(o.title, o.manifest);
  return {
    tree: t.tree,
    files: t.files,
    bytes: t.bytes,
    row: {
      id: o.id,
      drive_id: o.driveId,
      scan_label: `From manifest ${o.manifest.name} · ${shortDate.format(o.now)}`,
      file_tree: t.tree,
      total_bytes: t.bytes,
      file_count: t.files,
      folder_count: t.folders,
      scanned_at: o.now.toISOString(),
      scanned_by: o.userId,
      source: "import",
      verification_status: "indexed",
      algo: o.manifest.hasChecksums ? "xxhash64" : null,
    },
  };
}
