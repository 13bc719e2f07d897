// Comparison of a drive with one of its copies: a same-path match (by checksum when both sides
// have one of the same algorithm, else by size), a name-and-size search for files that moved,
// the folder roll-up of what is covered, detected folder renames and the leftovers of
// interrupted copies. Pure: trees come in walked folder by folder, results go out as plain data.
import { forEachFile, type FileNode } from "../verify/tree";
import {
  algoKey, hasIgnoredComponent, localeCompare, isLeftoverName, matchKey, nameUnderHead, normalisePath, sameChecksum, scopeHeadRelative,
  type ScopeHead,
} from "./names";
import { walkByFolder, type TreeWalk } from "./walk";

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
 * The copy's files under one normalised folder path, by normalised name: `ws[from]` up to
 * `ws[to]` are their places in the copy's walk, in the copy's order, and `keys` their names
 * (null when the folder is one of the walk's own, all of its names plain and rising: then the
 * nodes' names are the keys). While the names rise and so do the names asked for (trees stored
 * in name order), a look-up walks forward through them, most often finding the name at the
 * cursor; otherwise a table of the folder's names answers (the later of two alike names wins).
 */
interface CopyFolder {
  ws: Int32Array;
  from: number;
  to: number;
  keys: string[] | null;
  rising: boolean;
  cursor: number;
  last: string | null;
  byKey: Map<string, number> | null;
}

function copyFolder(ws: Int32Array, from: number, to: number, keys: string[] | null, rising: boolean): CopyFolder {
  return { ws, from, to, keys, rising, cursor: from, last: null, byKey: null };
}

function findInFolder(d: CopyFolder, key: string, files: FileNode[]): number {
  const keys = d.keys;
  if (d.rising) {
    // Every key before the cursor is at most the last one asked for, and the keys rise, so a
    // key found at the cursor is the folder's only one of that name.
    let c = d.cursor;
    const to = d.to;
    if (c < to && (keys ? keys[c] : files[d.ws[c]].name) === key) {
      d.cursor = c + 1;
      d.last = key;
      return d.ws[c];
    }
    if (d.last === null || d.last < key) {
      d.last = key;
      if (keys) while (c < to && keys[c] < key) c++;
      else while (c < to && files[d.ws[c]].name < key) c++;
      d.cursor = c;
      if (c < to && (keys ? keys[c] : files[d.ws[c]].name) === key) {
        d.cursor = c + 1;
        return d.ws[c];
      }
      return -1;
    }
  }
  if (!d.byKey) {
    d.byKey = new Map();
    for (let c = d.from; c < d.to; c++) d.byKey.set(keys ? keys[c] : files[d.ws[c]].name, d.ws[c]);
  }
  return d.byKey.get(key) ?? -1;
}

/**
 * A set of file sizes asked about once per file: a bit table of a hash of their low bits
 * answers most "no"s before the set is looked at.
 */
class SizeSet {
  private bits = new Int32Array(1 << 15);
  private all = new Set<number>();

  add(size: number): void {
    const h = Math.imul(size | 0, 0x9e3779b1) >>> 12;
    this.bits[h >>> 5] |= 1 << (h & 31);
    this.all.add(size);
  }

  has(size: number): boolean {
    const h = Math.imul(size | 0, 0x9e3779b1) >>> 12;
    return (this.bits[h >>> 5] & (1 << (h & 31))) !== 0 && this.all.has(size);
  }
}

/** A file's size as the flat trees read it. */
function sz(n: FileNode): number {
  return n.size ?? 0;
}

/** One side's folders as seen from a link's scope: where each folder's files lie, and whether they all never count. */
interface ScopedSide {
  walk: TreeWalk;
  heads: (ScopeHead | null)[];
  ignoredDir: Uint8Array;
}

function scopedSide(w: TreeWalk, scope: string | null | undefined): ScopedSide {
  const heads = w.folders.map((f) => scopeHeadRelative(f.head, scope));
  const ignoredDir = new Uint8Array(heads.length);
  heads.forEach((h, f) => {
    if (h && hasIgnoredComponent(h.prefix)) ignoredDir[f] = 1;
  });
  return { walk: w, heads, ignoredDir };
}

