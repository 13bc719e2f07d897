// The copy side of a comparison: a side within its scope, the flags of each copy file, the
// copy folders by path with their names in rising order, and the look-up of a name in one.
import { type FileNode } from "../verify/tree";
import { hasIgnoredComponent, isLeftoverName, nameUnderHead, normalisePath, scopeHeadRelative, type ScopeHead } from "./names";
import { isPlainAt, walkByFolder, walkCount, walkNode, type TreeWalk } from "./walk";
import { type LeftoverSide, addLeftover } from "./compareResult";
import { keySlot } from "./moveKeys";

/**
 * The copy's files under one normalised folder path, by normalised name: places `from` up to
 * `to` of `ws` are theirs in the copy's walk, in the copy's order (with no `ws`, those places
 * themselves), and `keys` their names (null when the folder is one of the walk's own, all of its
 * names plain and rising: then the nodes' names are the keys). While the names rise and so do
 * the names asked for (trees stored in name order), a look-up walks forward through them, most
 * often finding the name at the cursor; otherwise a table of the folder's names answers (the
 * later of two alike names wins).
 */
export interface CopyFolder {
  ws: Int32Array | null;
  from: number;
  to: number;
  keys: string[] | null;
  rising: boolean;
  cursor: number;
  last: string | null;
  byKey: Map<string, number> | null;
}

export function copyFolder(ws: Int32Array | null, from: number, to: number, keys: string[] | null, rising: boolean): CopyFolder {
  return { ws, from, to, keys, rising, cursor: from, last: null, byKey: null };
}

export function findInFolder(d: CopyFolder, key: string, backup: TreeWalk): number {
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
export interface SizeSet {
  low: Int32Array;
  list: number[];
  table: Float64Array | null;
}

export function sizeSet(): SizeSet {
  return { low: new Int32Array(1 << 15), list: [], table: null };
}

export function addSize(set: SizeSet, size: number): void {
  set.low[(size & 0xfffff) >>> 5] |= 1 << (size & 31);
  set.list.push(size);
  set.table = null;
}

export function hasSize(set: SizeSet, size: number): boolean {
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
export interface ScopedSide {
  walk: TreeWalk;
  heads: (ScopeHead | null)[];
  ignoredDir: Uint8Array;
}

export function scopedSide(w: TreeWalk, scope: string | null | undefined): ScopedSide {
  const heads = w.folders.map((f) => scopeHeadRelative(f.head, scope));
  const ignoredDir = new Uint8Array(heads.length);
  heads.forEach((h, f) => {
    if (h && hasIgnoredComponent(h.prefix)) ignoredDir[f] = 1;
  });
  return { walk: w, heads, ignoredDir };
}

/** A file's name as it reads from the side's scope (`node`: the file's node, when at hand). */
export function nameOf(s: ScopedSide, at: number, node?: FileNode): string {
  return nameUnderHead(s.heads[s.walk.folderOf[at]]!, (node ?? walkNode(s.walk, at)).name);
}

/** A file's path relative to the side's scope. */
export function relOf(s: ScopedSide, at: number): string {
  return s.heads[s.walk.folderOf[at]]!.prefix + nameOf(s, at);
}

/** The name part of a file's match key (see `matchKey`); a plain name is its own normalised base name. */
export function keyName(side: ScopedSide, at: number, node: FileNode = walkNode(side.walk, at)): string {
  if (isPlainAt(side.walk, at, node) && !side.heads[side.walk.folderOf[at]]!.nfc) return node.name.toLowerCase();
  const name = nameOf(side, at, node);
  return normalisePath(name.slice(name.lastIndexOf("/") + 1)).toLowerCase();
}

/** Whether a scope-relative path is one of the link's ignored paths (given normalised). */
export function isListed(ignored: ReadonlySet<string>, rel: string): boolean {
  return ignored.size > 0 && ignored.has(normalisePath(rel));
}

// What is known of a copy's file, by its place in the copy's walk.
export const B_USE = 1; // in scope and counted (not ignored, not a leftover)
export const B_READ = 2; // its placeholder flag is known
export const B_PLACEHOLDER = 4;
export const B_PAIRED = 8; // a source file at its path has its size
export const B_KEYED = 16; // it has a key in the moved-copy search
export const B_LOOK = 32; // the moved-copy search or the extras may have to read it
export const B_AT_PATH = 64; // it lies at a counted source file's path

/** The copy's files in scope: their flags by place in the copy's walk, and per folder how many count. */
export interface CopyTables {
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
export function plainRun(folderOf: Int32Array, plain: Uint8Array, flags: Uint8Array, fo: number, w: number): number {
  for (; w < folderOf.length && folderOf[w] === fo && plain[w] === 1; w++) flags[w] = B_USE;
  return w;
}

/** Which of the copy's files count, with the leftovers (in the copy's order) set aside. */
export function readCopy(b: ScopedSide, ignored: ReadonlySet<string>, left: LeftoverSide): CopyTables {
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
export function copyFolders(b: ScopedSide, t: CopyTables): Map<string, CopyFolder> {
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
