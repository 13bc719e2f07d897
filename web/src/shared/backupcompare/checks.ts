// Checks of a drive against all of its copies: one source index (scope-free paths without
// ignored files and leftovers) with one coverage mask per file, each link's bit, and per link
// its comparison, folder map, extras and leftovers.
import { compareTrees, linkBit, type CompareOutput, type FolderPair, type LinkScope } from "./compare";
import { hasIgnoredComponent, isLeftoverName, scopeHeadRelative } from "./names";
import { walkCount, walkNode, type TreeWalk } from "./walk";

export interface SourceIndex {
  /** Each file's path (scope-free, without the volume name). */
  paths: string[];
  sizes: ArrayLike<number>;
  checksums: (string | undefined)[];
  dataless: boolean[];
  /** Holder mask per file: the OR of the bits of the links that hold it. */
  masks: Uint32Array;
  folders: string[];
}

/** The index's files by folder: the folders' paths ("" for the top level) and each file's folder. */
export interface IndexFolders {
  paths: string[];
  of: Int32Array;
  pathOf(i: number): string;
  nameOf(i: number): string;
}

function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/** The index's folders (see `IndexFolders`), from the walk when it has one, else from the paths. */
export function indexFolders(index: SourceIndex): IndexFolders {
  if (index instanceof WalkIndex) return index.byFolder();
  const ids = new Map<string, number>();
  const paths: string[] = [];
  const all = index.paths;
  const of = new Int32Array(all.length);
  for (let i = 0; i < all.length; i++) {
    const f = parentPath(all[i]);
    let id = ids.get(f);
    if (id === undefined) {
      ids.set(f, (id = paths.length));
      paths.push(f);
    }
    of[i] = id;
  }
  return { paths, of, pathOf: (i) => all[i], nameOf: (i) => all[i].slice(all[i].lastIndexOf("/") + 1) };
}

export interface CheckLink extends LinkScope {
  id: string;
}

export interface LinkCheck {
  link: CheckLink;
  bit: number;
  output: CompareOutput;
}

export interface ChecksIndex {
  source: SourceIndex;
  bits: Map<string, number>;
  checks: LinkCheck[];
  folderMaps: Map<string, FolderPair[]>;
  pending: string[];
  unreadable: string[];
}

/**
 * The index of a walked tree: the sizes and masks as tables, and the files' paths, checksums and
 * placeholder flags read from the walk's nodes the first time they are asked for (the tab draws
 * its cards from the counts, sizes and masks; the paths are for lists and exports).
 */
class WalkIndex implements SourceIndex {
  readonly sizes: Float64Array;
  readonly masks: Uint32Array;
  readonly folders: string[];
  private readonly walk: TreeWalk;
  /** Per file of the index, its place in the walk (none: the same place). */
  private readonly places: Int32Array | null;
  /** Per folder of the walk, what its files' paths start with. */
  private readonly prefixes: string[];
  private made: { paths?: string[]; checksums?: (string | undefined)[]; dataless?: boolean[]; folders?: IndexFolders } = {};

  constructor(walk: TreeWalk, places: Int32Array | null, sizes: Float64Array, prefixes: string[], folders: string[]) {
    this.walk = walk;
    this.places = places;
    this.sizes = sizes;
    this.prefixes = prefixes;
    this.folders = folders;
    // Written through once at the start: the comparisons read each mask before setting a bit in
    // it, and a fresh table's first read and then first write of each page cost the system two
    // page faults (the second one copying the shared zero page), where a write costs one.
    this.masks = new Uint32Array(sizes.length).fill(0);
  }

  private each<T>(of: (o: number) => T): T[] {
    const out: T[] = new Array(this.sizes.length);
    const places = this.places;
    for (let i = 0; i < out.length; i++) out[i] = of(places ? places[i] : i);
    return out;
  }

  /** The files by folder: the walk's folders, and a folder of its own for the part before the last "/" of a name holding one. */
  byFolder(): IndexFolders {
    if (this.made.folders) return this.made.folders;
    const walk = this.walk;
    const { folderOf, plain } = walk;
    const prefixes = this.prefixes;
    const paths = prefixes.map((p) => (p === "" ? "" : p.slice(0, -1)));
    const of = new Int32Array(this.sizes.length);
    const places = this.places;
    let ids: Map<string, number> | null = null;
    for (let i = 0; i < of.length; i++) {
      const o = places ? places[i] : i;
      const f = folderOf[o];
      if (plain[o] === 1 || walkNode(walk, o).name.indexOf("/") < 0) {
        of[i] = f;
        continue;
      }
      if (!ids) {
        ids = new Map();
        for (let j = 0; j < paths.length; j++) if (!ids.has(paths[j])) ids.set(paths[j], j);
      }
      const parent = parentPath(prefixes[f] + walkNode(walk, o).name);
      let id = ids.get(parent);
      if (id === undefined) {
        ids.set(parent, (id = paths.length));
        paths.push(parent);
      }
      of[i] = id;
    }
    const at = (i: number) => (places ? places[i] : i);
    return (this.made.folders = {
      paths,
      of,
      pathOf: (i) => prefixes[folderOf[at(i)]] + walkNode(walk, at(i)).name,
      nameOf: (i) => {
        const name = walkNode(walk, at(i)).name;
        return name.slice(name.lastIndexOf("/") + 1);
      },
    });
  }

  get paths(): string[] {
    const walk = this.walk;
    return (this.made.paths ??= this.each((o) => this.prefixes[walk.folderOf[o]] + walkNode(walk, o).name));
  }

