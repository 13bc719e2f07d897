// The comparison of two file trees: what was added, removed, moved, edited, damaged, evicted to
// the cloud or brought back. Paths in the answer carry their tree's root name in front.
import { type FileNode, flatten, rootName } from "./tree";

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
function uniqueKeys(paths: string[], nodes: Map<string, FileNode>): Map<string, string | null> {
  const m = new Map<string, string | null>();
  for (const p of paths) {
    const k = moveKey(p, nodes.get(p)!);
    m.set(k, m.has(k) ? null : p);
  }
  return m;
}

export function compareTrees(oldTree: FileNode | null | undefined, newTree: FileNode | null | undefined): TreeDiff {
  const a = flatten(oldTree);
  const b = flatten(newTree);
  const oldRoot = rootName(oldTree);
  const newRoot = rootName(newTree);
  const inOld = (p: string) => (oldRoot === "" ? p : oldRoot + "/" + p);
  const inNew = (p: string) => (newRoot === "" ? p : newRoot + "/" + p);
  const d: TreeDiff = {
    added: [], removed: [], sizeChanged: [], contentChanged: [], corruption: [], truncated: [],
    touched: [], evicted: [], restored: [], moved: [], rootRenamed: null,
  };
  const addedCand: string[] = [];
  for (const [p, n] of b) {
    const o = a.get(p);
    if (!o) {
      addedCand.push(p);
      continue;
    }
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
  }
  const removedCand: string[] = [];
  for (const p of a.keys()) if (!b.has(p)) removedCand.push(p);

  const movedFrom = new Set<string>();
  const movedTo = new Set<string>();
  if (removedCand.length > 0 && addedCand.length > 0) {
    const gone = uniqueKeys(removedCand, a);
    const came = uniqueKeys(addedCand, b);
    for (const [k, from] of gone) {
      const to = came.get(k);
      if (!from || !to) continue;
      movedFrom.add(from);
      movedTo.add(to);
      const o = a.get(from)!;
      const n = b.get(to)!;
      if (hasSum(o) && hasSum(n) && !sameSum(o.checksum!, n.checksum!)) {
        d.contentChanged.push(inNew(to));
        d.corruption.push(inNew(to));
      } else {
        d.moved.push({ from: inOld(from), to: inNew(to) });
      }
    }
  }
  for (const p of addedCand) if (!movedTo.has(p)) d.added.push(inNew(p));
  for (const p of removedCand) if (!movedFrom.has(p)) d.removed.push(inOld(p));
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