/** A file's name as it reads from the side's scope. */
function nameOf(s: ScopedSide, at: number): string {
  return nameUnderHead(s.heads[s.walk.folderOf[at]]!, s.walk.files[at].name);
}

/** A file's path relative to the side's scope. */
function relOf(s: ScopedSide, at: number): string {
  return s.heads[s.walk.folderOf[at]]!.prefix + nameOf(s, at);
}

/** Whether a scope-relative path is one of the link's ignored paths (given normalised). */
function isListed(ignored: ReadonlySet<string>, rel: string): boolean {
  return ignored.size > 0 && ignored.has(normalisePath(rel));
}

// What is known of a copy's file, by its place in the copy's walk.
const B_USE = 1; // in scope and counted (not ignored, not a leftover)
const B_READ = 2; // its size and placeholder flag are in the tables
const B_PLACEHOLDER = 4;
const B_PAIRED = 8; // a source file at its path has its size
const B_KEYED = 16; // it has a key in the moved-copy search

/** The copy's files in scope: their flags and sizes by place in the copy's walk, and per folder how many count. */
interface CopyTables {
  flags: Uint8Array;
  size: Float64Array;
  /** Per folder of the walk: how many of its files count. */
  count: Int32Array;
  /** Per folder of the walk: 1 when a file of it needed more than its plain name. */
  mixed: Uint8Array;
}

/** Which of the copy's files count, with the leftovers (in the copy's order) set aside. */
function readCopy(b: ScopedSide, ignored: ReadonlySet<string>, left: LeftoverSide): CopyTables {
  const { walk, heads, ignoredDir } = b;
  const files = walk.files;
  const n = files.length;
  const folderOf = walk.folderOf;
  const plain = walk.plain;
  const flags = new Uint8Array(n);
  const count = new Int32Array(walk.folders.length);
  const mixed = new Uint8Array(walk.folders.length);
  const anyListed = ignored.size > 0;
  let fo = -1;
  let h: ScopeHead | null = null;
  let skip = true;
  for (let w = 0; w < n; w++) {
    if (folderOf[w] !== fo) {
      fo = folderOf[w];
      h = heads[fo];
      skip = !h || ignoredDir[fo] === 1;
    }
    if (skip) continue;
    if (plain[w] === 1 && !(anyListed && isListed(ignored, h!.prefix + files[w].name))) {
      flags[w] = B_USE;
      count[fo]++;
      continue;
    }
    mixed[fo] = 1;
    const name = nameUnderHead(h!, files[w].name);
    if (h!.emptyOutside && h!.prefix === "" && name === "") continue;
    if (hasIgnoredComponent(name) || isListed(ignored, h!.prefix + name)) continue;
    if (isLeftoverName(name)) {
      addLeftover(left, h!.prefix + name, sz(files[w]));
      continue;
    }
    flags[w] = B_USE;
    count[fo]++;
  }
  return { flags, size: new Float64Array(n), count, mixed };
}

/**
 * The copy's counted files gathered by normalised folder path and normalised name (the last one
 * of a path wins). A folder path met once, in a walk whose names rise, with only plain names, is
 * read in place; any other is gathered with its keys.
 */
function copyFolders(b: ScopedSide, t: CopyTables): Map<string, CopyFolder> {
  const walk = b.walk;
  const dirs = new Map<string, CopyFolder>();
  const keyOf: (string | null)[] = b.heads.map((h, fo) => (h && t.count[fo] > 0 ? normalisePath(h.prefix) : null));
  const seen = new Map<string, number>();
  for (const k of keyOf) if (k !== null) seen.set(k, (seen.get(k) ?? 0) + 1);
  type Gathered = { ws: number[]; keys: string[]; rising: boolean };
  const gather = new Map<string, Gathered>();
  const into: (Gathered | undefined)[] = new Array(keyOf.length);
  keyOf.forEach((k, fo) => {
    if (k === null) return;
    if (walk.rising && seen.get(k) === 1 && t.mixed[fo] === 0) {
      const { list, start } = walkByFolder(walk);
      dirs.set(k, copyFolder(list, start[fo], start[fo + 1], null, true));
      return;
    }
    let g = gather.get(k);
    if (!g) gather.set(k, (g = { ws: [], keys: [], rising: true }));
    into[fo] = g;
  });
  if (gather.size === 0) return dirs;
  const n = walk.files.length;
  for (let w = 0; w < n; w++) {
    if (t.flags[w] === 0) continue;
    const g = into[walk.folderOf[w]];
    if (!g) continue;
    const key = normalisePath(nameOf(b, w));
    if (g.rising && g.keys.length > 0 && !(g.keys[g.keys.length - 1] < key)) g.rising = false;
    g.keys.push(key);
    g.ws.push(w);
  }
  for (const [k, g] of gather) dirs.set(k, copyFolder(Int32Array.from(g.ws), 0, g.ws.length, g.keys, g.rising));
  return dirs;
}

