// A file tree seen folder by folder, as the comparisons of a drive with its copies read it: the
// folders once each with the path their files sit under, the files in the tree's own order
// (depth-first, in child order), and per folder a small table of its files by name, made the
// first time it is asked for. No table of the whole tree's paths is ever built, and where each
// folder's files are one run of its children (as the scanner stores them) no table of the
// nodes either: a file's node is read from its folder's children. A drive's tree and its copy's
// can be walked together (`walkPair`), each file paired with the copy's at its path.
import type { FileNode } from "../verify/tree";
import { isPlainName, sameChecksum } from "./names";

export interface WalkFolder {
  /** What a file's path starts with before its name: the root's name and the folders, each with "/". */
  head: string;
}

export interface TreeWalk {
  root: FileNode | null;
  folders: WalkFolder[];
  /**
   * The files in tree order (see `walkNode`): file i of folder f is `kids[f][i - base[f]]`, or
   * with a `list`, `list[i]`. A path met twice keeps its first place and its last node.
   */
  kids: FileNode[][];
  base: Int32Array;
  /** The files' nodes in tree order, where some folder's files are not one run of one children list (else null). */
  list: FileNode[] | null;
  /** Each file's folder (its length is the number of files). */
  folderOf: Int32Array;
  /** Each file's size as the flat trees read it (none: 0). */
  sizes: Float64Array;
  /**
   * Per file, 1 when its name is plain (see `isPlainName`): it reads the same normalised and never
   * needs a second look; 2 when it is not; 3 when it is not yet known but the name is surely kept
   * by the source index (see `keptAtGlance`); 0 when nothing is known yet. `isPlainAt` answers
   * for any of them.
   */
  plain: Uint8Array;
  /** Whether each folder's files come in strictly rising name order, the order the scanner stores them in. */
  rising: boolean;
  /** Folder by head (folders whose heads read alike are one). */
  heads: Map<string, number>;
  /** Per folder, its files by name; made on the first look-up. */
  byName: Map<string, number>[] | undefined;
  /** The files grouped by folder: noted by the walk where each folder's files are one run, else made on first use (see `walkByFolder`). */
  byFolder: FolderRuns | undefined;
  /** Of a copy's walk made together with its drive's (see `walkPair`): its files paired with the drive's; else null. */
  pairs: WalkPairs | null;
}

/**
 * A drive's files paired with those of its copy at the same paths below the two roots, as the
 * walk of the two found them (see `walkPair`), so that the comparison of the two need not read
 * the nodes of such files again.
 */
export interface WalkPairs {
  /** The drive's walk. */
  source: TreeWalk;
  /** Per folder of the drive's walk, the copy's folder at the same path (-1: none). */
  folder: Int32Array;
  /**
   * Per file of the drive's walk, where its folder has a copy folder: the place of the copy's
   * file of the same name, or, when there is none, -2 less the place of the copy folder's first
   * file of a later name (or of the end of its files).
   */
  at: Int32Array;
  /** Per file of the drive's walk: the `PAIR_` facts of it and of its copy. */
  bits: Uint8Array;
}

/** The drive's file is a placeholder. */
export const PAIR_PLACEHOLDER = 1;
/** The copy's file of the same name is a placeholder. */
export const PAIR_COPY_PLACEHOLDER = 2;
/** Both files have checksums. */
export const PAIR_SUMS = 4;
/** ... of the same algorithm and the same value (hex case aside). */
export const PAIR_SAME_SUM = 8;

const empty = (): TreeWalk => ({
  root: null,
  folders: [],
  kids: [],
  base: new Int32Array(0),
  list: [],
  folderOf: new Int32Array(0),
  sizes: new Float64Array(0),
  plain: new Uint8Array(0),
  rising: true,
  heads: new Map(),
  byName: undefined,
  byFolder: undefined,
  pairs: null,
});

/** File i's node. */
export function walkNode(w: TreeWalk, i: number): FileNode {
  const l = w.list;
  if (l !== null) return l[i];
  const f = w.folderOf[i];
  return w.kids[f][i - w.base[f]];
}

