// Comparison of a drive with one of its copies: a same-path match (by checksum when both sides
// have one of the same algorithm, else by size), a name-and-size search for files that moved,
// the folder roll-up of what is covered, detected folder renames and the leftovers of
// interrupted copies. Pure: trees come in walked folder by folder, results go out as plain data.
import { forEachFile, type FileNode } from "../verify/tree";
import {
  algoKey,
  hasIgnoredComponent,
  localeCompare,
  isLeftoverName,
  nameUnderHead,
  normalisePath,
  sameChecksum,
  scopeHeadRelative,
  type ScopeHead,
} from "./names";
import {
  isPlainAt,
  PAIR_COPY_PLACEHOLDER,
  PAIR_PLACEHOLDER,
  PAIR_SAME_SUM,
  PAIR_SUMS,
  walkByFolder,
  walkCount,
  walkNode,
  type TreeWalk,
  type WalkPairs,
} from "./walk";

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

/**
 * Coverage masks kept by the caller: `masks[at[o]]` is source file o's mask (no mask when
 * `at[o]` is negative; with no `at`, `masks[o]`). The comparison sets this link's bit on each file it holds and reads the
 * mask after it for the roll-up, as a `maskOf` function would answer.
 */
export interface Coverage {
  at: Int32Array | null;
  masks: Uint32Array;
}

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
  /** The first file's place in the copy's walk, and its node. */
  firstAt: number;
  first: FileNode;
  withSum: { checksum: string; algo: string }[];
}

/**
 * Match keys as small numbers: a key is a size and a normalised lower-case name, found by an
 * open-addressed table of sizes, each size with the chain of its names. No key text is made or
 * hashed.
 */
interface KeyIds {
  sizes: Float64Array;
  heads: Int32Array;
  used: number;
  names: string[];
  next: number[];
}

function keyIds(): KeyIds {
  return { sizes: new Float64Array(1 << 10).fill(NaN), heads: new Int32Array(1 << 10), used: 0, names: [], next: [] };
}

function sizeHash(size: number): number {
  const h = Math.imul((size | 0) ^ ((size / 4294967296) | 0), 0x9e3779b1);
  return h ^ (h >>> 15);
}

function keySlot(t: Float64Array, size: number): number {
  const mask = t.length - 1;
  let h = sizeHash(size) & mask;
  while (t[h] === t[h] && t[h] !== size) h = (h + 1) & mask;
  return h;
}

/** The key's number; -1 when it has none and `add` is false. */
function keyId(ids: KeyIds, size: number, name: string, add: boolean): number {
  let h = keySlot(ids.sizes, size);
  if (ids.sizes[h] === size) {
    let last = -1;
    for (let k = ids.heads[h]; k >= 0; k = ids.next[k]) {
      if (ids.names[k] === name) return k;
      last = k;
    }
    if (!add) return -1;
    const k = ids.names.length;
    ids.names.push(name);
    ids.next.push(-1);
    ids.next[last] = k;
    return k;
  }
  if (!add) return -1;
  if ((ids.used + 1) * 2 > ids.sizes.length) {
    const { sizes, heads } = ids;
    ids.sizes = new Float64Array(sizes.length * 2).fill(NaN);
    ids.heads = new Int32Array(sizes.length * 2);
    for (let i = 0; i < sizes.length; i++) {
      if (sizes[i] !== sizes[i]) continue;
      const at = keySlot(ids.sizes, sizes[i]);
      ids.sizes[at] = sizes[i];
      ids.heads[at] = heads[i];
    }
    h = keySlot(ids.sizes, size);
  }
  const k = ids.names.length;
  ids.names.push(name);
  ids.next.push(-1);
  ids.sizes[h] = size;
  ids.heads[h] = k;
  ids.used++;
  return k;
}

/**
 * The copy's files under one normalised folder path, by normalised name: places `from` up to
 * `to` of `ws` are theirs in the copy's walk, in the copy's order (with no `ws`, those places
 * themselves), and `keys` their names (null when the folder is one of the walk's own, all of its
 * names plain and rising: then the nodes' names are the keys). While the names rise and so do
 * the names asked for (trees stored in name order), a look-up walks forward through them, most
 * often finding the name at the cursor; otherwise a table of the folder's names answers (the
 * later of two alike names wins).
 */
interface CopyFolder {
  ws: Int32Array | null;
  from: number;
  to: number;
  keys: string[] | null;
  rising: boolean;
  cursor: number;
  last: string | null;
  byKey: Map<string, number> | null;
}

function copyFolder(ws: Int32Array | null, from: number, to: number, keys: string[] | null, rising: boolean): CopyFolder {
  return { ws, from, to, keys, rising, cursor: from, last: null, byKey: null };
}

function findInFolder(d: CopyFolder, key: string, backup: TreeWalk): number {
  const { keys, ws } = d;
  if (d.rising) {
    // Every key before the cursor is at most the last one asked for, and the keys rise, so a
    // key found at the cursor is the folder's only one of that name.
    let c = d.cursor;
    const to = d.to;
    if (c < to && (keys ? keys[c] : walkNode(backup, ws ? ws[c] : c).name) === key) {
      d.cursor = c + 1;
      d.last = key;
      return ws ? ws[c] : c;
    }
    if (d.last === null || d.last < key) {
      d.last = key;
      if (keys) while (c < to && keys[c] < key) c++;
      else while (c < to && walkNode(backup, ws ? ws[c] : c).name < key) c++;
      d.cursor = c;
      if (c < to && (keys ? keys[c] : walkNode(backup, ws ? ws[c] : c).name) === key) {
        d.cursor = c + 1;
        return ws ? ws[c] : c;
      }
      return -1;
    }
  }
  if (!d.byKey) {
    d.byKey = new Map();
    for (let c = d.from; c < d.to; c++) d.byKey.set(keys ? keys[c] : walkNode(backup, ws ? ws[c] : c).name, ws ? ws[c] : c);
  }
  return d.byKey.get(key) ?? -1;
}

/**
 * A set of file sizes asked about once per file: the sizes are gathered, then laid out in an
 * open-addressed table the first time the set is asked (after the last one is added). `low`
 * has bit (size mod 2^20) set for each size: a clear bit answers "no" without a look-up.
 */
interface SizeSet {
  low: Int32Array;
  list: number[];
  table: Float64Array | null;
}

function sizeSet(): SizeSet {
  return { low: new Int32Array(1 << 15), list: [], table: null };
}

