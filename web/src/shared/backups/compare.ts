// Comparison of a drive with one of its copies: a same-path match (by checksum when both sides
// have one of the same algorithm, else by size), a name-and-size search for files that moved,
// the folder roll-up of what is covered, detected folder renames and the leftovers of
// interrupted copies. Pure: trees come in walked folder by folder, results go out as plain data.
import { forEachFile, type FileNode } from "../verify/tree";
import {
  algoKey, hasIgnoredComponent, localeCompare, isLeftoverName, matchKey, nameUnderHead, normalisePath, sameChecksum, scopeHeadRelative,
  type ScopeHead,
} from "./names";
import type { TreeWalk } from "./walk";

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
  /** Per source file, by its position in the source tree's order: 1 when this link holds it (matched or ignored). */
  held: Uint8Array;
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
 * The copy's files under one normalised folder path, by normalised name, in the copy's order.
 * While the names rise and so do the names asked for (trees stored in name order), a look-up
 * walks forward through them; otherwise a table of the folder's names answers (the later of two
 * alike names wins).
 */
interface CopyFolder {
  keys: string[];
  at: number[];
  rising: boolean;
  cursor: number;
  last: string | null;
  byKey?: Map<string, number>;
}

function findInFolder(d: CopyFolder, key: string): number {
  if (d.rising && (d.last === null || d.last < key)) {
    d.last = key;
    const keys = d.keys;
    let c = d.cursor;
    while (c < keys.length && keys[c] < key) c++;
    d.cursor = c;
    return c < keys.length && keys[c] === key ? d.at[c] : -1;
  }
  if (!d.byKey) {
    d.byKey = new Map();
    for (let i = 0; i < d.keys.length; i++) d.byKey.set(d.keys[i], d.at[i]);
  }
  return d.byKey.get(key) ?? -1;
}

/**
 * A set of file sizes asked about once per file: a bit table of their low bits answers most
 * "no"s before the set is looked at.
 */
class SizeSet {
  private bits = new Uint8Array(1 << 16);
  private all = new Set<number>();

  add(size: number): void {
    this.bits[(size | 0) & 0xffff] = 1;
    this.all.add(size);
  }

  has(size: number): boolean {
    return this.bits[(size | 0) & 0xffff] === 1 && this.all.has(size);
  }
}

/** A file's size as the flat trees read it. */
function sz(n: FileNode): number {
  return n.size ?? 0;
}

/** Whether a file is a placeholder whose data is elsewhere. */
function placeholder(n: FileNode): boolean {
  return n.dataless === true;
}

/** One side's folders as seen from a link's scope: where each folder's files lie, and whether they all never count. */
function scopedFolders(w: TreeWalk, scope: string | null | undefined): { heads: (ScopeHead | null)[]; ignoredDir: Uint8Array } {
  const heads = w.folders.map((f) => scopeHeadRelative(f.head, scope));
  const ignoredDir = new Uint8Array(heads.length);
  heads.forEach((h, f) => {
    if (h && hasIgnoredComponent(h.prefix)) ignoredDir[f] = 1;
  });
  return { heads, ignoredDir };
}

/**
 * Compares the source with one copy, both walked folder by folder. `maskOf` gives a source
 * file's coverage mask after this link (used for the roll-up's `hold`), by the file's position in
 * the source tree's order; without it the mask is this link's bit when held.
 *
 * The copy's files are gathered per folder under their normalised folder path, and each source
 * folder finds its counterpart once; a source file is then looked up by its normalised name
 * among that folder's files, by a merge of the two name orders where both rise. Match keys (size and lower-case name) are built only for the few
 * files they can decide: the source files without a usable same-path copy, and the copy's files
 * not paired by path and size.
 */