/** The number of files. */
export function walkCount(w: TreeWalk): number {
  return w.folderOf.length;
}

/**
 * How a walk will mostly be read. A copy's files are all looked at by name, so each name's
 * plainness is found while the walk reads it; of a drive compared with its copies, most names
 * are found equal to a copy's plain name and need no look of their own, so the walk notes only
 * what the source index needs. A walk reads right in either role.
 */
export type WalkRole = "source" | "copy";

/**
 * Whether a name is surely kept by the source index: not empty, no "/", and neither starting as
 * a name that never counts (".", "t", "d" or "f" in either case) nor ending as a leftover's ("l"
 * or "d").
 */
export function keptAtGlance(name: string): boolean {
  const n = name.length;
  if (n === 0) return false;
  const c = name.charCodeAt(0) | 0x20;
  const e = name.charCodeAt(n - 1);
  return c !== 0x2e && c !== 0x74 && c !== 0x64 && c !== 0x66 && e !== 0x6c && e !== 0x64 && name.indexOf("/") < 0;
}

/**
 * The walk of a tree. A file's path ("head" + name) is the one `flatTree` gives it: the root's
 * name, then the path below the root; a tree that is one file is that file under its own name.
 */
export function walkTree(root: FileNode | null | undefined, role: WalkRole = "copy"): TreeWalk {
  if (!root) return empty();
  const folders: WalkFolder[] = [];
  const heads = new Map<string, number>();
  // Per folder, the children list its files are read from (null while none was met), the
  // offset from a file's place in the walk to its place in that list, and the places its files
  // start and end at in the walk (one run of places while every folder's files are one run of
  // one children list).
  const kidsOf: (FileNode[] | null)[] = [];
  const baseOf: number[] = [];
  const fromOf: number[] = [];
  const toOf: number[] = [];
  const folderAt = (head: string): number => {
    let f = heads.get(head);
    if (f === undefined) {
      heads.set(head, (f = folders.length));
      folders.push({ head });
      kidsOf.push(null);
      baseOf.push(0);
      fromOf.push(0);
      toOf.push(0);
    }
    return f;
  };
  if (root.kind !== "directory") {
    const f = folderAt("");
    return {
      root,
      folders,
      kids: [[root]],
      base: Int32Array.of(0),
      list: [root],
      folderOf: Int32Array.of(f),
      sizes: Float64Array.of(root.size ?? 0),
      plain: new Uint8Array(1),
      rising: true,
      heads,
      byName: undefined,
      byFolder: undefined,
      pairs: null,
    };
  }
  // The tables are made at the size the folders tell, and grown should the files be more.
  let cap = filesGuess(root);
  let folderOf = new Int32Array(cap);
  let sizes = new Float64Array(cap);
  let plain = new Uint8Array(cap);
  let n = 0;
  // Paths below the root are joined as the flat trees join them: a name under a folder whose
  // own path is "" (the root, or a folder named "" at the top) stands alone.
  const top = root.name + "/";
  const stack: { path: string; folder: number; kids: FileNode[]; i: number; last: string | null }[] = [
    { path: "", folder: folderAt(top), kids: root.children ?? [], i: 0, last: null },
  ];
  const asSource = role === "source";
  let merged = false;
  // Each folder's files are met in one run of its own children unless folders merged, so
  // whether its names rise is seen child by child.
  let rising = true;
  // Whether every folder's files are read from one children list at one offset.
  let oneRun = true;
  while (stack.length > 0) {
    const t = stack[stack.length - 1];
    const kids = t.kids;
    let i = t.i;
    // The files of this run of children, up to the next folder.
    for (;;) {
      const end = walkRun(kids, i, t.folder, n, cap, folderOf, sizes, plain, asSource, rising, t.last);
      if (end > i) {
        const had = kidsOf[t.folder];
        if (had === null) {
          kidsOf[t.folder] = kids;
          baseOf[t.folder] = n - i;
          fromOf[t.folder] = n;
        } else if (had !== kids || baseOf[t.folder] !== n - i) oneRun = false;
        n += end - i;
        toOf[t.folder] = n;
        t.last = kids[end - 1].name;
        i = end;
      }
      if (i >= kids.length || kids[i].kind === "directory") break;
      // A name that does not rise, or full tables.
      if (n < cap) rising = false;
      else {
        cap = Math.max(1024, cap * 2);
        folderOf = grown(folderOf, new Int32Array(cap));
        sizes = grown(sizes, new Float64Array(cap));
        plain = grown(plain, new Uint8Array(cap));
      }
    }
    if (i >= kids.length) {
      stack.pop();
      continue;
    }
    const d = kids[i];
    t.i = i + 1;
    const path = t.path === "" ? d.name : t.path + "/" + d.name;
    const before = folders.length;
    const sub = folderAt(path === "" ? top : top + path + "/");
    if (sub < before) merged = true;
    stack.push({ path, folder: sub, kids: d.children ?? [], i: 0, last: null });
  }
  if (n < cap) {
    folderOf = folderOf.subarray(0, n);
    sizes = sizes.subarray(0, n);
    plain = plain.subarray(0, n);
  }
  // Every field is there from the start: a walk keeps one shape for the code that reads it.
  const walk: TreeWalk = {
    root,
    folders,
    kids: kidsOf.map((k) => k ?? []),
    base: Int32Array.from(baseOf),
    list: oneRun ? null : filesInOrder(root, n),
    folderOf,
    sizes,
    plain,
    rising: rising && !merged,
    heads,
    byName: undefined,
    byFolder: oneRun ? { from: Int32Array.from(fromOf), to: Int32Array.from(toOf), list: null } : undefined,
    pairs: null,
  };
  return merged || !rising ? withoutRepeats(walk) : walk;
}