function addSize(set: SizeSet, size: number): void {
  set.low[(size & 0xfffff) >>> 5] |= 1 << (size & 31);
  set.list.push(size);
  set.table = null;
}

function hasSize(set: SizeSet, size: number): boolean {
  let t = set.table;
  if (!t) {
    let bits = 4;
    while (1 << bits < set.list.length * 2) bits++;
    t = set.table = new Float64Array(1 << bits).fill(NaN);
    const list = set.list;
    for (let i = 0; i < list.length; i++) t[keySlot(t, list[i])] = list[i];
  }
  return t[keySlot(t, size)] === size;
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

/** A file's name as it reads from the side's scope (`node`: the file's node, when at hand). */
function nameOf(s: ScopedSide, at: number, node?: FileNode): string {
  return nameUnderHead(s.heads[s.walk.folderOf[at]]!, (node ?? walkNode(s.walk, at)).name);
}

/** A file's path relative to the side's scope. */
function relOf(s: ScopedSide, at: number): string {
  return s.heads[s.walk.folderOf[at]]!.prefix + nameOf(s, at);
}

/** The name part of a file's match key (see `matchKey`); a plain name is its own normalised base name. */
function keyName(side: ScopedSide, at: number, node: FileNode = walkNode(side.walk, at)): string {
  if (isPlainAt(side.walk, at, node) && !side.heads[side.walk.folderOf[at]]!.nfc) return node.name.toLowerCase();
  const name = nameOf(side, at, node);
  return normalisePath(name.slice(name.lastIndexOf("/") + 1)).toLowerCase();
}

/** Whether a scope-relative path is one of the link's ignored paths (given normalised). */
function isListed(ignored: ReadonlySet<string>, rel: string): boolean {
  return ignored.size > 0 && ignored.has(normalisePath(rel));
}

// What is known of a copy's file, by its place in the copy's walk.
const B_USE = 1; // in scope and counted (not ignored, not a leftover)
const B_READ = 2; // its placeholder flag is known
const B_PLACEHOLDER = 4;
const B_PAIRED = 8; // a source file at its path has its size
const B_KEYED = 16; // it has a key in the moved-copy search
const B_LOOK = 32; // the moved-copy search or the extras may have to read it
const B_AT_PATH = 64; // it lies at a counted source file's path

/** The copy's files in scope: their flags by place in the copy's walk, and per folder how many count. */
interface CopyTables {
  flags: Uint8Array;
  /** Per folder of the walk: how many of its files count. */
  count: Int32Array;
  /** Per folder of the walk: 1 when a file of it needed more than its plain name. */
  mixed: Uint8Array;
}

/**
 * Marks the copy's files from w on that lie in folder fo and whose names are plain as counted;
 * answers the place it stopped at. (Most of a copy's files: a small loop of their own.)
 */
function plainRun(folderOf: Int32Array, plain: Uint8Array, flags: Uint8Array, fo: number, w: number): number {
  for (; w < folderOf.length && folderOf[w] === fo && plain[w] === 1; w++) flags[w] = B_USE;
  return w;
}

/** Which of the copy's files count, with the leftovers (in the copy's order) set aside. */
function readCopy(b: ScopedSide, ignored: ReadonlySet<string>, left: LeftoverSide): CopyTables {
  const { walk, heads, ignoredDir } = b;
  const n = walkCount(walk);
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
    if (!anyListed) {
      const end = plainRun(folderOf, plain, flags, fo, w);
      if (end > w) {
        count[fo] += end - w;
        w = end - 1;
        continue;
      }
    }
    let p = plain[w];
    if (p !== 1 && p !== 2) p = isPlainAt(walk, w) ? 1 : 2;
    if (p === 1 && !(anyListed && isListed(ignored, h!.prefix + walkNode(walk, w).name))) {
      flags[w] = B_USE;
      count[fo]++;
      continue;
    }
    mixed[fo] = 1;
    const name = nameUnderHead(h!, walkNode(walk, w).name);
    if (h!.emptyOutside && h!.prefix === "" && name === "") continue;
    if (hasIgnoredComponent(name) || isListed(ignored, h!.prefix + name)) continue;
    if (isLeftoverName(name)) {
      addLeftover(left, h!.prefix + name, walk.sizes[w]);
      continue;
    }
    flags[w] = B_USE;
    count[fo]++;
  }
  return { flags, count, mixed };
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
      const { from, to, list } = walkByFolder(walk);
      dirs.set(k, copyFolder(list, from[fo], to[fo], null, true));
      return;
    }
    let g = gather.get(k);
    if (!g) gather.set(k, (g = { ws: [], keys: [], rising: true }));
    into[fo] = g;
  });
  if (gather.size === 0) return dirs;
  const n = walkCount(walk);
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

/** Up to 500 paths of a kind, with the places in the source tree they were met at, and how many there were. */
interface PathList {
  at: number[];
  paths: string[];
  count: number;
}

function pathList(): PathList {
  return { at: [], paths: [], count: 0 };
}

function note(l: PathList, s: ScopedSide, o: number): void {
  if (l.paths.length < PATH_CAP) {
    l.at.push(o);
    l.paths.push(relOf(s, o));
  }
  l.count++;
}

/** The first 500 paths of two lists together, in the source tree's order. */
function inOrder(a: PathList, b: PathList): string[] {
  if (b.paths.length === 0) return a.paths;
  const out: string[] = [];
  let i = 0;
  let j = 0;
  while (out.length < PATH_CAP && (i < a.at.length || j < b.at.length)) {
    if (j >= b.at.length || (i < a.at.length && a.at[i] < b.at[j])) out.push(a.paths[i++]);
    else out.push(b.paths[j++]);
  }
  return out;
}

// The comparison's counts, by their places in `Tally.n`.
const N_TOTAL = 0;
const N_BYTES = 1;
const N_MATCHED = 2;
const N_MISSING = 3;
const N_BYTES_MISSING = 4;
const N_DIFFER = 5;
const N_IGNORED = 6;
const N_DATALESS_BACKUP = 7;
const N_DATALESS_SOURCE = 8;
const N_ELSEWHERE = 9;
const N_BYTES_ELSEWHERE = 10;
const N_BY_SUM = 11;
const N_BY_NAME = 12;

/**
 * The roll-up rows as they are counted: per row (numbered as first met) its path and figures,
 * and per source folder its row (-1 while none). The figures sit in tables, not in row objects:
 * the loops over every file then only write numbers into tables (a byte sum written into a fresh
 * object's field first set to 0 changes that object's layout, and the compiled loop writing it
 * is thrown away).
 */