  get checksums(): (string | undefined)[] {
    const walk = this.walk;
    return (this.made.checksums ??= this.each((o) => walkNode(walk, o).checksum || undefined));
  }

  get dataless(): boolean[] {
    const walk = this.walk;
    return (this.made.dataless ??= this.each((o) => walkNode(walk, o).dataless === true));
  }
}

/** Whether a file of the index is left out by its name (under a folder whose path is `prefix`). */
function leftOut(prefix: string, name: string): boolean {
  return (prefix === "" && name === "") || hasIgnoredComponent(name) || isLeftoverName(name);
}

/**
 * The files from o on that lie in folder fo and are surely kept by their names (plain, or seen
 * kept at a glance): the place it stopped at. (While every file so far is kept at its own
 * place, most of a tree; a small loop of its own.)
 */
function keptRun(plain: Uint8Array, folderOf: Int32Array, fo: number, o: number): number {
  for (; o < plain.length && folderOf[o] === fo; o++) {
    const p = plain[o];
    if (p !== 1 && p !== 3) break;
  }
  return o;
}

/**
 * The source index of a walked tree, and `at`: per file of the tree, by its position in the
 * tree's order, its place in the index (-1 when it is left out); null when every file is kept
 * at its own place.
 */
export function buildSourceIndex(source: TreeWalk): { index: SourceIndex; at: Int32Array | null } {
  const total = walkCount(source);
  let at: Int32Array | null = null;
  const folders = new Set<string>();
  const heads = source.folders.map((f) => scopeHeadRelative(f.head, null));
  const prefixes = heads.map((h) => h?.prefix ?? "");
  // Per folder: 0 not seen yet, 1 its files may count, 2 it lies below a folder that never counts,
  // 3 its files count and the folders above them are listed.
  const state = new Uint8Array(heads.length);
  const { folderOf, plain } = source;
  // The walk's sizes serve while every file is kept; else the kept ones' are copied, in a table
  // sized for every file and cut to the files kept.
  const walkSizes = source.sizes;
  let sizes: Float64Array | null = null;
  let places: Int32Array | null = null;
  let n = 0;
  let fo = -1;
  let prefix = "";
  let skip = true;
  for (let o = 0; o < total; o++) {
    if (folderOf[o] !== fo) {
      fo = folderOf[o];
      const h = heads[fo];
      skip = !h;
      if (h) {
        prefix = h.prefix;
        if (state[fo] === 0) state[fo] = hasIgnoredComponent(prefix) ? 2 : 1;
        skip = state[fo] === 2;
      }
    }
    // (A plain name, or one the walk saw is kept, needs no look of its own.)
    if (!skip && !at && !places && state[fo] === 3) {
      const end = keptRun(plain, folderOf, fo, o);
      if (end > o) {
        n += end - o;
        o = end - 1;
        continue;
      }
    }
    const p = plain[o];
    if (skip || (p !== 1 && p !== 3 && leftOut(prefix, walkNode(source, o).name))) {
      if (!at) {
        at = new Int32Array(total);
        for (let i = 0; i < o; i++) at[i] = i;
      }
      at[o] = -1;
      continue;
    }
    if (n !== o) {
      if (!places) {
        places = new Int32Array(total);
        for (let i = 0; i < n; i++) places[i] = i;
        sizes = walkSizes.slice();
      }
      places[n] = o;
    }
    if (at) at[o] = n;
    if (sizes) sizes[n] = walkSizes[o];
    n++;
    // Every folder above the file, once per folder.
    if (state[fo] === 1) {
      state[fo] = 3;
      for (let j = prefix.indexOf("/"); j >= 0; j = prefix.indexOf("/", j + 1)) folders.add(prefix.slice(0, j));
    }
  }
  if (places) places = places.subarray(0, n);
  return { index: new WalkIndex(source, places, (sizes ?? walkSizes).subarray(0, n), prefixes, [...folders].sort()), at };
}

/** Compares one more link into the index, setting its bit on every file it holds. */
export function addLinkCheck(
  idx: ChecksIndex,
  at: Int32Array | null,
  source: TreeWalk,
  backup: TreeWalk,
  link: CheckLink,
  position: number,
): LinkCheck {
  const bit = linkBit(position);
  idx.bits.set(link.id, bit);
  const masks = idx.source.masks;
  const output = compareTrees(source, backup, link, bit, { at, masks });
  // Ignored files in scope count as held too (the comparison set the bits of the others).
  const held = output.held;
  for (let o = 0; output.result.filesIgnored > 0 && o < held.length; o++) {
    if (!held[o]) continue;
    const i = at ? at[o] : o;
    if (i >= 0) masks[i] = (masks[i] | bit) >>> 0;
  }
  if (output.result.folderMap.length > 0) idx.folderMaps.set(link.id, output.result.folderMap);
  const check = { link, bit, output };
  idx.checks.push(check);
  return check;
}

/** All links at once (the links with no tree are listed as unreadable and not compared). */
export function checkAll(source: TreeWalk, links: readonly { link: CheckLink; backup: TreeWalk | null }[]): ChecksIndex {
  const { index, at } = buildSourceIndex(source);
  const idx: ChecksIndex = { source: index, bits: new Map(), checks: [], folderMaps: new Map(), pending: [], unreadable: [] };
  links.forEach(({ link, backup }, i) => {
    if (!backup) {
      idx.bits.set(link.id, linkBit(i));
      idx.unreadable.push(link.id);
    } else addLinkCheck(idx, at, source, backup, link, i);
  });
  return idx;
}
