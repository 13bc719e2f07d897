// A file tree seen folder by folder, as the comparisons of a drive with its copies read it: the
// folders once each with the path their files sit under, the files in the tree's own order
// (depth-first, in child order), and per folder a small table of its files by name, made the
// first time it is asked for. No table of the whole tree's paths is ever built.
import type { FileNode } from "../verify/tree";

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
  /** Folder by head (folders whose heads read alike are one). */
  heads: Map<string, number>;
  /** Per folder, its files by name; made on the first look-up. */
  byName?: Map<string, number>[];
}

const empty = (): TreeWalk => ({ root: null, folders: [], files: [], folderOf: new Int32Array(0), heads: new Map() });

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
  const place = (f: number) => {
    if (files.length > folderOf.length) {
      const more = new Int32Array(folderOf.length * 2);
      more.set(folderOf);
      folderOf = more;
    }
    folderOf[files.length - 1] = f;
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
    place(folderAt(""));
    return { root, folders, files, folderOf: folderOf.slice(0, 1), heads };
  }
  // Paths below the root are joined as the flat trees join them: a name under a folder whose
  // own path is "" (the root, or a folder named "" at the top) stands alone.
  const top = root.name + "/";
  const stack: { path: string; folder: number; kids: FileNode[]; i: number }[] = [
    { path: "", folder: folderAt(top), kids: root.children ?? [], i: 0 },
  ];
  let merged = false;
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
      stack.push({ path, folder, kids: n.children ?? [], i: 0 });
    } else {
      files.push(n);
      place(t.folder);
    }
  }
  const walk = { root, folders, files, folderOf: folderOf.slice(0, files.length), heads };
  return merged || !namesAscend(walk) ? withoutRepeats(walk) : walk;
}

/** Whether each folder's files come in strictly rising name order (then no path repeats). */
function namesAscend(w: TreeWalk): boolean {
  const last: (string | undefined)[] = new Array(w.folders.length);
  for (let i = 0; i < w.files.length; i++) {
    const f = w.folderOf[i];
    const name = w.files[i].name;
    const prev = last[f];
    if (prev !== undefined && !(prev < name)) return false;
    last[f] = name;
  }
  return true;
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
  return { ...w, files, folderOf: Int32Array.from(folderOf) };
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