interface RowTables {
  of: Int32Array;
  ids: Map<string, number>;
  paths: string[];
  files: Float64Array;
  bytes: Float64Array;
  missing: Float64Array;
  missingBytes: Float64Array;
  hold: Uint32Array;
}

function rowTables(folders: number): RowTables {
  return {
    of: new Int32Array(folders).fill(-1),
    ids: new Map(),
    paths: [],
    files: new Float64Array(folders),
    bytes: new Float64Array(folders),
    missing: new Float64Array(folders),
    missingBytes: new Float64Array(folders),
    hold: new Uint32Array(folders).fill(ALL_BITS),
  };
}

/** Source folder fo's row under its scope prefix, made the first time. */
function rowFor(rt: RowTables, fo: number, prefix: string): number {
  let row = rt.of[fo];
  if (row < 0) {
    const parent = prefix === "" ? "" : prefix.slice(0, -1);
    let id = rt.ids.get(parent);
    if (id === undefined) {
      rt.ids.set(parent, (id = rt.paths.length));
      rt.paths.push(parent);
    }
    rt.of[fo] = row = id;
  }
  return row;
}

/** Adds one pass's counts of the files it counted at their paths. */
function addCounts(
  n: Float64Array,
  files: number,
  bytes: number,
  matched: number,
  placeholders: number,
  bySum: number,
  byName: number,
): void {
  n[N_TOTAL] += files;
  n[N_BYTES] += bytes;
  n[N_MATCHED] += matched;
  n[N_DATALESS_SOURCE] += placeholders;
  n[N_BY_SUM] += bySum;
  n[N_BY_NAME] += byName;
}

function rowsOf(rt: RowTables): FolderRow[] {
  return rt.paths.map((path, i) => ({
    path,
    files: rt.files[i],
    bytes: rt.bytes[i],
    missing: rt.missing[i],
    missingBytes: rt.missingBytes[i],
    hold: rt.hold[i],
  }));
}

/** The comparison as the source's files are counted into it. */
interface Tally {
  /** The counts (see the `N_` places). */
  n: Float64Array;
  sourceLeft: LeftoverSide;
  held: Uint8Array;
  bit: number;
  maskOf: ((ordinal: number, heldHere: boolean) => number) | undefined;
  cover: Coverage | undefined;
  /** Per source file (by its position in the tree): the copy's file at its path, -1 when none, -2 when the file does not count. */
  at: Int32Array;
  /** The source files held only by a moved copy if any, in tree order, and their nodes. */
  deferred: number[];
  deferredNodes: FileNode[];
  /** The copy's files at the path of more than one source file (once per source file after the first). */
  atTwice: number[];
  /** The roll-up rows (folders whose paths read alike share one). */
  rows: RowTables;
  /** The checksum algorithm of the first same-path match by checksum ("" while none). */
  sumAlgo: string;
  missing: PathList;
  differ: PathList;
  /** The files that differ by size once no moved copy held them. */
  differLate: PathList;
  dataless: PathList;
}

/**
 * The run of source files from `o` on, in folder `fo`, that are decided here: those whose copies
 * sit at the copy folder's cursor under the same name and are held at once (no placeholder, and
 * the same checksum of the same algorithm once the first match by checksum has been counted, or
 * no checksum on one side and the same size), and those with plain names that the folder does
 * not hold, which wait for the moved-copy search. The place of the first file that needs more is
 * answered (`o` when none was taken). This is most files of trees stored in name order; the loop
 * is kept small and apart from the general one, so that it is compiled soon after it starts.
 * (The copy folder is one whose names all are plain and rise, and no path is listed as ignored:
 * an equal name is then the file's own key and counts, and a plain name asked after every name
 * before it, and below the name at the cursor, is not in the folder.)
 */
function heldRun(
  s: ScopedSide,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
  d: CopyFolder,
  fo: number,
  o: number,
  sumsSeen: boolean,
): number {
  const walk = s.walk;
  const { sizes, folderOf } = walk;
  // The nodes of the folder's files, and those of the copy folder when it is one folder of the
  // copy's walk (else each is found by its place).
  const sList = walk.list;
  const sKids = walk.kids[fo];
  const sBase = walk.base[fo];
  const bList = backup.list;
  const ws = d.ws;
  const to = d.to;
  const bf = ws === null && bList === null && d.from < to ? backup.folderOf[d.from] : -1;
  const bKids = bf >= 0 ? backup.kids[bf] : null;
  const bBase = bf >= 0 ? backup.base[bf] : 0;
  const bSizes = backup.sizes;
  const bFlags = t.flags;
  const { at: atOf, deferred, deferredNodes } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks ?? null;
  const total = folderOf.length;
  let c = d.cursor;
  let last = d.last;
  let taken = 0;
  let waiting = 0;
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  for (; o < total && folderOf[o] === fo; o++) {
    const f = sList !== null ? sList[o] : sKids[o - sBase];
    const name = f.name;
    let w = c < to ? (ws ? ws[c] : c) : -1;
    let b = w < 0 ? null : bKids !== null ? bKids[w - bBase] : walkNode(backup, w);
    if (b === null || b.name !== name) {
      // Not at the cursor: further on, or not in the folder.
      if ((last !== null && !(last < name)) || !isPlainAt(walk, o)) break;
      while (b !== null && b.name < name) {
        c++;
        w = c < to ? (ws ? ws[c] : c) : -1;
        b = w < 0 ? null : bKids !== null ? bKids[w - bBase] : walkNode(backup, w);
      }
      if (b === null || b.name !== name) {
        last = name;
        atOf[o] = -1;
        waiting++;
        bytes += sizes[o];
        if (f.dataless === true) placeholders++;
        deferred.push(o);
        deferredNodes.push(f);
        continue;
      }
    }
    if (b.dataless === true) break;
    const size = sizes[o];
    const bs = bSizes[w];
    const fs = f.checksum;
    const bsum = b.checksum;
    if (fs && bsum) {
      if (!sumsSeen || f.algo !== b.algo || !sameChecksum(fs, bsum)) break;
      bySum++;
    } else if (size === bs) byName++;
    else break;
    c++;
    last = name;
    taken++;
    bytes += size;
    if (f.dataless === true) placeholders++;
    hold &= takeAtPath(tl, bFlags, o, w, size, bs, cAt, cMasks);
  }
  d.cursor = c;
  d.last = last;
  countRun(tl, s, fo, taken, waiting, bytes, placeholders, bySum, byName, hold);
  return o;
}

