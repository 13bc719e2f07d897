// Comparison of a drive with one of its copies: a same-path match (by checksum when both sides
// have one of the same algorithm, else by size), a name-and-size search for files that moved,
// the folder roll-up of what is covered, detected folder renames and the leftovers of
// interrupted copies. Pure: trees come in as flat maps, results go out as plain data.
import { forEachFile, type FileNode } from "../verify/tree";
import {
  algoKey, hasIgnoredComponent, localeCompare, isLeftoverName, matchKey, normalisePath, sameChecksum, scopeRelative,
} from "./names";

export interface FlatFile {
  size: number;
  checksum?: string;
  algo?: string;
  lastModified?: number;
  dataless: boolean;
}

/** Path inside the tree, starting with the tree's root name → the file. */
export type FlatTree = Map<string, FlatFile>;

export function flatTree(root: FileNode | null | undefined): FlatTree {
  const out: FlatTree = new Map();
  if (!root) return out;
  const prefix = root.kind === "directory" ? root.name + "/" : "";
  forEachFile(root, (p, n) =>
    out.set(prefix + p, {
      size: n.size ?? 0,
      checksum: n.checksum || undefined,
      algo: n.algo || undefined,
      lastModified: n.lastModified,
      dataless: n.dataless === true,
    }),
  );
  return out;
}

export const PATH_CAP = 500;
export const EXTRAS_CAP = 5000;
export const ROW_CAP = 200;
export const PAIR_CAP = 50_000;
export const MAP_MIN_FILES = 20;

export interface FolderRow {
  path: string;
  files: number;
  bytes: number;
  missing: number;
  missingBytes: number;
  hold: number;
  other?: boolean;
}

export interface FolderPair {
  from: string;
  to: string;
  files: number;
}

export interface LeftoverSide {
  files: number;
  bytes: number;
  paths: string[];
  truncated: boolean;
}

export interface ComparisonResult {
  method: "checksum" | "name_size";
  algo: string | null;
  filesTotal: number;
  filesMatched: number;
  filesMissing: number;
  filesDiffer: number;
  filesIgnored: number;
  filesDatalessBackup: number;
  filesDatalessSource: number;
  bytesMissing: number;
  bytesTotal: number;
  filesElsewhere: number;
  bytesElsewhere: number;
  missingPaths: string[];
  differPaths: string[];
  datalessPaths: string[];
  pathsTruncated: boolean;
  folders: FolderRow[];
  folderMap: FolderPair[];
  leftovers: { source: LeftoverSide; backup: LeftoverSide };
}

export interface LinkScope {
  source_path?: string | null;
  backup_path?: string | null;
  ignored_paths?: readonly string[] | null;
}

export interface CompareOutput {
  result: ComparisonResult;
  /** Files on the copy that are not on the source (scope-relative backup paths), at most 5000. */
  extras: string[];
  /** Source flat paths this link holds (matched or ignored). */
  held: Set<string>;
}

const ALL_BITS = 0xffffffff;

/** Link i's bit in a coverage mask: 2^min(i, 31), as an unsigned 32-bit value. */
export function linkBit(i: number): number {
  return (1 << Math.min(i, 31)) >>> 0;
}

function emptyLeftovers(): LeftoverSide {
  return { files: 0, bytes: 0, paths: [], truncated: false };
}

function addLeftover(side: LeftoverSide, path: string, size: number): void {
  side.files++;
  side.bytes += size;
  if (side.paths.length < PATH_CAP) side.paths.push(path);
  else side.truncated = true;
}

interface KeyEntry {
  count: number;
  firstPath: string;
  withSum: { checksum: string; algo: string }[];
}

/**
 * Compares the source with one copy. `maskOf` gives a source file's coverage mask after this
 * link (used for the roll-up's `hold`); without it the mask is this link's bit when held.
 */
