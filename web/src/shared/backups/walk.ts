// A file tree seen folder by folder, as the comparisons of a drive with its copies read it: the
// folders once each with the path their files sit under, the files in the tree's own order
// (depth-first, in child order), and per folder a small table of its files by name, made the
// first time it is asked for. No table of the whole tree's paths is ever built.
import type { FileNode } from "../verify/tree";
import { isPlainName } from "./names";

export interface WalkFolder {
  /** What a file's path starts with before its name: the root's name and the folders, each with "/". */
  head: string;
}

export interface TreeWalk {
  root: FileNode | null;
  folders: WalkFolder[];
  /** The files in tree order; a path met twice keeps its first place and its last node. */
  files: FileNode[];
  /** Each file's folder. */
  folderOf: Int32Array;
  /** Per file, 1 when its name is plain (see `isPlainName`): it reads the same normalised and never needs a second look. */
  plain: Uint8Array;
  /** Whether each folder's files come in strictly rising name order, the order the scanner stores them in. */
  rising: boolean;
  /** Folder by head (folders whose heads read alike are one). */
  heads: Map<string, number>;
  /** Per folder, its files by name; made on the first look-up. */
  byName?: Map<string, number>[];
  /** The files grouped by folder, each group in tree order: folder f's are `list[start[f]]` up to `list[start[f + 1]]`; made on first use. */
  byFolder?: { start: Int32Array; list: Int32Array };
}

const empty = (): TreeWalk => ({
  root: null, folders: [], files: [], folderOf: new Int32Array(0), plain: new Uint8Array(0), rising: true, heads: new Map(),
});

/**
 * The walk of a tree. A file's path ("head" + name) is the one `flatTree` gives it: the root's
 * name, then the path below the root; a tree that is one file is that file under its own name.
 */
export function walkTree(root: FileNode | null | undefined): TreeWalk {
  if (!root) return empty();
  const folders: WalkFolder[] = [];
  const heads = new Map<string, number>();
  const files: FileNode[] = [];
  let folderOf = new Int32Array(1024);
  let plain = new Uint8Array(1024);
  const place = (f: number, name: string) => {
    const at = files.length - 1;
    if (at >= folderOf.length) {
      const more = new Int32Array(folderOf.length * 2);
      more.set(folderOf);
      folderOf = more;
      const morePlain = new Uint8Array(plain.length * 2);
      morePlain.set(plain);
      plain = morePlain;
    }
    folderOf[at] = f;
    plain[at] = isPlainName(name) ? 1 : 0;
  };
  const folderAt = (head: string): number => {
    let f = heads.get(head);
    if (f === undefined) {
      heads.set(head, (f = folders.length));
      folders.push({ head });
    }
    return f;
  };
  if (root.kind !== "directory") {
    files.push(root);
    place(folderAt(""), root.name);
    return { root, folders, files, folderOf: folderOf.slice(0, 1), plain: plain.slice(0, 1), rising: true, heads };
  }
  // Paths below the root are joined as the flat trees join them: a name under a folder whose
  // own path is "" (the root, or a folder named "" at the top) stands alone.
  const top = root.name + "/";
  const stack: { path: string; folder: number; kids: FileNode[]; i: number; last: string | null }[] = [
    { path: "", folder: folderAt(top), kids: root.children ?? [], i: 0, last: null },
  ];
  let merged = false;
  // Each folder's files are met in one run of its own children unless folders merged, so
  // whether its names rise is seen child by child.
  let rising = true;
  while (stack.length > 0) {
    const t = stack[stack.length - 1];
    if (t.i >= t.kids.length) {
      stack.pop();
      continue;
    }
    const n = t.kids[t.i++];
    if (n.kind === "directory") {
      const path = t.path === "" ? n.name : t.path + "/" + n.name;
      const before = folders.length;
      const folder = folderAt(path === "" ? top : top + path + "/");
      if (folder < before) merged = true;
      stack.push({ path, folder, kids: n.children ?? [], i: 0, last: null });
    } else {
      const name = n.name;
      if (rising && t.last !== null && !(t.last < name)) rising = false;
      t.last = name;
      files.push(n);
      place(t.folder, name);
    }
  }
  const walk: TreeWalk = {
    root, folders, files, folderOf: folderOf.slice(0, files.length), plain: plain.slice(0, files.length), rising: rising && !merged, heads,
  };
  return merged || !rising ? withoutRepeats(walk) : walk;
}

/** The walk with a repeated path kept at its first place, holding the last node of that path. */
function withoutRepeats(w: TreeWalk): TreeWalk {
  const seen = w.folders.map(() => new Map<string, number>());
  const files: FileNode[] = [];
  const folderOf: number[] = [];
  for (let i = 0; i < w.files.length; i++) {
    const f = w.folderOf[i];
    const n = w.files[i];
    const had = seen[f].get(n.name);
    if (had !== undefined) {
      files[had] = n;
      continue;
    }
    seen[f].set(n.name, files.length);
    files.push(n);
    folderOf.push(f);
  }
  const plain = Uint8Array.from(files, (n) => (isPlainName(n.name) ? 1 : 0));
  return { ...w, files, folderOf: Int32Array.from(folderOf), plain, rising: false };
}

/** The walk's files grouped by folder (see `TreeWalk.byFolder`). */
export function walkByFolder(w: TreeWalk): { start: Int32Array; list: Int32Array } {
  if (!w.byFolder) {
    const start = new Int32Array(w.folders.length + 1);
    const folderOf = w.folderOf;
    const n = folderOf.length;
    for (let i = 0; i < n; i++) start[folderOf[i] + 1]++;
    for (let f = 0; f < w.folders.length; f++) start[f + 1] += start[f];
    const next = start.slice(0, w.folders.length);
    const list = new Int32Array(n);
    for (let i = 0; i < n; i++) list[next[folderOf[i]]++] = i;
    w.byFolder = { start, list };
  }
  return w.byFolder;
}

/** A file's path in the walk. */
export function walkPath(w: TreeWalk, i: number): string {
  return w.folders[w.folderOf[i]].head + w.files[i].name;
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
    for (let i = 0; i < w.files.length; i++) all[w.folderOf[i]].set(w.files[i].name, i);
    w.byName = all;
  }
  return w.byName[f];
}