/**
 * Source file o (of size `size`) held by the copy's file at its path (w, of size `bs`): noted,
 * with the link's bit set in its mask; its mask after this link answered.
 */
function takeAtPath(
  tl: Tally,
  bFlags: Uint8Array,
  o: number,
  w: number,
  size: number,
  bs: number,
  cAt: Int32Array | null,
  cMasks: Uint32Array | null,
): number {
  tl.at[o] = w;
  const had = bFlags[w];
  if ((had & B_AT_PATH) !== 0) tl.atTwice.push(w);
  bFlags[w] = had | (size === bs ? B_READ | B_PAIRED | B_AT_PATH : B_READ | B_AT_PATH);
  tl.held[o] = 1;
  const bit = tl.bit;
  if (cMasks) {
    const i = cAt ? cAt[o] : o;
    if (i >= 0) return (cMasks[i] = cMasks[i] | bit);
  }
  return bit;
}

/** Counts a run of a folder's files: `taken` held at their paths, `waiting` left for the moved-copy search. */
function countRun(
  tl: Tally,
  s: ScopedSide,
  fo: number,
  taken: number,
  waiting: number,
  bytes: number,
  placeholders: number,
  bySum: number,
  byName: number,
  hold: number,
): void {
  if (taken + waiting === 0) return;
  const rows = tl.rows;
  const row = rowFor(rows, fo, s.heads[fo]!.prefix);
  rows.files[row] += taken + waiting;
  rows.bytes[row] += bytes;
  rows.hold[row] &= hold;
  addCounts(tl.n, taken + waiting, bytes, taken, placeholders, bySum, byName);
}

/**
 * `heldRun` for a folder the walk of the two trees paired with the copy folder (see `WalkPairs`):
 * the same files taken, counted and left for the moved-copy search, and the copy folder's cursor
 * left where `heldRun` leaves it, from the pairs and the tables rather than the nodes.
 */
function pairedRun(
  s: ScopedSide,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
  d: CopyFolder,
  fo: number,
  o: number,
  sumsSeen: boolean,
  pairs: WalkPairs,
): number {
  const walk = s.walk;
  const { sizes, folderOf } = walk;
  const sKids = walk.kids[fo];
  const sBase = walk.base[fo];
  const { at: pAt, bits: pBits } = pairs;
  const { held, bit, at: atOf, deferred, deferredNodes } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks ?? null;
  const total = folderOf.length;
  const acc = new Float64Array(6);
  let c = d.cursor;
  // The last file taken or left here, whose name is the folder's last one asked (-1: none yet).
  let lastAt = -1;
  let taken = 0;
  let waiting = 0;
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  while (o < total && folderOf[o] === fo) {
    const p = pAt[o];
    if (p !== c) {
      // Not at the cursor: the name has to be above the last one asked (the folder's names rise,
      // so only a name asked before this run needs a look) and plain.
      if (lastAt < 0 && d.last !== null && !(d.last < sKids[o - sBase].name)) break;
      if (!isPlainAt(walk, o)) break;
      if (p < 0) {
        // Not in the folder: the cursor moves on to the first later name.
        const next = -2 - p;
        if (next > c) c = next;
        lastAt = o;
        atOf[o] = -1;
        waiting++;
        bytes += sizes[o];
        if ((pBits[o] & PAIR_PLACEHOLDER) !== 0) placeholders++;
        deferred.push(o);
        deferredNodes.push(sKids[o - sBase]);
        o++;
        continue;
      }
      c = p;
    }
    // At the cursor: the files held there at once (none: the general pass decides this one).
    const end = pairedHeld(o, fo, total, folderOf, pAt, pBits, sizes, backup.sizes, t.flags, atOf, held, cAt, cMasks, bit, sumsSeen, acc);
    if (end === o) break;
    taken += acc[0];
    bytes += acc[1];
    placeholders += acc[2];
    bySum += acc[3];
    byName += acc[4];
    hold &= acc[5];
    c = pAt[end - 1] + 1;
    lastAt = end - 1;
    o = end;
  }
  d.cursor = c;
  if (lastAt >= 0) d.last = sKids[lastAt - sBase].name;
  countRun(tl, s, fo, taken, waiting, bytes, placeholders, bySum, byName, hold);
  return o;
}

/**
 * The files from o on, in folder fo, that `pairedRun` takes at once: each at the copy folder's
 * cursor (the copy file paired with it follows the one paired with the file before; the first
 * is at the cursor), held there, and the first file at that copy's path. Answers where it stopped, with the figures of
 * the files taken in `acc` (files, bytes, placeholders, by checksum, by name, and the AND of
 * their masks). (No call is made in the loop, so that its compiled form keeps the tables it reads
 * at hand from one file to the next.)
 */
function pairedHeld(
  o: number,
  fo: number,
  total: number,
  folderOf: Int32Array,
  pAt: Int32Array,
  pBits: Uint8Array,
  sizes: Float64Array,
  bSizes: Float64Array,
  bFlags: Uint8Array,
  atOf: Int32Array,
  held: Uint8Array,
  cAt: Int32Array | null,
  cMasks: Uint32Array | null,
  bit: number,
  sumsSeen: boolean,
  acc: Float64Array,
): number {
  const from = o;
  let c = pAt[o];
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  for (; o < total && folderOf[o] === fo; o++, c++) {
    const p = pAt[o];
    const fact = pBits[o];
    if (p !== c || (fact & PAIR_COPY_PLACEHOLDER) !== 0) break;
    const had = bFlags[p];
    if ((had & B_AT_PATH) !== 0) break;
    const size = sizes[o];
    const bs = bSizes[p];
    if ((fact & PAIR_SUMS) !== 0) {
      if (!sumsSeen || (fact & PAIR_SAME_SUM) === 0) break;
      bySum++;
    } else if (size === bs) byName++;
    else break;
    atOf[o] = p;
    bFlags[p] = had | (size === bs ? B_READ | B_PAIRED | B_AT_PATH : B_READ | B_AT_PATH);
    bytes += size;
    if ((fact & PAIR_PLACEHOLDER) !== 0) placeholders++;
    held[o] = 1;
    let mask = bit;
    if (cMasks !== null) {
      const i = cAt !== null ? cAt[o] : o;
      if (i >= 0) mask = cMasks[i] = cMasks[i] | bit;
    }
    hold &= mask;
  }
  acc[0] = o - from;
  acc[1] = bytes;
  acc[2] = placeholders;
  acc[3] = bySum;
  acc[4] = byName;
  acc[5] = hold;
  return o;
}