// How a source file fares at its own path, by its place among the source files in scope.
const S_IGNORED = 1;
const S_SUM_SAME = 2;
const S_SUM_DIFFERS = 3;
const S_SIZE_SAME = 4;
const S_BACKUP_PLACEHOLDER = 5;
const S_NO_COPY = 6; // no copy at its path: held only by a moved copy
const S_SIZE_DIFFERS = 7; // a copy at its path of another size: held only by a moved copy
const S_PLACEHOLDER = 8; // flag: the source file is a placeholder

/** The source files in scope, in tree order. */
interface SourceTables {
  count: number;
  /** Position in the source tree's order. */
  ord: Int32Array;
  /** The copy's file at the same path (its place in the copy's walk), -1 when none. */
  at: Int32Array;
  code: Uint8Array;
  size: Float64Array;
  /** The files the moved-copy search is asked about, and their sizes. */
  needKey: number[];
  querySizes: SizeSet;
}

/**
 * Each source file in scope looked up at its own path on the copy, and how it fares there; the
 * copy's files reached take their sizes and placeholder flags.
 */
function readSource(s: ScopedSide, ignored: ReadonlySet<string>, dirs: Map<string, CopyFolder>, bFiles: FileNode[], t: CopyTables): SourceTables {
  const { walk, heads, ignoredDir } = s;
  const files = walk.files;
  const total = files.length;
  const folderOf = walk.folderOf;
  const plain = walk.plain;
  const ord = new Int32Array(total);
  const atOf = new Int32Array(total);
  const codes = new Uint8Array(total);
  const sizes = new Float64Array(total);
  const needKey: number[] = [];
  const querySizes = new SizeSet();
  const bFlags = t.flags;
  const bSize = t.size;
  const anyListed = ignored.size > 0;
  const dirOf: (CopyFolder | null | undefined)[] = new Array(walk.folders.length);
  let ns = 0;
  let fo = -1;
  let h: ScopeHead | null = null;
  let ignDir = false;
  let dir: CopyFolder | null = null;
  for (let o = 0; o < total; o++) {
    if (folderOf[o] !== fo) {
      fo = folderOf[o];
      h = heads[fo];
      ignDir = ignoredDir[fo] === 1;
      let d = dirOf[fo];
      if (d === undefined) dirOf[fo] = d = h && !ignDir ? dirs.get(normalisePath(h.prefix)) ?? null : null;
      dir = d;
    }
    if (!h) continue;
    const f = files[o];
    let key: string;
    let ign: boolean;
    if (plain[o] === 1) {
      key = f.name;
      ign = ignDir || (anyListed && isListed(ignored, h.prefix + key));
    } else {
      const name = nameUnderHead(h, f.name);
      if (h.emptyOutside && h.prefix === "" && name === "") continue;
      ign = ignDir || hasIgnoredComponent(name) || isLeftoverName(name) || isListed(ignored, h.prefix + name);
      key = ign ? name : normalisePath(name);
    }
    const i = ns++;
    ord[i] = o;
    if (ign) {
      atOf[i] = -1;
      codes[i] = S_IGNORED;
      continue;
    }
    const at = dir ? findInFolder(dir, key, bFiles) : -1;
    atOf[i] = at;
    const size = f.size ?? 0;
    sizes[i] = size;
    const mark = f.dataless === true ? S_PLACEHOLDER : 0;
    if (at < 0) {
      codes[i] = S_NO_COPY | mark;
      needKey.push(i);
      querySizes.add(size);
      continue;
    }
    const b = bFiles[at];
    const bs = b.size ?? 0;
    let flags = bFlags[at];
    if ((flags & B_READ) === 0) {
      bSize[at] = bs;
      flags |= B_READ | (b.dataless === true ? B_PLACEHOLDER : 0);
    }
    if (size === bs) flags |= B_PAIRED;
    bFlags[at] = flags;
    let code: number;
    if ((flags & B_PLACEHOLDER) !== 0) code = S_BACKUP_PLACEHOLDER;
    else if (f.checksum && b.checksum && (f.algo === b.algo || algoKey(f.algo) === algoKey(b.algo)))
      code = sameChecksum(f.checksum, b.checksum) ? S_SUM_SAME : S_SUM_DIFFERS;
    else if (size === bs) code = S_SIZE_SAME;
    else {
      // The moved-copy search runs for files with no copy at their path, and for those whose
      // copy there is neither a placeholder nor comparable by checksum and has another size.
      code = S_SIZE_DIFFERS;
      needKey.push(i);
      querySizes.add(size);
    }
    codes[i] = code | mark;
  }
  return { count: ns, ord, at: atOf, code: codes, size: sizes, needKey, querySizes };
}

