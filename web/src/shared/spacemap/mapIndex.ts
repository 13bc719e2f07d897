// The space map's index of a stored tree: per folder (keyed by its path, the root's own name
// first) the subtree's bytes and file count, its direct files largest first, its child folders,
// the largest files of its subtree (the sample) and bytes and count per file type, folded
// summaries included. Built once per tree object and sample limit.
import type { OutNode } from "../localscan";
import { CATEGORIES, type Category, categoryOf, categoryOfExt } from "./types";

export interface MapFile {
  path: string;
  name: string;
  folder: string;
  size: number;
  category: Category;
}

export type CategoryTotals = Record<Category, { bytes: number; count: number }>;

export interface MapFolder {
  path: string;
  name: string;
  bytes: number;
  count: number;
  files: MapFile[];
  children: string[];
  sample: MapFile[];
  byCategory: CategoryTotals;
  folded: { count: number; bytes: number } | null;
  unreadable: boolean;
}

export interface MapIndex {
  root: string;
  folders: Map<string, MapFolder>;
  bytes: number;
  count: number;
  limit: number;
}

export const SAMPLE_LIMIT = 3000;

export function emptyTotals(): CategoryTotals {
  const t = {} as CategoryTotals;
  for (const c of CATEGORIES) t[c] = { bytes: 0, count: 0 };
  return t;
}

const bySizeDesc = (a: MapFile, b: MapFile) => b.size - a.size;

/**
 * The `max` largest files of a list, largest first (stable among equal sizes): the cut-off size
 * comes from a numeric sort of the sizes, so only the kept files are sorted as objects.
 */
export function keepLargest(list: MapFile[], max: number): MapFile[] {
  if (list.length > max * 2) {
    const sizes = new Float64Array(list.length);
    for (let i = 0; i < list.length; i++) sizes[i] = list[i].size;
    sizes.sort();
    const cut = sizes[list.length - max];
    let above = 0;
    for (let i = list.length - 1; i >= 0 && sizes[i] > cut; i--) above++;
    let room = max - above;
    const kept: MapFile[] = [];
    for (const f of list) {
      if (f.size > cut) kept.push(f);
      else if (f.size === cut && room > 0) {
        kept.push(f);
        room--;
      }
    }
    list = kept;
  }
  list.sort(bySizeDesc);
  if (list.length > max) list.length = max;
  return list;
}

export function joinPath(parent: string, name: string): string {
  return parent === "" ? name : parent + "/" + name;
}

function sizeOf(n: OutNode): number {
  return typeof n.size === "number" && Number.isFinite(n.size) && n.size > 0 ? n.size : 0;
}

function build(tree: OutNode, limit: number): MapIndex {
  const folders = new Map<string, MapFolder>();
  const visit = (node: OutNode, path: string): MapFolder => {
    const f: MapFolder = {
      path,
      name: node.name,
      bytes: 0,
      count: 0,
      files: [],
      children: [],
      sample: [],
      byCategory: emptyTotals(),
      folded: null,
      unreadable: node.unreadable === true,
    };
    folders.set(path, f);
    let pool: MapFile[] = [];
    for (const child of node.children ?? []) {
      const childPath = joinPath(path, child.name);
      if (child.kind === "directory") {
        const sub = visit(child, childPath);
        f.children.push(childPath);
        f.bytes += sub.bytes;
        f.count += sub.count;
        for (const c of CATEGORIES) {
          f.byCategory[c].bytes += sub.byCategory[c].bytes;
          f.byCategory[c].count += sub.byCategory[c].count;
        }
        for (const f of sub.sample) pool.push(f);
        if (pool.length >= limit * 8) pool = keepLargest(pool, limit);
      } else {
        const file: MapFile = { path: childPath, name: child.name, folder: path, size: sizeOf(child), category: categoryOf(child.name) };
        f.files.push(file);
        f.bytes += file.size;
        f.count += 1;
        f.byCategory[file.category].bytes += file.size;
        f.byCategory[file.category].count += 1;
      }
    }
    if (node.folded) {
      f.folded = { count: node.folded.count, bytes: node.folded.bytes };
      f.bytes += node.folded.bytes;
      f.count += node.folded.count;
      for (const [ext, [count, bytes]] of Object.entries(node.folded.byExt ?? {})) {
        const c = categoryOfExt(ext);
        f.byCategory[c].bytes += bytes;
        f.byCategory[c].count += count;
      }
    }
    f.files.sort(bySizeDesc);
    if (pool.length === 0) f.sample = f.files.length > limit ? f.files.slice(0, limit) : f.files;
    else {
      for (const file of f.files) pool.push(file);
      f.sample = keepLargest(pool, limit);
    }
    return f;
  };
  const root = visit(tree, tree.name);
  return { root: root.path, folders, bytes: root.bytes, count: root.count, limit };
}

const cache = new WeakMap<OutNode, Map<number, MapIndex>>();

/** The index of a tree, built on first use and kept while the tree object lives. */
export function mapIndex(tree: OutNode, limit = SAMPLE_LIMIT): MapIndex {
  let byLimit = cache.get(tree);
  if (!byLimit) cache.set(tree, (byLimit = new Map()));
  let idx = byLimit.get(limit);
  if (!idx) byLimit.set(limit, (idx = build(tree, limit)));
  return idx;
}

/** Files gathered between two yields of the resumable walks below. */
export const STEP_FILES = 16_384;

/**
 * The largest files of each type in a folder's subtree, at most `max` per type, from one walk:
 * a resumable step that yields every 16,384 files and after each type's cut.
 */
export function* largestByCategorySteps(index: MapIndex, folderPath: string, max: number): Generator<void, Map<Category, MapFile[]>> {
  const out = new Map<Category, MapFile[]>();
  const stack = [folderPath];
  let since = 0;
  while (stack.length > 0) {
    const f = index.folders.get(stack.pop()!);
    if (!f) continue;
    for (const file of f.files) {
      let list = out.get(file.category);
      if (!list) out.set(file.category, (list = []));
      list.push(file);
      // a pool is cut back to the largest as it grows (as the index's samples are): the same
      // files in the same order at the end, in short steps
      if (list.length >= max * 8) {
        out.set(file.category, keepLargest(list, max));
        since += max * 4;
      }
    }
    for (const c of f.children) stack.push(c);
    since += f.files.length + 1;
    if (since >= STEP_FILES) {
      since = 0;
      yield;
    }
  }
  for (const [c, list] of out) {
    out.set(c, keepLargest(list, max));
    yield;
  }
  return out;
}

/** The largest files of each type in a folder's subtree, at most `max` per type. */
export function largestByCategory(index: MapIndex, folderPath: string, max: number): Map<Category, MapFile[]> {
  return runSteps(largestByCategorySteps(index, folderPath, max));
}

/** Runs a resumable step to its end at once. */
export function runSteps<T>(steps: Generator<void, T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/** The parent folder path of a path inside the index (null for the root). */
export function parentPath(index: MapIndex, path: string): string | null {
  if (path === index.root) return null;
  const cut = path.lastIndexOf("/");
  return cut < 0 ? index.root : path.slice(0, cut);
}
