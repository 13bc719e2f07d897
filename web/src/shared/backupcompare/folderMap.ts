// The folder map (which source folder is where on the copy) and the folder roll-up rows.
import { localeCompare, normalisePath } from "./names";
import { ALL_BITS, type FolderPair, type FolderRow, MAP_MIN_FILES, PAIR_CAP, ROW_CAP } from "./compareResult";

/** The folders a file and its moved copy pair, and their key among the pairs. */
export interface PairKey {
  k: string;
  from: string;
  to: string;
}

/** The pair of a file and its moved copy: their paths less the trailing names they share (none when they share all). */
export function pairKey(srcPath: string, backupPath: string): PairKey | null {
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

export function countPair(pairs: Map<string, FolderPair>, p: PairKey): void {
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

export function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function depth(path: string): number {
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

export function mergeRow(into: FolderRow, row: FolderRow): void {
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