/** The sizes and placeholder flags of the copy's counted files no source file reached at its own path. */
function readUnreached(bFiles: FileNode[], t: CopyTables): void {
  const flags = t.flags;
  const size = t.size;
  for (let w = 0; w < flags.length; w++) {
    if (flags[w] !== B_USE) continue;
    const b = bFiles[w];
    size[w] = b.size ?? 0;
    flags[w] = B_USE | B_READ | (b.dataless === true ? B_PLACEHOLDER : 0);
  }
}

/** The moved-copy search: the copy's files by match key, for the keys it is asked about. */
interface MovedSearch {
  /** Per source file asked about (by its place among the source files in scope), its key. */
  sKey: Map<number, string>;
  keys: Map<string, KeyEntry>;
  /** Per copy's file with a key (by its place in the copy's walk), the key. */
  bKey: Map<number, string>;
}

/**
 * The key table of the moved-copy search in the copy's order, less the copy's files at their
 * own paths (in the source's order), which cannot also serve as moved copies.
 */
function movedSearch(s: ScopedSide, src: SourceTables, b: ScopedSide, t: CopyTables): MovedSearch {
  const sKey = new Map<number, string>();
  const queried = new Set<string>();
  for (const i of src.needKey) {
    const k = matchKey(src.size[i], nameOf(s, src.ord[i]));
    sKey.set(i, k);
    queried.add(k);
  }
  const keys = new Map<string, KeyEntry>();
  const bKey = new Map<number, string>();
  if (queried.size === 0) return { sKey, keys, bKey };
  const bFiles = b.walk.files;
  const flags = t.flags;
  for (let w = 0; w < flags.length; w++) {
    const fl = flags[w];
    if ((fl & (B_USE | B_PLACEHOLDER)) !== B_USE || !src.querySizes.has(t.size[w])) continue;
    const k = matchKey(t.size[w], nameOf(b, w));
    if (!queried.has(k)) continue;
    bKey.set(w, k);
    flags[w] = fl | B_KEYED;
    let e = keys.get(k);
    if (!e) keys.set(k, (e = { count: 0, firstPath: relOf(b, w), withSum: [] }));
    e.count++;
    const f = bFiles[w];
    if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
  }
  if (bKey.size === 0) return { sKey, keys, bKey };
  for (let i = 0; i < src.count; i++) {
    const j = src.at[i];
    if (j < 0 || (flags[j] & (B_PLACEHOLDER | B_KEYED)) !== B_KEYED) continue;
    const e = keys.get(bKey.get(j)!)!;
    if (e.count <= 0) continue;
    e.count--;
    const f = bFiles[j];
    if (f.checksum) {
      const a = algoKey(f.algo);
      const at = e.withSum.findIndex((x) => x.algo === a && sameChecksum(x.checksum, f.checksum!));
      if (at >= 0) e.withSum.splice(at, 1);
    }
  }
  return { sKey, keys, bKey };
}