export function compareTrees(
  source: FlatTree,
  backup: FlatTree,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: (flatPath: string, heldHere: boolean) => number,
): CompareOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const isIgnored = (rel: string) => hasIgnoredComponent(rel) || isLeftoverName(rel) || ignored.has(normalisePath(rel));

  // 1. The backup's tables.
  const byPath = new Map<string, { file: FlatFile; rel: string }>();
  const keys = new Map<string, KeyEntry>();
  const backupLeft = emptyLeftovers();
  const backupRels: [string, FlatFile][] = [];
  for (const [p, f] of backup) {
    const rel = scopeRelative(p, link.backup_path);
    if (rel === null) continue;
    if (isLeftoverName(rel) && !hasIgnoredComponent(rel) && !ignored.has(normalisePath(rel))) {
      addLeftover(backupLeft, rel, f.size);
      continue;
    }
    if (isIgnored(rel)) continue;
    byPath.set(normalisePath(rel), { file: f, rel });
    backupRels.push([rel, f]);
    if (!f.dataless) {
      const k = matchKey(f.size, rel);
      let e = keys.get(k);
      if (!e) keys.set(k, (e = { count: 0, firstPath: rel, withSum: [] }));
      e.count++;
      if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
    }
  }

  // Source files in scope, in tree order.
  const src: { flat: string; rel: string; norm: string; file: FlatFile; ign: boolean; key: string }[] = [];
  for (const [p, f] of source) {
    const rel = scopeRelative(p, link.source_path);
    if (rel !== null) src.push({ flat: p, rel, norm: normalisePath(rel), file: f, ign: isIgnored(rel), key: matchKey(f.size, rel) });
  }

  // 2. A backup file at its own path cannot also serve as a moved copy.
  for (const s of src) {
    if (s.ign) continue;
    const b = byPath.get(s.norm);
    if (!b || b.file.dataless) continue;
    const e = keys.get(matchKey(b.file.size, b.rel));
    if (!e || e.count <= 0) continue;
    e.count--;
    if (b.file.checksum) {
      const a = algoKey(b.file.algo);
      const at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, b.file.checksum!));
      if (at >= 0) e.withSum.splice(at, 1);
    }
  }

  const r: ComparisonResult = {
    method: "name_size", algo: null, filesTotal: 0, filesMatched: 0, filesMissing: 0, filesDiffer: 0, filesIgnored: 0,
    filesDatalessBackup: 0, filesDatalessSource: 0, bytesMissing: 0, bytesTotal: 0, filesElsewhere: 0, bytesElsewhere: 0,
    missingPaths: [], differPaths: [], datalessPaths: [], pathsTruncated: false, folders: [], folderMap: [],
    leftovers: { source: emptyLeftovers(), backup: backupLeft },
  };
  const list = (l: string[], p: string) => {
    if (l.length < PATH_CAP) l.push(p);
    else r.pathsTruncated = true;
  };
  let bySum = 0;
  let byName = 0;
  let sumAlgo: string | null = null;
  const pairs = new Map<string, FolderPair>();
  const held = new Set<string>();
  const rows = new Map<string, FolderRow>();
  const srcKeys = new Map<string, number>();

  // 4. The search for a moved copy.
  const moved = (s: (typeof src)[number]): boolean => {
    const e = keys.get(s.key);
    if (!e || e.count <= 0) return false;
    const noSum = e.count - e.withSum.length;
    if (s.file.checksum) {
      const a = algoKey(s.file.algo);
      let at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, s.file.checksum!));
      if (at < 0 && noSum <= 0) at = e.withSum.findIndex((w) => w.algo !== a);
      if (at < 0 && noSum <= 0) return false;
      if (at >= 0) e.withSum.splice(at, 1);
    } else if (noSum <= 0) {
      e.withSum.pop();
    }
    e.count--;
    r.filesElsewhere++;
    r.bytesElsewhere += s.file.size;
    addPair(pairs, s.rel, e.firstPath);
    return true;
  };

  // 3. Each source file.
  for (const s of src) {
    const f = s.file;
    let isHeld = false;
    if (s.ign) {
      r.filesIgnored++;
      if (isLeftoverName(s.rel)) addLeftover(r.leftovers.source, s.rel, f.size);
      held.add(s.flat);
      continue;
    }
    r.filesTotal++;
    r.bytesTotal += f.size;
    srcKeys.set(s.key, (srcKeys.get(s.key) ?? 0) + 1);
    if (f.dataless) r.filesDatalessSource++;
    const b = byPath.get(s.norm);
    if (!b) {
      if (moved(s)) {
        isHeld = true;
        byName++;
      } else {
        r.filesMissing++;
        r.bytesMissing += f.size;
        list(r.missingPaths, s.rel);
      }
    } else if (b.file.dataless) {
      r.filesDatalessBackup++;
      list(r.datalessPaths, s.rel);
    } else if (f.checksum && b.file.checksum && algoKey(f.algo) === algoKey(b.file.algo)) {
      bySum++;
      sumAlgo ??= (f.algo || "xxhash64").toLowerCase();
      if (sameChecksum(f.checksum, b.file.checksum)) isHeld = true;
      else {
        r.filesDiffer++;
        list(r.differPaths, s.rel);
      }
    } else if (f.size === b.file.size) {
      isHeld = true;
      byName++;
    } else if (moved(s)) {
      isHeld = true;
      byName++;
    } else {
      r.filesDiffer++;
      list(r.differPaths, s.rel);
    }
    if (isHeld) {
      r.filesMatched++;
      held.add(s.flat);
    }
    const mask = maskOf ? maskOf(s.flat, isHeld) : isHeld ? bit : 0;
    const parent = s.rel.includes("/") ? s.rel.slice(0, s.rel.lastIndexOf("/")) : "";
    let row = rows.get(parent);
    if (!row) rows.set(parent, (row = { path: parent, files: 0, bytes: 0, missing: 0, missingBytes: 0, hold: ALL_BITS }));
    row.files++;
    row.bytes += f.size;
    if (!isHeld) {
      row.missing++;
      row.missingBytes += f.size;
    }
    row.hold = (row.hold & mask) >>> 0;
  }

  if (bySum > 0 && byName === 0) {
    r.method = "checksum";
    r.algo = sumAlgo;
  }
  r.folders = rollUp([...rows.values()]);
  r.folderMap = keptPairs([...pairs.values()]);

  // 9. Extras on the copy.
  const extras: string[] = [];
  for (const [rel, f] of backupRels) {
    if (extras.length >= EXTRAS_CAP) break;
    const k = matchKey(f.size, rel);
    const left = srcKeys.get(k) ?? 0;
    if (left > 0) srcKeys.set(k, left - 1);
    else extras.push(rel);
  }
  return { result: r, extras, held };
}