/**
 * Stores the files kids[i], kids[i + 1], ... at places n, n + 1, ... of the tables, up to the
 * next folder, the tables' end (`cap`) or, when `rising`, a name not above the one before
 * (`last` before the first, none: null); answers the place in `kids` it stopped at. (The walk's
 * loop over every file, kept apart so that it is compiled early on.)
 */
function walkRun(
  kids: FileNode[],
  i: number,
  folder: number,
  n: number,
  cap: number,
  folderOf: Int32Array,
  sizes: Float64Array,
  plain: Uint8Array,
  asSource: boolean,
  rising: boolean,
  last: string | null,
): number {
  for (; i < kids.length && n < cap; i++, n++) {
    const k = kids[i];
    if (k.kind === "directory") break;
    const name = k.name;
    if (rising) {
      if (last !== null && !(last < name)) break;
      last = name;
    }
    folderOf[n] = folder;
    sizes[n] = k.size ?? 0;
    plain[n] = asSource && keptAtGlance(name) ? 3 : isPlainName(name) ? 1 : 2;
  }
  return i;
}

/**
 * The walks of a drive's tree (as `walkTree(source, "source")` walks it) and of its copy's (as
 * `walkTree(backup)` does), made in one pass over the two: each folder of the drive is walked
 * with the copy's folder at the same path below the roots, and their files, met in the same name
 * order on both sides, are paired by name while both nodes are at hand (the copy's walk keeps
 * the pairs, see `WalkPairs`). Trees not stored as the scanner stores them (each folder's
 * folders before its files, its file names rising, no two folders reading alike) are walked one
 * by one, without pairs.
 */
export function walkPair(source: FileNode | null | undefined, backup: FileNode | null | undefined): { source: TreeWalk; backup: TreeWalk } {
  if (source?.kind === "directory" && backup?.kind === "directory") {
    const s = sideBuild(source);
    const b = sideBuild(backup);
    const cap = s.folderOf.length;
    const pb: PairBuild = { folder: [], at: new Int32Array(cap), bits: new Uint8Array(cap) };
    const sf = newFolder(s, s.top);
    const bf = newFolder(b, b.top);
    pb.folder.push(bf);
    if (pairFolder(s, b, pb, source.children ?? [], "", sf, backup.children ?? [], "", bf)) {
      const sw = builtWalk(s, null);
      const n = s.n;
      const pairs: WalkPairs = {
        source: sw,
        folder: Int32Array.from(pb.folder),
        at: n < cap ? pb.at.subarray(0, n) : pb.at,
        bits: n < cap ? pb.bits.subarray(0, n) : pb.bits,
      };
      return { source: sw, backup: builtWalk(b, pairs) };
    }
  }
  return { source: walkTree(source, "source"), backup: walkTree(backup) };
}