/**
 * Each source file in scope looked up at its own path on the copy and counted: at once when its
 * copy there decides it, after the moved-copy search when it has no usable copy there.
 */
function readSource(
  s: ScopedSide,
  ignored: ReadonlySet<string>,
  dirs: Map<string, CopyFolder>,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
): void {
  const { walk, heads, ignoredDir } = s;
  const { n: counts, held, bit, maskOf, at: atOf, deferred, deferredNodes, rows } = tl;
  const { files: rowFiles, bytes: rowBytes, missing: rowMissing, missingBytes: rowMissingBytes, hold: rowHold } = rows;
  const sizes = s.walk.sizes;
  const bSizes = backup.sizes;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks;
  const sList = walk.list;
  const folderOf = walk.folderOf;
  const total = folderOf.length;
  const bFlags = t.flags;
  const anyListed = ignored.size > 0;
  const dirOf: (CopyFolder | null | undefined)[] = new Array(walk.folders.length);
  let fo = -1;
  let h: ScopeHead | null = null;
  let ignDir = false;
  let dir: CopyFolder | null = null;
  // The folder's children its files are read from (see `walkNode`).
  let sKids: FileNode[] = [];
  let sBase = 0;
  // Whether the folder's files may be taken by `heldRun`, and by `pairedRun` (the pairs of the
  // walk of the two, when they were made for these two walks).
  let quick = false;
  const pairs = backup.pairs !== null && backup.pairs.source === walk ? backup.pairs : null;
  let paired = false;
  let row = -1;
  let filesTotal = 0;
  let bytesTotal = 0;
  let matched = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  atOf.fill(-2);
  for (let o = 0; o < total; o++) {
    if (folderOf[o] !== fo) {
      fo = folderOf[o];
      h = heads[fo];
      ignDir = ignoredDir[fo] === 1;
      let d = dirOf[fo];
      if (d === undefined) dirOf[fo] = d = h && !ignDir ? (dirs.get(normalisePath(h.prefix)) ?? null) : null;
      dir = d;
      sKids = walk.kids[fo];
      sBase = walk.base[fo];
      row = -1;
      quick = d !== null && d.keys === null && d.rising && !anyListed && !maskOf;
      // (The copy folder paired with this one, met here first: no name was asked of it yet.)
      paired =
        quick &&
        pairs !== null &&
        d!.ws === null &&
        d!.from < d!.to &&
        pairs.folder[fo] === backup.folderOf[d!.from] &&
        d!.cursor === d!.from &&
        d!.last === null;
    }
    if (!h) continue;
    if (quick) {
      const sumsSeen = bySum > 0 || counts[N_BY_SUM] > 0;
      const next = paired ? pairedRun(s, backup, t, tl, dir!, fo, o, sumsSeen, pairs!) : heldRun(s, backup, t, tl, dir!, fo, o, sumsSeen);
      if (next > o) {
        row = rows.of[fo];
        o = next - 1;
        continue;
      }
    }
    const f = sList !== null ? sList[o] : sKids[o - sBase];
    const fname = f.name;
    let key: string;
    let ign: boolean;
    let name: string;
    // The name at the cursor of a copy folder whose names are all plain and rise: one equal to
    // it is found there (see `findInFolder`).
    let at = -1;
    if (dir !== null && dir.keys === null && dir.rising) {
      const c = dir.cursor;
      if (c < dir.to) {
        const w = dir.ws ? dir.ws[c] : c;
        if (walkNode(backup, w).name === fname) at = w;
      }
    }
    if (at >= 0) {
      key = name = fname;
      // (A folder that never counts has no copy folder.)
      ign = anyListed && isListed(ignored, h.prefix + key);
      if (!ign) {
        dir!.cursor++;
        dir!.last = key;
      }
    } else if (isPlainAt(walk, o)) {
      key = name = fname;
      ign = ignDir || (anyListed && isListed(ignored, h.prefix + key));
    } else {
      name = nameUnderHead(h, fname);
      if (h.emptyOutside && h.prefix === "" && name === "") continue;
      ign = ignDir || hasIgnoredComponent(name) || isLeftoverName(name) || isListed(ignored, h.prefix + name);
      key = ign ? name : normalisePath(name);
    }
    if (ign) {
      counts[N_IGNORED]++;
      if (isLeftoverName(name)) addLeftover(tl.sourceLeft, h.prefix + name, sizes[o]);
      held[o] = 1;
      continue;
    }
    if (at < 0 && dir) at = findInFolder(dir, key, backup);
    atOf[o] = at;
    const size = sizes[o];
    filesTotal++;
    bytesTotal += size;
    if (f.dataless === true) placeholders++;
    if (row < 0) row = rowFor(rows, fo, h.prefix);
    rowFiles[row]++;
    rowBytes[row] += size;
    // The moved-copy search runs for files with no copy at their path, and for those whose copy
    // there is neither a placeholder nor comparable by checksum and has another size.
    let isHeld = false;
    if (at < 0) {
      deferred.push(o);
      deferredNodes.push(f);
      continue;
    }
    const b = walkNode(backup, at);
    const bs = bSizes[at];
    let flags = bFlags[at];
    if ((flags & B_AT_PATH) !== 0) tl.atTwice.push(at);
    flags |= B_AT_PATH;
    if ((flags & B_READ) === 0) flags |= B_READ | (b.dataless === true ? B_PLACEHOLDER : 0);
    if (size === bs) flags |= B_PAIRED;
    bFlags[at] = flags;
    if ((flags & B_PLACEHOLDER) !== 0) {
      counts[N_DATALESS_BACKUP]++;
      note(tl.dataless, s, o);
    } else if (f.checksum && b.checksum && (f.algo === b.algo || algoKey(f.algo) === algoKey(b.algo))) {
      if (bySum++ === 0) tl.sumAlgo = (f.algo || "xxhash64").toLowerCase();
      if (sameChecksum(f.checksum, b.checksum)) isHeld = true;
      else {
        counts[N_DIFFER]++;
        note(tl.differ, s, o);
      }
    } else if (size === bs) {
      isHeld = true;
      byName++;
    } else {
      deferred.push(o);
      deferredNodes.push(f);
      continue;
    }
    let mask: number;
    if (isHeld) {
      matched++;
      held[o] = 1;
      mask = bit;
    } else {
      rowMissing[row]++;
      rowMissingBytes[row] += size;
      mask = 0;
    }
    if (cMasks) {
      const i = cAt ? cAt[o] : o;
      if (i >= 0) mask = isHeld ? (cMasks[i] = cMasks[i] | bit) : cMasks[i];
    } else if (maskOf) mask = maskOf(o, isHeld);
    rowHold[row] &= mask;
  }
  addCounts(counts, filesTotal, bytesTotal, matched, placeholders, bySum, byName);
}

