// The comparison of two file trees: what was added, removed, moved, edited, damaged, evicted to
// the cloud or brought back. Paths in the answer carry their tree's root name in front.
import { type FileNode, forEachFile, rootName } from "./tree";

export interface TreeDiff {
  added: string[];
  removed: string[];
  sizeChanged: string[];
  contentChanged: string[];
  corruption: string[];
  truncated: string[];
  touched: string[];
  evicted: string[];
  restored: string[];
  moved: { from: string; to: string }[];
  rootRenamed: { from: string; to: string } | null;
}

const hasSum = (n: FileNode) => typeof n.checksum === "string" && n.checksum !== "";
// Imported checksums may be written in upper case; the walk writes lower case.
const sameSum = (a: string, b: string) => a === b || a.toLowerCase() === b.toLowerCase();
const known = (t: number | undefined): t is number => typeof t === "number";

function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}
function moveKey(path: string, n: FileNode): string {
  return baseName(path) + "|" + (n.size ?? 0) + "|" + (known(n.lastModified) ? n.lastModified : "?");
}
// Keys that occur exactly once on one side; a repeated key is never matched.
function uniqueKeys(cands: [string, FileNode][]): Map<string, [string, FileNode] | null> {
  const m = new Map<string, [string, FileNode] | null>();
  for (const c of cands) {
    const k = moveKey(c[0], c[1]);
    m.set(k, m.has(k) ? null : c);
  }
  return m;
}

const EMPTY: FileNode[] = [];
// A tree as the folder whose children are compared: a single-file tree is the folder holding
// just that file (so it is keyed by its own name), no tree an empty folder.
const topLevel = (t: FileNode | null | undefined): FileNode[] => (!t ? EMPTY : t.kind === "directory" ? (t.children ?? EMPTY) : [t]);
const join = (prefix: string, name: string) => (prefix === "" ? name : prefix + "/" + name);
const isDir = (n: FileNode) => n.kind === "directory";
// Children of one folder are told apart by kind and name ("/" never occurs in a name).
const childKey = (n: FileNode) => (isDir(n) ? "/" + n.name : n.name);

export function compareTrees(oldTree: FileNode | null | undefined, newTree: FileNode | null | undefined): TreeDiff {
  const oldRoot = rootName(oldTree);
  const newRoot = rootName(newTree);
  const inOld = (p: string) => (oldRoot === "" ? p : oldRoot + "/" + p);
  const inNew = (p: string) => (newRoot === "" ? p : newRoot + "/" + p);
  const d: TreeDiff = {
    added: [],
    removed: [],
    sizeChanged: [],
    contentChanged: [],
    corruption: [],
    truncated: [],
    touched: [],
    evicted: [],
    restored: [],
    moved: [],
    rootRenamed: null,
  };
  const addedCand: [string, FileNode][] = [];
  const removedCand: [string, FileNode][] = [];

  const same = (p: string, o: FileNode, n: FileNode) => {
    const oSize = o.size ?? 0;
    const nSize = n.size ?? 0;
    if (!!o.dataless !== !!n.dataless) {
      (n.dataless ? d.evicted : d.restored).push(inNew(p));
    } else if (hasSum(o) && hasSum(n)) {
      if (!sameSum(o.checksum!, n.checksum!)) {
        d.contentChanged.push(inNew(p));
        if (oSize === nSize && o.lastModified === n.lastModified) d.corruption.push(inNew(p));
        else if (nSize < oSize && o.lastModified === n.lastModified && known(o.lastModified)) d.truncated.push(inNew(p));
      }
    } else if (oSize !== nSize) {
      d.sizeChanged.push(inNew(p));
    } else if (known(o.lastModified) && known(n.lastModified) && o.lastModified !== n.lastModified) {
      d.touched.push(inNew(p));
    }
  };
  const onlyOneSide = (into: [string, FileNode][], n: FileNode, p: string) => {
    if (isDir(n)) forEachFile(n, (sub, f) => into.push([p + "/" + sub, f]));
    else into.push([p, n]);
  };

  // Folders present on both sides are compared child by child: in step while the children line
  // up (the usual case of an unchanged folder), by name once they do not.
  const stack: [FileNode[], FileNode[], string][] = [[topLevel(oldTree), topLevel(newTree), ""]];
  while (stack.length > 0) {
    const [oc, nc, prefix] = stack.pop()!;
    let i = 0;
    const common = Math.min(oc.length, nc.length);
    for (; i < common; i++) {
      const o = oc[i];
      const n = nc[i];
      if (o.name !== n.name || isDir(o) !== isDir(n)) break;
      const p = join(prefix, n.name);
      if (isDir(n)) stack.push([o.children ?? EMPTY, n.children ?? EMPTY, p]);
      else same(p, o, n);
    }
    if (i === oc.length && i === nc.length) continue;
    const rest = new Map<string, FileNode>();
    for (let k = i; k < oc.length; k++) rest.set(childKey(oc[k]), oc[k]);
    for (let k = i; k < nc.length; k++) {
      const n = nc[k];
      const key = childKey(n);
      const o = rest.get(key);
      const p = join(prefix, n.name);
      if (!o) {
        onlyOneSide(addedCand, n, p);
        continue;
      }
      rest.delete(key);
      if (isDir(n)) stack.push([o.children ?? EMPTY, n.children ?? EMPTY, p]);
      else same(p, o, n);
    }
    for (const o of rest.values()) onlyOneSide(removedCand, o, join(prefix, o.name));
  }

  const movedFrom = new Set<string>();
  const movedTo = new Set<string>();
  if (removedCand.length > 0 && addedCand.length > 0) {
    const gone = uniqueKeys(removedCand);
    const came = uniqueKeys(addedCand);
    for (const [k, from] of gone) {
      const to = came.get(k);
      if (!from || !to) continue;
      movedFrom.add(from[0]);
      movedTo.add(to[0]);
      const o = from[1];
      const n = to[1];
      if (hasSum(o) && hasSum(n) && !sameSum(o.checksum!, n.checksum!)) {
        d.contentChanged.push(inNew(to[0]));
        d.corruption.push(inNew(to[0]));
      } else {
        d.moved.push({ from: inOld(from[0]), to: inNew(to[0]) });
      }
    }
  }
  for (const [p] of addedCand) if (!movedTo.has(p)) d.added.push(inNew(p));
  for (const [p] of removedCand) if (!movedFrom.has(p)) d.removed.push(inOld(p));
  if (oldTree && newTree && oldRoot !== newRoot) d.rootRenamed = { from: oldRoot, to: newRoot };
  return d;
}

/** Number of distinct edited paths: content, size or time changes that are not damage. */
export function editedCount(d: TreeDiff): number {
  const bad = new Set([...d.corruption, ...d.truncated]);
  const s = new Set<string>();
  for (const p of [...d.contentChanged, ...d.sizeChanged, ...d.touched]) if (!bad.has(p)) s.add(p);
  return s.size;
}