/** One side's walk as `walkPair` makes it: the tables `walkTree` makes, filled in the side's own order. */
interface SideBuild {
  root: FileNode;
  top: string;
  folders: WalkFolder[];
  heads: Map<string, number>;
  kidsOf: (FileNode[] | null)[];
  baseOf: number[];
  fromOf: number[];
  toOf: number[];
  folderOf: Int32Array;
  sizes: Float64Array;
  plain: Uint8Array;
  n: number;
}

/** The pairs as they are made: per folder of the drive, its copy folder; per file, its copy's place and facts. */
interface PairBuild {
  folder: number[];
  at: Int32Array;
  bits: Uint8Array;
}

function sideBuild(root: FileNode): SideBuild {
  const cap = filesGuess(root);
  return {
    root,
    top: root.name + "/",
    folders: [],
    heads: new Map(),
    kidsOf: [],
    baseOf: [],
    fromOf: [],
    toOf: [],
    folderOf: new Int32Array(cap),
    sizes: new Float64Array(cap),
    plain: new Uint8Array(cap),
    n: 0,
  };
}

/** The side's next folder, at `head`; -1 when one already reads so (such folders merge, which is left to `walkTree`). */
function newFolder(b: SideBuild, head: string): number {
  if (b.heads.has(head)) return -1;
  const f = b.folders.length;
  b.heads.set(head, f);
  b.folders.push({ head });
  b.kidsOf.push(null);
  b.baseOf.push(0);
  b.fromOf.push(0);
  b.toOf.push(0);
  return f;
}

/** The walk `walkTree` would have made of the side. */
function builtWalk(b: SideBuild, pairs: WalkPairs | null): TreeWalk {
  const n = b.n;
  const cut = n < b.folderOf.length;
  return {
    root: b.root,
    folders: b.folders,
    kids: b.kidsOf.map((k) => k ?? []),
    base: Int32Array.from(b.baseOf),
    list: null,
    folderOf: cut ? b.folderOf.subarray(0, n) : b.folderOf,
    sizes: cut ? b.sizes.subarray(0, n) : b.sizes,
    plain: cut ? b.plain.subarray(0, n) : b.plain,
    rising: true,
    heads: b.heads,
    byName: undefined,
    byFolder: { from: Int32Array.from(b.fromOf), to: Int32Array.from(b.toOf), list: null },
    pairs,
  };
}

/** How many of the children, from the first, are folders. */
function leadingFolders(kids: FileNode[]): number {
  let i = 0;
  while (i < kids.length && kids[i].kind === "directory") i++;
  return i;
}

/**
 * Walks a folder of the drive (its children `sk`, its path below the root `sp`, its folder `sf`)
 * with the copy's folder at the same path (`bk`, `bp`, `bf`), either side null (-1) where it has
 * none: first the folders of both, merged in the scanner's order (lower-case names) and those of
 * the same name walked together, then the files. False when the trees are not stored as
 * `walkPair` needs.
 */