// The passes over every file's entry below are small functions of their own that answer the
// few places the search then reads: such a function is compiled soon after it starts, where one
// long function with several such loops ran them mostly uncompiled.

/** The places w (rising) where `flags[w] & mask` is `want`. */
function flagged(flags: Uint8Array, mask: number, want: number): number[] {
  const out: number[] = [];
  for (let w = 0; w < flags.length; w++) if ((flags[w] & mask) === want) out.push(w);
  return out;
}

/** The source files (rising) that count and whose size's bit is set in `low` (see `SizeSet`). */
function sizeHits(sizes: Float64Array, atOf: Int32Array, low: Int32Array): number[] {
  const out: number[] = [];
  for (let o = 0; o < atOf.length; o++) {
    const size = sizes[o];
    if ((low[(size & 0xfffff) >>> 5] & (1 << (size & 31))) !== 0 && atOf[o] !== -2) out.push(o);
  }
  return out;
}

/** The moved-copy search: the copy's files by match key, for the keys it is asked about. */
interface MovedSearch {
  /** Per source file asked about (in the order of `deferred`), its key; -1 when no open key can answer it. */
  deferredKey: Int32Array;
  /** By key (those asked about only). */
  keys: (KeyEntry | undefined)[];
  /** The copy's files beyond the source's count of their match key, in the copy's order, at most 5000. */
  extras: string[];
}

/**
 * The key table of the moved-copy search in the copy's order, less the copy's files at their
 * source files' paths (once per such source file), which cannot also serve as moved copies; and
 * the copy's extras. Keys are made only for the files they can decide: the source files asked about, the
 * copy's files no source file at their path pairs with ("open"), and the files whose sizes are
 * among the open ones'. A copy's file paired by path and size shares its source file's size and
 * key, so the source's sizes tell which paired copy files have to be read. The others change
 * nothing: a paired file's key counts once for it and is taken back once for its source file,
 * and with no open file of that key the search can never answer from it (nor name its folder).
 */
function movedSearch(s: ScopedSide, tl: Tally, b: ScopedSide, t: CopyTables): MovedSearch {
  const flags = t.flags;
  const ids = keyIds();
  const deferred = tl.deferred;
  const deferredKey = new Int32Array(deferred.length).fill(-1);
  // The copy's open files, in its order: their places, nodes and keys, with their placeholder
  // flags (when no source file reached them) and sizes noted.
  const openSizes = sizeSet();
  const open: OpenFiles = { at: [], nodes: [], keys: [] };
  keyOpen(b, flags, ids, openSizes, open);
  const openKey = open.keys;
  // No key is numbered after these.
  const isOpen = new Uint8Array(ids.names.length);
  for (let i = 0; i < openKey.length; i++) isOpen[openKey[i]] = 1;
  // The table of entries is laid out for every key at once: one filled far past its end would
  // fall back to a slow table of its own.
  const found: MovedSearch = { deferredKey, keys: new Array<KeyEntry | undefined>(ids.names.length).fill(undefined), extras: [] };
  if (openKey.length === 0) return found;
  // The keys the source files asked about. Only an open key can answer one: a paired copy's
  // key is taken back for its source file at least as often as it counts.
  const isQueried = new Uint8Array(ids.names.length);
  const asked = askDeferred(s, deferred, tl.deferredNodes, openSizes, ids, deferredKey, isQueried);
  // The source's count of each open key, and the paired copy files either side may have to read.
  const left = new Int32Array(ids.names.length);
  const pairedLooks = countOpenKeys(s, tl.at, deferred, deferredKey, openSizes, ids, isOpen, left, flags);
  const bKey = keyLooks(
    b,
    flags,
    ids,
    open,
    pairedLooks.sort((x, y) => x - y),
    asked ? isQueried : null,
    isOpen,
    left,
    found,
  );
  if (bKey.size > 0) takeBackPaired(b, flags, tl.atTwice, bKey, found.keys);
  return found;
}

/** The copy's open files (counted, with no source file of their size at their path), in its order. */
interface OpenFiles {
  at: number[];
  nodes: FileNode[];
  keys: number[];
}

/** Keys the copy's open files and notes their sizes. */
function keyOpen(b: ScopedSide, flags: Uint8Array, ids: KeyIds, openSizes: SizeSet, open: OpenFiles): void {
  const at = flagged(flags, B_USE | B_PAIRED, B_USE);
  for (let i = 0; i < at.length; i++) {
    const w = at[i];
    const f = walkNode(b.walk, w);
    let fl = flags[w];
    if ((fl & B_READ) === 0) fl |= B_READ | (f.dataless === true ? B_PLACEHOLDER : 0);
    flags[w] = fl | B_LOOK;
    const size = f.size ?? 0;
    open.keys.push(keyId(ids, size, keyName(b, w, f), true));
    open.nodes.push(f);
    addSize(openSizes, size);
  }
  open.at = at;
}

/** Each source file asked about gets its open key (-1: none), marked as queried; whether any was found. */
function askDeferred(
  s: ScopedSide,
  deferred: number[],
  nodes: FileNode[],
  openSizes: SizeSet,
  ids: KeyIds,
  deferredKey: Int32Array,
  isQueried: Uint8Array,
): boolean {
  let asked = false;
  for (let i = 0; i < deferred.length; i++) {
    const f = nodes[i];
    const size = f.size ?? 0;
    if (!hasSize(openSizes, size)) continue;
    const k = keyId(ids, size, keyName(s, deferred[i], f), false);
    deferredKey[i] = k;
    if (k >= 0) {
      isQueried[k] = 1;
      asked = true;
    }
  }
  return asked;
}

/**
 * The source's count of each open key (`left`), and the paired copy files the search may have to
 * read marked and answered (in no set order). The source files asked about come in tree order,
 * with their keys.
 */
