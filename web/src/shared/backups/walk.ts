// A file tree seen folder by folder, as the comparisons of a drive with its copies read it: the
// folders once each with the path their files sit under, the files in the tree's own order
// (depth-first, in child order), and per folder a small table of its files by name, made the
// first time it is asked for. No table of the whole tree's paths is ever built, and where each
// folder's files are one run of its children (as the scanner stores them) no table of the
// nodes either: a file's node is read from its folder's children.
import type { FileNode } from "../verify/tree";
import { isPlainName } from "./names";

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
}

const empty = (): TreeWalk => ({
  root: null, folders: [], kids: [], base: new Int32Array(0), list: [], folderOf: new Int32Array(0), sizes: new Float64Array(0), plain: new Uint8Array(0),
  rising: true, heads: new Map(), byName: undefined, byFolder: undefined,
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
    return { root, folders, kids: [[root]], base: Int32Array.of(0), list: [root], folderOf: Int32Array.of(f), sizes: Float64Array.of(root.size ?? 0),
      plain: new Uint8Array(1), rising: true, heads, byName: undefined, byFolder: undefined };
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
    root, folders, kids: kidsOf.map((k) => k ?? []), base: Int32Array.from(baseOf), list: oneRun ? null : filesInOrder(root, n), folderOf, sizes, plain,
    rising: rising && !merged, heads, byName: undefined,
    byFolder: oneRun ? { from: Int32Array.from(fromOf), to: Int32Array.from(toOf), list: null } : undefined,
  };
  return merged || !rising ? withoutRepeats(walk) : walk;
}

/**
 * Stores the files kids[i], kids[i + 1], ... at places n, n + 1, ... of the tables, up to the
 * next folder, the tables' end (`cap`) or, when `rising`, a name not above the one before
 * (`last` before the first, none: null); answers the place in `kids` it stopped at. (The walk's
 * loop over every file, kept apart so that it is compiled early on.)
 */
function walkRun(kids: FileNode[], i: number, folder: number, n: number, cap: number, folderOf: Int32Array,
  sizes: Float64Array, plain: Uint8Array, asSource: boolean, rising: boolean, last: string | null): number {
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
    ...w, list: files, folderOf: Int32Array.from(folderOf), sizes: Float64Array.from(files, (n) => n.size ?? 0),
    plain: new Uint8Array(files.length), rising: false, byName: undefined, byFolder: undefined,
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