function pairFolder(
  s: SideBuild,
  b: SideBuild,
  pb: PairBuild,
  sk: FileNode[] | null,
  sp: string,
  sf: number,
  bk: FileNode[] | null,
  bp: string,
  bf: number,
): boolean {
  const sn = sk ? leadingFolders(sk) : 0;
  const bn = bk ? leadingFolders(bk) : 0;
  let i = 0;
  let j = 0;
  while (i < sn || j < bn) {
    let withS = i < sn;
    let withB = j < bn;
    if (withS && withB) {
      const x = sk![i].name;
      const y = bk![j].name;
      if (x !== y) {
        const lx = x.toLowerCase();
        const ly = y.toLowerCase();
        if (lx < ly || (lx === ly && x < y)) withB = false;
        else withS = false;
      }
    }
    const sd = withS ? sk![i++] : null;
    const bd = withB ? bk![j++] : null;
    let sPath = "";
    let sub = -1;
    if (sd) {
      sPath = sp === "" ? sd.name : sp + "/" + sd.name;
      if ((sub = newFolder(s, sPath === "" ? s.top : s.top + sPath + "/")) < 0) return false;
    }
    let bPath = "";
    let bsub = -1;
    if (bd) {
      bPath = bp === "" ? bd.name : bp + "/" + bd.name;
      if ((bsub = newFolder(b, bPath === "" ? b.top : b.top + bPath + "/")) < 0) return false;
    }
    if (sd) pb.folder.push(bsub);
    if (!pairFolder(s, b, pb, sd ? (sd.children ?? []) : null, sPath, sub, bd ? (bd.children ?? []) : null, bPath, bsub)) return false;
  }
  return pairFiles(s, b, pb, sk, sn, sf, bk, bn, bf);
}

/**
 * The files of a folder of the drive (`sk` from `si` on, folder `sf`) and of the copy's folder at
 * its path (`bk` from `bj` on, folder `bf`), merged by name: each side's tables filled in its own
 * order, and each file of the drive paired with the copy's file of its name. False when a folder
 * comes after a file or a side's names do not rise.
 */
function pairFiles(
  s: SideBuild,
  b: SideBuild,
  pb: PairBuild,
  sk: FileNode[] | null,
  si: number,
  sf: number,
  bk: FileNode[] | null,
  bj: number,
  bf: number,
): boolean {
  const sKids = sk ?? [];
  const bKids = bk ?? [];
  const sEnd = sKids.length;
  const bEnd = bKids.length;
  if (s.n + sEnd - si > s.folderOf.length || b.n + bEnd - bj > b.folderOf.length) return false;
  if (si < sEnd) {
    s.kidsOf[sf] = sKids;
    s.baseOf[sf] = s.n - si;
    s.fromOf[sf] = s.n;
  }
  if (bj < bEnd) {
    b.kidsOf[bf] = bKids;
    b.baseOf[bf] = b.n - bj;
    b.fromOf[bf] = b.n;
  }
  // i, j: the next children of the two; n, m: their next places in the walks.
  const io = Int32Array.of(si, bj, s.n, b.n);
  for (;;) {
    pairRun(
      sKids,
      bKids,
      io,
      sf,
      bf,
      io[0] > si ? sKids[io[0] - 1].name : null,
      s.folderOf,
      s.sizes,
      s.plain,
      b.folderOf,
      b.sizes,
      b.plain,
      pb.at,
      pb.bits,
    );
    const i = io[0];
    const j = io[1];
    if (i >= sEnd) break;
    // What stopped the run: a folder, a name that does not rise, or a copy file of a lower name.
    const f = sKids[i];
    if (f.kind === "directory" || (i > si && !(sKids[i - 1].name < f.name)) || j >= bEnd) return false;
    if (!copyOnly(bKids, j, bj, io[3], bf, b)) return false;
    io[1] = j + 1;
    io[3]++;
  }
  for (let j = io[1]; j < bEnd; j++) if (!copyOnly(bKids, j, bj, io[3]++, bf, b)) return false;
  if (si < sEnd) s.toOf[sf] = io[2];
  if (bj < bEnd) b.toOf[bf] = io[3];
  s.n = io[2];
  b.n = io[3];
  return true;
}

/** The copy's file bk[j] (its folder's files start at `bj`), which the drive has not, at place m of the copy's walk; false when it is a folder or its name does not rise. */
function copyOnly(bk: FileNode[], j: number, bj: number, m: number, bf: number, b: SideBuild): boolean {
  const c = bk[j];
  const cn = c.name;
  if (c.kind === "directory" || (j > bj && !(bk[j - 1].name < cn))) return false;
  b.folderOf[m] = bf;
  b.sizes[m] = c.size ?? 0;
  b.plain[m] = isPlainName(cn) ? 1 : 2;
  return true;
}