function countOpenKeys(
  s: ScopedSide,
  atOf: Int32Array,
  deferred: number[],
  deferredKey: Int32Array,
  openSizes: SizeSet,
  ids: KeyIds,
  isOpen: Uint8Array,
  left: Int32Array,
  flags: Uint8Array,
): number[] {
  const sizes = s.walk.sizes;
  const looks: number[] = [];
  const hits = sizeHits(sizes, atOf, openSizes.low);
  let d = 0;
  for (let h = 0; h < hits.length; h++) {
    const o = hits[h];
    const size = sizes[o];
    if (!hasSize(openSizes, size)) continue;
    while (d < deferred.length && deferred[d] < o) d++;
    const k = d < deferred.length && deferred[d] === o ? deferredKey[d] : keyId(ids, size, keyName(s, o), false);
    if (k >= 0 && isOpen[k] === 1) left[k]++;
    const j = atOf[o];
    if (j >= 0 && (flags[j] & (B_PAIRED | B_LOOK)) === B_PAIRED) {
      flags[j] |= B_LOOK;
      looks.push(j);
    }
  }
  return looks;
}

/**
 * The key table of the copy's files to look at, in its order (the open files and the paired ones
 * in `paired`, rising, those of a queried key that are no placeholders; by place in the copy's
 * walk, their keys), and the extras: the open files beyond the source's count of their key.
 */
function keyLooks(
  b: ScopedSide,
  flags: Uint8Array,
  ids: KeyIds,
  open: OpenFiles,
  paired: number[],
  isQueried: Uint8Array | null,
  isOpen: Uint8Array,
  left: Int32Array,
  found: MovedSearch,
): Map<number, number> {
  const { keys, extras } = found;
  const bKey = new Map<number, number>();
  const openAt = open.at;
  let i = 0;
  let p = 0;
  while (i < openAt.length || p < paired.length) {
    let w: number;
    let f: FileNode;
    let k: number;
    if (p >= paired.length || (i < openAt.length && openAt[i] < paired[p])) {
      w = openAt[i];
      f = open.nodes[i];
      k = open.keys[i++];
    } else {
      w = paired[p++];
      f = walkNode(b.walk, w);
      k = keyId(ids, f.size ?? 0, keyName(b, w, f), false);
    }
    if (k < 0) continue;
    const fl = flags[w];
    if (isQueried && isQueried[k] === 1 && (fl & B_PLACEHOLDER) === 0) {
      bKey.set(w, k);
      flags[w] = fl | B_KEYED;
      let e = keys[k];
      if (!e) keys[k] = e = { count: 0, firstAt: w, first: f, withSum: [] };
      e.count++;
      if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
    }
    if (isOpen[k] === 1 && extras.length < EXTRAS_CAP) {
      if (left[k] > 0) left[k]--;
      else extras.push(relOf(b, w));
    }
  }
  return bKey;
}

/** A keyed copy file at its own source file's path counts once for that file: it is taken back from its key. */
function takeBackPaired(
  b: ScopedSide,
  flags: Uint8Array,
  atTwice: number[],
  bKey: Map<number, number>,
  keys: (KeyEntry | undefined)[],
): void {
  const takeBack = (j: number, k: number) => {
    const e = keys[k]!;
    if (e.count <= 0) return;
    e.count--;
    const f = walkNode(b.walk, j);
    if (f.checksum) {
      const a = algoKey(f.algo);
      const at = sumAt(e, a, f.checksum);
      if (at >= 0) e.withSum.splice(at, 1);
    }
  };
  // Once for each source file at the file's path: which copy is taken back first changes nothing.
  bKey.forEach((k, j) => {
    if ((flags[j] & B_AT_PATH) !== 0) takeBack(j, k);
  });
  for (const j of atTwice) {
    const k = bKey.get(j);
    if (k !== undefined) takeBack(j, k);
  }
}

/** Where among a key's copies with checksums one of algorithm `a` has `checksum` (-1: none). */
function sumAt(e: KeyEntry, a: string, checksum: string): number {
  const w = e.withSum;
  for (let i = 0; i < w.length; i++) if (w[i].algo === a && sameChecksum(w[i].checksum, checksum)) return i;
  return -1;
}

/** Where among a key's copies with checksums one of another algorithm than `a` is (-1: none). */
function otherAlgoAt(e: KeyEntry, a: string): number {
  const w = e.withSum;
  for (let i = 0; i < w.length; i++) if (w[i].algo !== a) return i;
  return -1;
}

/**
 * Takes one of a key's moved copies for a source file of that key: one with the file's checksum
 * (of the same algorithm) if any; else, when every copy left has a checksum, one of another
 * algorithm; else one without a checksum. False when none is left that may hold it.
 */
function takeMoved(e: KeyEntry, f: FileNode): boolean {
  if (e.count <= 0) return false;
  const noSum = e.count - e.withSum.length;
  if (f.checksum) {
    const a = algoKey(f.algo);
    let at = sumAt(e, a, f.checksum);
    if (at < 0 && noSum <= 0) at = otherAlgoAt(e, a);
    if (at < 0 && noSum <= 0) return false;
    if (at >= 0) e.withSum.splice(at, 1);
  } else if (noSum <= 0) {
    e.withSum.pop();
  }
  e.count--;
  return true;
}

/**
 * Counts the pair of folders a file (o, its node f) and its moved copy (w, its node `copy`) lie
 * in. A file and its moved copy of the same name pair the folders they lie in, whatever the name:
 * the pair is worked out once per two folders (`byFolders`, by source folder × the copy's folder
 * count + the copy's folder).
 */
function pairMoved(
  s: ScopedSide,
  b: ScopedSide,
  o: number,
  f: FileNode,
  w: number,
  copy: FileNode,
  byFolders: Map<number, PairKey | null>,
  pairs: Map<string, FolderPair>,
): void {
  let p: PairKey | null;
  if (nameOf(s, o, f) === nameOf(b, w, copy)) {
    const id = s.walk.folderOf[o] * b.walk.folders.length + b.walk.folderOf[w];
    let had = byFolders.get(id);
    if (had === undefined) byFolders.set(id, (had = pairKey(relOf(s, o), relOf(b, w))));
    p = had;
  } else p = pairKey(relOf(s, o), relOf(b, w));
  if (p) countPair(pairs, p);
}