export function compareTrees(
  source: TreeWalk,
  backup: TreeWalk,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: (ordinal: number, heldHere: boolean) => number,
): CompareOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const listed = (rel: string) => ignored.size > 0 && ignored.has(normalisePath(rel));

  // 1. The copy's files in scope, by normalised folder path and then normalised name (the last
  // one of a path wins), numbered in the copy's order.
  const backupLeft = emptyLeftovers();
  const bSide = scopedFolders(backup, link.backup_path);
  const dirs = new Map<string, CopyFolder>();
  const bDir: (CopyFolder | undefined)[] = new Array(backup.folders.length);
  // The copy's files in scope by their place in its walk.
  const bW = new Int32Array(backup.files.length);
  let nb = 0;
  for (let w = 0; w < backup.files.length; w++) {
    const fo = backup.folderOf[w];
    const h = bSide.heads[fo];
    if (!h) continue;
    const node = backup.files[w];
    const name = nameUnderHead(h, node.name);
    if (h.emptyOutside && h.prefix === "" && name === "") continue;
    if (bSide.ignoredDir[fo] || hasIgnoredComponent(name) || listed(h.prefix + name)) continue;
    const f = node;
    if (isLeftoverName(name)) {
      addLeftover(backupLeft, h.prefix + name, sz(f));
      continue;
    }
    let dir = bDir[fo];
    if (!dir) {
      const key = normalisePath(h.prefix);
      dir = dirs.get(key);
      if (!dir) dirs.set(key, (dir = { keys: [], at: [], rising: true, cursor: 0, last: null }));
      bDir[fo] = dir;
    }
    const key = normalisePath(name);
    if (dir.rising && dir.keys.length > 0 && !(dir.keys[dir.keys.length - 1] < key)) dir.rising = false;
    dir.keys.push(key);
    dir.at.push(nb);
    bW[nb++] = w;
  }
  const bFile = (j: number) => backup.files[bW[j]];
  const bName = (j: number) => nameUnderHead(bSide.heads[backup.folderOf[bW[j]]]!, backup.files[bW[j]].name);
  const bRel = (j: number) => bSide.heads[backup.folderOf[bW[j]]]!.prefix + bName(j);

  // Source files in scope, in tree order: their position in the tree, the copy's file at the
  // same path (-1 when none) and whether they are ignored.
  const sSide = scopedFolders(source, link.source_path);
  const sDir: (CopyFolder | null | undefined)[] = new Array(source.folders.length);
  const total = source.files.length;
  const sOrd = new Int32Array(total);
  let ns = 0;
  const sAt = new Int32Array(total);
  const sIgn = new Uint8Array(total);
  const needKey: number[] = [];
  const querySizes = new SizeSet();
  for (let o = 0; o < total; o++) {
    const fo = source.folderOf[o];
    const h = sSide.heads[fo];
    if (!h) continue;
    const name = nameUnderHead(h, source.files[o].name);
    if (h.emptyOutside && h.prefix === "" && name === "") continue;
    const f = source.files[o];
    const ign = sSide.ignoredDir[fo] === 1 || hasIgnoredComponent(name) || isLeftoverName(name) || listed(h.prefix + name);
    let at = -1;
    if (!ign) {
      let dir = sDir[fo];
      if (dir === undefined) sDir[fo] = dir = dirs.get(normalisePath(h.prefix)) ?? null;
      if (dir) at = findInFolder(dir, normalisePath(name));
    }
    const i = ns++;
    sOrd[i] = o;
    sAt[i] = at;
    sIgn[i] = ign ? 1 : 0;
    if (ign) continue;
    const b = at >= 0 ? bFile(at) : null;
    // The moved-copy search runs for files with no copy at their path, and for those whose copy
    // there is neither a placeholder nor comparable by checksum and has another size.
    if (!b || (!placeholder(b) && !(f.checksum && b.checksum && algoKey(f.algo) === algoKey(b.algo)) && sz(f) !== sz(b))) {
      needKey.push(i);
      querySizes.add(sz(f));
    }
  }
  const sFile = (i: number) => source.files[sOrd[i]];
  const sName = (i: number) => nameUnderHead(sSide.heads[source.folderOf[sOrd[i]]]!, source.files[sOrd[i]].name);
  const sRel = (i: number) => sSide.heads[source.folderOf[sOrd[i]]]!.prefix + sName(i);
  const sKey = new Map<number, string>();
  const queried = new Set<string>();
  for (const i of needKey) {
    const k = matchKey(sz(sFile(i)), sName(i));
    sKey.set(i, k);
    queried.add(k);
  }

  // The key table of the moved-copy search, for the keys it is asked about, in the copy's order.
  const keys = new Map<string, KeyEntry>();
  const bKey = new Map<number, string>();
  if (queried.size > 0) {
    for (let j = 0; j < nb; j++) {
      const f = bFile(j);
      if (placeholder(f) || !querySizes.has(sz(f))) continue;
      const k = matchKey(sz(f), bName(j));
      if (!queried.has(k)) continue;
      bKey.set(j, k);
      let e = keys.get(k);
      if (!e) keys.set(k, (e = { count: 0, firstPath: bRel(j), withSum: [] }));
      e.count++;
      if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
    }
  }

  // 2. A backup file at its own path cannot also serve as a moved copy (in the source's order).
  for (let i = 0; i < ns && bKey.size > 0; i++) {
    const j = sAt[i];
    if (j < 0 || sIgn[i] || placeholder(bFile(j))) continue;
    const k = bKey.get(j);
    if (k === undefined) continue;
    const e = keys.get(k)!;
    if (e.count <= 0) continue;
    e.count--;
    const b = bFile(j);
    if (b.checksum) {
      const a = algoKey(b.algo);
      const at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, b.checksum!));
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
  const held = new Uint8Array(total);
  const rows = new Map<string, FolderRow>();
  // Each source folder's roll-up row, found once (folders whose paths read alike share one).
  const rowOf: (FolderRow | undefined)[] = new Array(source.folders.length);

  // 4. The search for a moved copy.
  const moved = (i: number): boolean => {
    const e = keys.get(sKey.get(i)!);
    if (!e || e.count <= 0) return false;
    const f = sFile(i);
    const noSum = e.count - e.withSum.length;
    if (f.checksum) {
      const a = algoKey(f.algo);
      let at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, f.checksum!));
      if (at < 0 && noSum <= 0) at = e.withSum.findIndex((w) => w.algo !== a);
      if (at < 0 && noSum <= 0) return false;
      if (at >= 0) e.withSum.splice(at, 1);
    } else if (noSum <= 0) {
      e.withSum.pop();
    }
    e.count--;
    r.filesElsewhere++;
    r.bytesElsewhere += sz(f);
    addPair(pairs, sRel(i), e.firstPath);
    return true;
  };

  // 3. Each source file.
  for (let i = 0; i < ns; i++) {
    const f = sFile(i);
    let isHeld = false;
    if (sIgn[i]) {
      r.filesIgnored++;
      if (isLeftoverName(sName(i))) addLeftover(r.leftovers.source, sRel(i), sz(f));
      held[sOrd[i]] = 1;
      continue;
    }
    r.filesTotal++;
    r.bytesTotal += sz(f);
    if (placeholder(f)) r.filesDatalessSource++;
    const b = sAt[i] >= 0 ? bFile(sAt[i]) : null;
    if (!b) {
      if (moved(i)) {
        isHeld = true;
        byName++;
      } else {
        r.filesMissing++;
        r.bytesMissing += sz(f);
        list(r.missingPaths, sRel(i));
      }
    } else if (placeholder(b)) {
      r.filesDatalessBackup++;
      list(r.datalessPaths, sRel(i));
    } else if (f.checksum && b.checksum && algoKey(f.algo) === algoKey(b.algo)) {
      bySum++;
      sumAlgo ??= (f.algo || "xxhash64").toLowerCase();
      if (sameChecksum(f.checksum, b.checksum)) isHeld = true;
      else {
        r.filesDiffer++;
        list(r.differPaths, sRel(i));
      }
    } else if (sz(f) === sz(b)) {
      isHeld = true;
      byName++;
    } else if (moved(i)) {
      isHeld = true;
      byName++;
    } else {
      r.filesDiffer++;
      list(r.differPaths, sRel(i));
    }
    if (isHeld) {
      r.filesMatched++;
      held[sOrd[i]] = 1;
    }
    const mask = maskOf ? maskOf(sOrd[i], isHeld) : isHeld ? bit : 0;
    const fo = source.folderOf[sOrd[i]];
    let row = rowOf[fo];
    if (!row) {
      const prefix = sSide.heads[fo]!.prefix;
      const parent = prefix === "" ? "" : prefix.slice(0, -1);
      row = rows.get(parent);
      if (!row) rows.set(parent, (row = { path: parent, files: 0, bytes: 0, missing: 0, missingBytes: 0, hold: ALL_BITS }));
      rowOf[fo] = row;
    }
    row.files++;
    row.bytes += sz(f);
    if (!isHeld) {
      row.missing++;
      row.missingBytes += sz(f);
    }
    row.hold = (row.hold & mask) >>> 0;
  }

  if (bySum > 0 && byName === 0) {
    r.method = "checksum";
    r.algo = sumAlgo;
  }
  r.folders = rollUp([...rows.values()]);
  r.folderMap = keptPairs([...pairs.values()]);
  return { result: r, extras: extrasOf(ns, sName, sFile, sAt, sIgn, nb, bName, bFile, bRel), held };
}