/**
 * Pairs the drive's files sk[i], sk[i + 1], ... with the copy's files from bk[j] on (`io`: i, j
 * and their next places n and m in the two walks, updated where it stops): a file of the same name
 * as the copy's at j is paired with it, one of a lower name has none; both walks' tables, the
 * pairs and their facts are filled. It stops at a folder, a copy file of a lower name than the
 * drive's, a drive name not above the one before (`last` before the first, none: null) or the
 * end of the drive's files. (The loop over nearly every file of the two, kept apart so that it
 * is compiled early on. A copy name taken here rises with the drive's: every copy name before it
 * is below a drive name not above its own.)
 */
function pairRun(
  sk: FileNode[],
  bk: FileNode[],
  io: Int32Array,
  sf: number,
  bf: number,
  last: string | null,
  folderOf: Int32Array,
  sizes: Float64Array,
  plain: Uint8Array,
  bFolderOf: Int32Array,
  bSizes: Float64Array,
  bPlain: Uint8Array,
  at: Int32Array,
  bits: Uint8Array,
): void {
  let i = io[0];
  let j = io[1];
  let n = io[2];
  let m = io[3];
  const bEnd = bk.length;
  for (; i < sk.length; i++, n++) {
    const f = sk[i];
    if (f.kind === "directory") break;
    const name = f.name;
    if (last !== null && !(last < name)) break;
    const c = j < bEnd ? bk[j] : null;
    let fact = f.dataless === true ? PAIR_PLACEHOLDER : 0;
    if (c !== null && c.name === name && c.kind !== "directory") {
      const p = isPlainName(name);
      plain[n] = p ? 1 : keptAtGlance(name) ? 3 : 2;
      bFolderOf[m] = bf;
      bSizes[m] = c.size ?? 0;
      bPlain[m] = p ? 1 : 2;
      if (c.dataless === true) fact |= PAIR_COPY_PLACEHOLDER;
      const fs = f.checksum;
      const cs = c.checksum;
      if (fs && cs) {
        fact |= PAIR_SUMS;
        if (f.algo === c.algo && sameChecksum(fs, cs)) fact |= PAIR_SAME_SUM;
      }
      at[n] = m;
      j++;
      m++;
    } else if (c === null || (c.kind !== "directory" && name < c.name)) {
      plain[n] = keptAtGlance(name) ? 3 : isPlainName(name) ? 1 : 2;
      at[n] = -2 - m;
    } else break;
    folderOf[n] = sf;
    sizes[n] = f.size ?? 0;
    bits[n] = fact;
    last = name;
  }
  io[0] = i;
  io[1] = j;
  io[2] = n;
  io[3] = m;
}

/**
 * How many files lie below a folder whose children all come as the scanner stores them, folders
 * first: per folder, its children after their leading run of folders. Only folders are looked
 * at. For children in another order it is a first guess.
 */
function filesGuess(root: FileNode): number {
  let n = 0;
  const stack: FileNode[][] = [root.children ?? []];
  while (stack.length > 0) {
    const kids = stack.pop()!;
    let i = 0;
    for (; i < kids.length && kids[i].kind === "directory"; i++) stack.push(kids[i].children ?? []);
    n += kids.length - i;
  }
  return n;
}

/** The `n` file nodes below a folder in the walk's order: depth-first, in child order. */
function filesInOrder(root: FileNode, n: number): FileNode[] {
  const out: FileNode[] = new Array(n);
  let at = 0;
  const stack: { kids: FileNode[]; i: number }[] = [{ kids: root.children ?? [], i: 0 }];
  while (stack.length > 0) {
    const t = stack[stack.length - 1];
    if (t.i >= t.kids.length) {
      stack.pop();
      continue;
    }
    const k = t.kids[t.i++];
    if (k.kind === "directory") stack.push({ kids: k.children ?? [], i: 0 });
    else out[at++] = k;
  }
  return out;
}