/** The source files without a usable copy at their path, counted in tree order once the moved-copy search can answer. */
function settleDeferred(s: ScopedSide, tl: Tally, search: MovedSearch, b: ScopedSide): Map<string, FolderPair> {
  const { n: counts, held, bit, maskOf, rows } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks;
  const { keys, deferredKey } = search;
  const folderOf = s.walk.folderOf;
  const pairs = new Map<string, FolderPair>();
  const byFolders = new Map<number, PairKey | null>();
  const { deferred, deferredNodes } = tl;
  for (let i = 0; i < deferred.length; i++) {
    const o = deferred[i];
    const f = deferredNodes[i];
    const size = f.size ?? 0;
    const k = deferredKey[i];
    const e = k >= 0 ? keys[k] : undefined;
    const isHeld = e !== undefined && takeMoved(e, f);
    const row = rows.of[folderOf[o]];
    if (isHeld) {
      counts[N_ELSEWHERE]++;
      counts[N_BYTES_ELSEWHERE] += size;
      pairMoved(s, b, o, f, e.firstAt, e.first, byFolders, pairs);
      counts[N_BY_NAME]++;
      counts[N_MATCHED]++;
      held[o] = 1;
    } else {
      if (tl.at[o] < 0) {
        counts[N_MISSING]++;
        counts[N_BYTES_MISSING] += size;
        note(tl.missing, s, o);
      } else {
        counts[N_DIFFER]++;
        note(tl.differLate, s, o);
      }
      rows.missing[row]++;
      rows.missingBytes[row] += size;
    }
    let mask = isHeld ? bit : 0;
    if (cMasks) {
      const i = cAt ? cAt[o] : o;
      if (i >= 0) mask = isHeld ? (cMasks[i] = cMasks[i] | bit) : cMasks[i];
    } else if (maskOf) mask = maskOf(o, isHeld);
    rows.hold[row] &= mask;
  }
  return pairs;
}

/**
 * Compares the source with one copy, both walked folder by folder. `maskOf` gives a source
 * file's coverage mask after this link (used for the roll-up's `hold`), by the file's position in
 * the source tree's order, or is the caller's table of masks (see `Coverage`); without it the
 * mask is this link's bit when held.
 *
 * The copy's files are gathered per folder under their normalised folder path, and each source
 * folder finds its counterpart once; a source file is then looked up by its normalised name
 * among that folder's files, by a merge of the two name orders where both rise (or, where the two
 * walks were made together and paired the two folders, by the pairs: see `WalkPairs`). Plain
 * names (most of them) are taken as they are. A source file whose copy at its path decides it is
 * counted in that one pass; the few without a usable copy there wait for the moved-copy search.
 * Match keys (size and lower-case name) are built only for the few files they can decide (see
 * `movedSearch`).
 */
export function compareTrees(
  source: TreeWalk,
  backup: TreeWalk,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: ((ordinal: number, heldHere: boolean) => number) | Coverage,
): CompareOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const backupLeft = emptyLeftovers();
  const b = scopedSide(backup, link.backup_path);
  const t = readCopy(b, ignored, backupLeft);
  const dirs = copyFolders(b, t);
  const s = scopedSide(source, link.source_path);
  const n = walkCount(source);
  const tl: Tally = {
    n: new Float64Array(N_BY_NAME + 1),
    sourceLeft: emptyLeftovers(),
    held: new Uint8Array(n),
    bit,
    maskOf: typeof maskOf === "function" ? maskOf : undefined,
    cover: typeof maskOf === "object" ? maskOf : undefined,
    at: new Int32Array(n),
    deferred: [],
    deferredNodes: [],
    atTwice: [],
    rows: rowTables(source.folders.length),
    sumAlgo: "",
    missing: pathList(),
    differ: pathList(),
    differLate: pathList(),
    dataless: pathList(),
  };
  readSource(s, ignored, dirs, backup, t, tl);
  const search = movedSearch(s, tl, b, t);
  const pairs = settleDeferred(s, tl, search, b);
  const c = tl.n;
  const bySum = c[N_BY_SUM] > 0 && c[N_BY_NAME] === 0;
  const r: ComparisonResult = {
    method: bySum ? "checksum" : "name_size",
    algo: bySum ? tl.sumAlgo : null,
    filesTotal: c[N_TOTAL],
    filesMatched: c[N_MATCHED],
    filesMissing: c[N_MISSING],
    filesDiffer: c[N_DIFFER],
    filesIgnored: c[N_IGNORED],
    filesDatalessBackup: c[N_DATALESS_BACKUP],
    filesDatalessSource: c[N_DATALESS_SOURCE],
    bytesMissing: c[N_BYTES_MISSING],
    bytesTotal: c[N_BYTES],
    filesElsewhere: c[N_ELSEWHERE],
    bytesElsewhere: c[N_BYTES_ELSEWHERE],
    missingPaths: tl.missing.paths,
    differPaths: inOrder(tl.differ, tl.differLate),
    datalessPaths: tl.dataless.paths,
    pathsTruncated: tl.missing.count > PATH_CAP || tl.differ.count + tl.differLate.count > PATH_CAP || tl.dataless.count > PATH_CAP,
    folders: rollUp(rowsOf(tl.rows)),
    folderMap: keptPairs([...pairs.values()]),
    leftovers: { source: tl.sourceLeft, backup: backupLeft },
  };
  return { result: r, extras: search.extras, held: tl.held };
}

/** The folders a file and its moved copy pair, and their key among the pairs. */
interface PairKey {
  k: string;
  from: string;
  to: string;
}

/** The pair of a file and its moved copy: their paths less the trailing names they share (none when they share all). */
function pairKey(srcPath: string, backupPath: string): PairKey | null {
  const a = srcPath.split("/");
  const b = backupPath.split("/");
  while (a.length > 0 && b.length > 0 && normalisePath(a[a.length - 1]) === normalisePath(b[b.length - 1])) {
    a.pop();
    b.pop();
  }
  if (a.length === 0 && b.length === 0) return null;
  const from = a.join("/");
  const to = b.join("/");
  return { k: from + "\u0000" + to, from, to };
}

function countPair(pairs: Map<string, FolderPair>, p: PairKey): void {
  const had = pairs.get(p.k);
  if (had) had.files++;
  else if (pairs.size < PAIR_CAP) pairs.set(p.k, { from: p.from, to: p.to, files: 1 });
}

export function addPair(pairs: Map<string, FolderPair>, srcPath: string, backupPath: string): void {
  const p = pairKey(srcPath, backupPath);
  if (p) countPair(pairs, p);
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
  const sorted = [...rows.values()].sort((a, b) => b.bytes - a.bytes || b.files - a.files || localeCompare(a.path, b.path));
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