/**
 * The copy's files beyond the source's count of their match key, in the copy's order, at most
 * 5000. A copy's file at a source file's path with its size shares that file's key and pairs
 * with it, so only the keys of unpaired copy files can have files beyond the count.
 */
function extrasOf(ns: number, sName: (i: number) => string, sFile: (i: number) => FileNode, sAt: Int32Array, sIgn: Uint8Array,
  nb: number, bName: (j: number) => string, bFile: (j: number) => FileNode, bRel: (j: number) => string): string[] {
  const paired = new Uint8Array(nb);
  for (let i = 0; i < ns; i++) {
    const j = sAt[i];
    if (j >= 0 && !paired[j] && sz(sFile(i)) === sz(bFile(j))) paired[j] = 1;
  }
  const open = new Set<string>();
  const sizes = new SizeSet();
  for (let j = 0; j < nb; j++) {
    if (paired[j]) continue;
    open.add(matchKey(sz(bFile(j)), bName(j)));
    sizes.add(sz(bFile(j)));
  }
  const extras: string[] = [];
  if (open.size === 0) return extras;
  const left = new Map<string, number>();
  for (let i = 0; i < ns; i++) {
    if (sIgn[i] || !sizes.has(sz(sFile(i)))) continue;
    const k = matchKey(sz(sFile(i)), sName(i));
    if (open.has(k)) left.set(k, (left.get(k) ?? 0) + 1);
  }
  for (let j = 0; j < nb && extras.length < EXTRAS_CAP; j++) {
    if (!sizes.has(sz(bFile(j)))) continue;
    const k = matchKey(sz(bFile(j)), bName(j));
    if (!open.has(k)) continue;
    const n = left.get(k) ?? 0;
    if (n > 0) left.set(k, n - 1);
    else extras.push(bRel(j));
  }
  return extras;
}

export function addPair(pairs: Map<string, FolderPair>, srcPath: string, backupPath: string): void {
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

export function keptPairs(all: FolderPair[]): FolderPair[] {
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