/** `to` holding `from` at its start. */
function grown<T extends Int32Array | Float64Array | Uint8Array>(from: T, to: T): T {
  to.set(from);
  return to;
}

/** The walk with a repeated path kept at its first place, holding the last node of that path. */
function withoutRepeats(w: TreeWalk): TreeWalk {
  const seen = w.folders.map(() => new Map<string, number>());
  const files: FileNode[] = [];
  const folderOf: number[] = [];
  for (let i = 0; i < w.folderOf.length; i++) {
    const f = w.folderOf[i];
    const n = walkNode(w, i);
    const had = seen[f].get(n.name);
    if (had !== undefined) {
      files[had] = n;
      continue;
    }
    seen[f].set(n.name, files.length);
    files.push(n);
    folderOf.push(f);
  }
  return {
    ...w,
    list: files,
    folderOf: Int32Array.from(folderOf),
    sizes: Float64Array.from(files, (n) => n.size ?? 0),
    plain: new Uint8Array(files.length),
    rising: false,
    byName: undefined,
    byFolder: undefined,
    pairs: null,
  };
}

/**
 * The files grouped by folder, each group in tree order: folder f's are at `list[from[f]]` up to
 * `list[to[f]]`, or, with no `list` (each folder's files are one run of the walk, as in trees
 * whose folders come before their files), at places `from[f]` up to `to[f]` of the walk.
 */
export interface FolderRuns {
  from: Int32Array;
  to: Int32Array;
  list: Int32Array | null;
}

/** The walk's files grouped by folder (see `FolderRuns`). */
export function walkByFolder(w: TreeWalk): FolderRuns {
  if (!w.byFolder) {
    const nf = w.folders.length;
    const folderOf = w.folderOf;
    const n = folderOf.length;
    const from = new Int32Array(nf).fill(-1);
    const to = new Int32Array(nf);
    let runs = true;
    for (let i = 0, prev = -1; i < n; i++) {
      const f = folderOf[i];
      if (f !== prev) {
        if (from[f] >= 0) runs = false;
        else from[f] = i;
        prev = f;
      }
      to[f] = i + 1;
    }
    if (runs) {
      for (let f = 0; f < nf; f++) if (from[f] < 0) from[f] = 0;
      w.byFolder = { from, to, list: null };
    } else {
      const start = new Int32Array(nf + 1);
      for (let i = 0; i < n; i++) start[folderOf[i] + 1]++;
      for (let f = 0; f < nf; f++) start[f + 1] += start[f];
      const next = start.slice(0, nf);
      const list = new Int32Array(n);
      for (let i = 0; i < n; i++) list[next[folderOf[i]]++] = i;
      w.byFolder = { from: start.subarray(0, nf), to: start.subarray(1), list };
    }
  }
  return w.byFolder;
}

/** Whether file i's name (its node: `node`) is plain (see `isPlainName`); found the first time when the walk did not find it. */
export function isPlainAt(w: TreeWalk, i: number, node?: FileNode): boolean {
  let p = w.plain[i];
  if (p === 0 || p === 3) w.plain[i] = p = isPlainName((node ?? walkNode(w, i)).name) ? 1 : 2;
  return p === 1;
}

/** A file's path in the walk. */
export function walkPath(w: TreeWalk, i: number): string {
  return w.folders[w.folderOf[i]].head + walkNode(w, i).name;
}

/** The file at a path (as `walkPath` gives it), -1 when there is none. */
export function walkFind(w: TreeWalk, path: string): number {
  const cut = path.lastIndexOf("/") + 1;
  const f = w.heads.get(path.slice(0, cut));
  if (f === undefined) return -1;
  return walkFolderFiles(w, f).get(path.slice(cut)) ?? -1;
}

/** One folder's files by name. */
export function walkFolderFiles(w: TreeWalk, f: number): Map<string, number> {
  if (!w.byName) {
    const all = w.folders.map(() => new Map<string, number>());
    for (let i = 0; i < w.folderOf.length; i++) all[w.folderOf[i]].set(walkNode(w, i).name, i);
    w.byName = all;
  }
  return w.byName[f];
}