/**
 * Compares the source with one copy, both walked folder by folder. `maskOf` gives a source
 * file's coverage mask after this link (used for the roll-up's `hold`), by the file's position in
 * the source tree's order; without it the mask is this link's bit when held.
 *
 * The copy's files are gathered per folder under their normalised folder path, and each source
 * folder finds its counterpart once; a source file is then looked up by its normalised name
 * among that folder's files, by a merge of the two name orders where both rise. Plain names
 * (most of them) are taken as they are. Each source file's outcome at its own path, and the
 * sizes read on both sides, go into typed tables in one pass over the source; the counts, lists
 * and roll-up are then made from those tables. Match keys (size and lower-case name) are built
 * only for the few files they can decide: the source files without a usable same-path copy, and
 * the copy's files not paired by path and size.
 */
export function compareTrees(
  source: TreeWalk,
  backup: TreeWalk,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: (ordinal: number, heldHere: boolean) => number,
): CompareOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const backupLeft = emptyLeftovers();
  const b = scopedSide(backup, link.backup_path);
  const t = readCopy(b, ignored, backupLeft);
  const dirs = copyFolders(b, t);
  const s = scopedSide(source, link.source_path);
  const src = readSource(s, ignored, dirs, backup.files, t);
  readUnreached(backup.files, t);
  const search = movedSearch(s, src, b, t);
  const r: ComparisonResult = {
    method: "name_size", algo: null, filesTotal: 0, filesMatched: 0, filesMissing: 0, filesDiffer: 0, filesIgnored: 0,
    filesDatalessBackup: 0, filesDatalessSource: 0, bytesMissing: 0, bytesTotal: 0, filesElsewhere: 0, bytesElsewhere: 0,
    missingPaths: [], differPaths: [], datalessPaths: [], pathsTruncated: false, folders: [], folderMap: [],
    leftovers: { source: emptyLeftovers(), backup: backupLeft },
  };
  const held = new Uint8Array(source.files.length);
  tally(r, s, src, search, held, bit, maskOf);
  return { result: r, extras: extrasOf(s, src, b, t), held };
}