function addPair(pairs: Map<string, FolderPair>, srcPath: string, backupPath: string): void {
  const a = srcPath.split("/");
  const b = backupPath.split("/");
  while (a.length > 0 && b.length > 0 && normalisePath(a[a.length - 1]) === normalisePath(b[b.length - 1])) {
    a.pop();
    b.pop();
  }
  if (a.length === 0 && b.length === 0) return;
  const from = a.join("/");
  const to = b.join("/");
  const k = from + "\u0000" + to;
  const had = pairs.get(k);
  if (had) had.files++;
  else if (pairs.size < PAIR_CAP) pairs.set(k, { from, to, files: 1 });
}

/** Applies the pair with the longest `from` that is the path or a folder above it ("" last). */
export function mapPath(path: string, map: readonly FolderPair[]): string {
  let best: FolderPair | null = null;
  let empty: FolderPair | null = null;
  for (const p of map) {
    if (p.from === "") {
      empty ??= p;
      continue;
    }
    if ((path === p.from || path.startsWith(p.from + "/")) && (!best || p.from.length > best.from.length)) best = p;
  }
  if (best) return best.to + path.slice(best.from.length);
  if (empty) return empty.to === "" ? path : path === "" ? empty.to : empty.to + "/" + path;
  return path;
}

function keptPairs(all: FolderPair[]): FolderPair[] {
  const sorted = all.filter((p) => p.files >= MAP_MIN_FILES).sort((x, y) => y.files - x.files || cmp(x.from, y.from));
  const kept: FolderPair[] = [];
  for (const p of sorted) {
    if (kept.some((k) => k.from === p.from)) continue;
    if (kept.length > 0 && mapPath(p.from, kept) === p.to) continue;
    kept.push(p);
  }
  return kept;
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function depth(path: string): number {
  return path === "" ? 0 : path.split("/").length;
}

/** The folder roll-up: deepest folders merged into their parents while above 200 rows, then capped. */
export function rollUp(input: FolderRow[], cap = ROW_CAP): FolderRow[] {
  const rows = new Map(input.map((r) => [r.path, { ...r }]));
  while (rows.size > cap) {
    let deepest = 0;
    for (const p of rows.keys()) deepest = Math.max(deepest, depth(p));
    if (deepest <= 1) break;
    for (const [p, row] of [...rows]) {
      if (depth(p) !== deepest) continue;
      const parent = p.slice(0, p.lastIndexOf("/"));
      rows.delete(p);
      const into = rows.get(parent);
      if (into) mergeRow(into, row);
      else rows.set(parent, { ...row, path: parent });
    }
  }
  const sorted = [...rows.values()].sort(
    (a, b) => b.bytes - a.bytes || b.files - a.files || localeCompare(a.path, b.path),
  );
  if (sorted.length <= cap) return sorted;
  const rest: FolderRow = { path: "", files: 0, bytes: 0, missing: 0, missingBytes: 0, hold: ALL_BITS, other: true };
  for (const row of sorted.slice(cap - 1)) mergeRow(rest, row);
  return [...sorted.slice(0, cap - 1), rest];
}

function mergeRow(into: FolderRow, row: FolderRow): void {
  into.files += row.files;
  into.bytes += row.bytes;
  into.missing += row.missing;
  into.missingBytes += row.missingBytes;
  into.hold = (into.hold & row.hold) >>> 0;
}

/** How the library names a roll-up row. */
export function folderRowName(row: FolderRow): string {
  return row.other ? "Everywhere else" : row.path === "" ? "Top level" : row.path;
}