/** The counts, path lists, folder roll-up and folder map of a comparison, from the source's table. */
function tally(r: ComparisonResult, s: ScopedSide, src: SourceTables, search: MovedSearch, held: Uint8Array, bit: number,
  maskOf: ((ordinal: number, heldHere: boolean) => number) | undefined): void {
  const list = (l: string[], p: string) => {
    if (l.length < PATH_CAP) l.push(p);
    else r.pathsTruncated = true;
  };
  const { walk, heads } = s;
  const pairs = new Map<string, FolderPair>();
  const { keys, sKey } = search;
  const rel = (i: number) => relOf(s, src.ord[i]);

  // The search for a moved copy.
  const moved = (i: number): boolean => {
    const e = keys.get(sKey.get(i)!);
    if (!e || e.count <= 0) return false;
    const f = walk.files[src.ord[i]];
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
    r.bytesElsewhere += src.size[i];
    addPair(pairs, rel(i), e.firstPath);
    return true;
  };

  // Each source folder's roll-up row, found once (folders whose paths read alike share one).
  const rows = new Map<string, FolderRow>();
  const rowOf: (FolderRow | undefined)[] = new Array(walk.folders.length);
  const { ord, code: codes, size: sizes } = src;
  const folderOf = walk.folderOf;
  let rowFo = -1;
  let row: FolderRow | undefined;
  let bySum = 0;
  let byName = 0;
  let sumAlgo: string | null = null;
  let filesTotal = 0;
  let bytesTotal = 0;
  let matched = 0;
  for (let i = 0; i < src.count; i++) {
    const o = ord[i];
    const code = codes[i];
    if (code === S_IGNORED) {
      r.filesIgnored++;
      const name = nameOf(s, o);
      if (isLeftoverName(name)) addLeftover(r.leftovers.source, rel(i), sz(walk.files[o]));
      held[o] = 1;
      continue;
    }
    const size = sizes[i];
    filesTotal++;
    bytesTotal += size;
    if ((code & S_PLACEHOLDER) !== 0) r.filesDatalessSource++;
    let isHeld = false;
    switch (code & 7) {
      case S_SUM_SAME:
        bySum++;
        sumAlgo ??= (walk.files[o].algo || "xxhash64").toLowerCase();
        isHeld = true;
        break;
      case S_SIZE_SAME:
        isHeld = true;
        byName++;
        break;
      case S_SUM_DIFFERS:
        bySum++;
        sumAlgo ??= (walk.files[o].algo || "xxhash64").toLowerCase();
        r.filesDiffer++;
        list(r.differPaths, rel(i));
        break;
      case S_BACKUP_PLACEHOLDER:
        r.filesDatalessBackup++;
        list(r.datalessPaths, rel(i));
        break;
      case S_NO_COPY:
        if (moved(i)) {
          isHeld = true;
          byName++;
        } else {
          r.filesMissing++;
          r.bytesMissing += size;
          list(r.missingPaths, rel(i));
        }
        break;
      default:
        if (moved(i)) {
          isHeld = true;
          byName++;
        } else {
          r.filesDiffer++;
          list(r.differPaths, rel(i));
        }
    }
    if (isHeld) {
      matched++;
      held[o] = 1;
    }
    const mask = maskOf ? maskOf(o, isHeld) : isHeld ? bit : 0;
    const fo = folderOf[o];
    if (fo !== rowFo) {
      rowFo = fo;
      row = rowOf[fo];
      if (!row) {
        const prefix = heads[fo]!.prefix;
        const parent = prefix === "" ? "" : prefix.slice(0, -1);
        row = rows.get(parent);
        if (!row) rows.set(parent, (row = { path: parent, files: 0, bytes: 0, missing: 0, missingBytes: 0, hold: ALL_BITS }));
        rowOf[fo] = row;
      }
    }
    row!.files++;
    row!.bytes += size;
    if (!isHeld) {
      row!.missing++;
      row!.missingBytes += size;
    }
    row!.hold = (row!.hold & mask) >>> 0;
  }
  r.filesTotal = filesTotal;
  r.bytesTotal = bytesTotal;
  r.filesMatched = matched;
  if (bySum > 0 && byName === 0) {
    r.method = "checksum";
    r.algo = sumAlgo;
  }
  r.folders = rollUp([...rows.values()]);
  r.folderMap = keptPairs([...pairs.values()]);
}

/**
 * The copy's files beyond the source's count of their match key, in the copy's order, at most
 * 5000. A copy's file at a source file's path with its size shares that file's key and pairs
 * with it, so only the keys of unpaired copy files can have files beyond the count.
 */
function extrasOf(s: ScopedSide, src: SourceTables, b: ScopedSide, t: CopyTables): string[] {
  const open = new Set<string>();
  const sizes = new SizeSet();
  const { flags, size } = t;
  const n = flags.length;
  for (let w = 0; w < n; w++) {
    if ((flags[w] & (B_USE | B_PAIRED)) !== B_USE) continue;
    open.add(matchKey(size[w], nameOf(b, w)));
    sizes.add(size[w]);
  }
  const extras: string[] = [];
  if (open.size === 0) return extras;
  const left = new Map<string, number>();
  for (let i = 0; i < src.count; i++) {
    if (src.code[i] === S_IGNORED || !sizes.has(src.size[i])) continue;
    const k = matchKey(src.size[i], nameOf(s, src.ord[i]));
    if (open.has(k)) left.set(k, (left.get(k) ?? 0) + 1);
  }
  for (let w = 0; w < n && extras.length < EXTRAS_CAP; w++) {
    if ((flags[w] & B_USE) === 0 || !sizes.has(size[w])) continue;
    const k = matchKey(size[w], nameOf(b, w));
    if (!open.has(k)) continue;
    const c = left.get(k) ?? 0;
    if (c > 0) left.set(k, c - 1);
    else extras.push(relOf(b, w));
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
