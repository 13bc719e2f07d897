// What the comparison counts as it goes: the figures, the paths of each kind up to the cap, and
// the folder rows the roll-up is made from.
import { type FileNode } from "../verify/tree";
import { ALL_BITS, type Coverage, type FolderRow, type LeftoverSide, PATH_CAP } from "./compareResult";
import { type ScopedSide, relOf } from "./copySide";

/** Up to 500 paths of a kind, with the places in the source tree they were met at, and how many there were. */
export interface PathList {
  at: number[];
  paths: string[];
  count: number;
}

export function pathList(): PathList {
  return { at: [], paths: [], count: 0 };
}

export function note(l: PathList, s: ScopedSide, o: number): void {
  if (l.paths.length < PATH_CAP) {
    l.at.push(o);
    l.paths.push(relOf(s, o));
  }
  l.count++;
}

/** The first 500 paths of two lists together, in the source tree's order. */
export function inOrder(a: PathList, b: PathList): string[] {
  if (b.paths.length === 0) return a.paths;
  const out: string[] = [];
  let i = 0;
  let j = 0;
  while (out.length < PATH_CAP && (i < a.at.length || j < b.at.length)) {
    if (j >= b.at.length || (i < a.at.length && a.at[i] < b.at[j])) out.push(a.paths[i++]);
    else out.push(b.paths[j++]);
  }
  return out;
}

// The comparison's counts, by their places in `Tally.n`.
export const N_TOTAL = 0;
export const N_BYTES = 1;
export const N_MATCHED = 2;
export const N_MISSING = 3;
export const N_BYTES_MISSING = 4;
export const N_DIFFER = 5;
export const N_IGNORED = 6;
export const N_DATALESS_BACKUP = 7;
export const N_DATALESS_SOURCE = 8;
export const N_ELSEWHERE = 9;
export const N_BYTES_ELSEWHERE = 10;
export const N_BY_SUM = 11;
export const N_BY_NAME = 12;

/**
 * The roll-up rows as they are counted: per row (numbered as first met) its path and figures,
 * and per source folder its row (-1 while none). The figures sit in tables, not in row objects:
 * the loops over every file then only write numbers into tables (a byte sum written into a fresh
 * object's field first set to 0 changes that object's layout, and the compiled loop writing it
 * is thrown away).
 */
export interface RowTables {
  of: Int32Array;
  ids: Map<string, number>;
  paths: string[];
  files: Float64Array;
  bytes: Float64Array;
  missing: Float64Array;
  missingBytes: Float64Array;
  hold: Uint32Array;
}

export function rowTables(folders: number): RowTables {
  return {
    of: new Int32Array(folders).fill(-1),
    ids: new Map(),
    paths: [],
    files: new Float64Array(folders),
    bytes: new Float64Array(folders),
    missing: new Float64Array(folders),
    missingBytes: new Float64Array(folders),
    hold: new Uint32Array(folders).fill(ALL_BITS),
  };
}

/** Source folder fo's row under its scope prefix, made the first time. */
export function rowFor(rt: RowTables, fo: number, prefix: string): number {
  let row = rt.of[fo];
  if (row < 0) {
    const parent = prefix === "" ? "" : prefix.slice(0, -1);
    let id = rt.ids.get(parent);
    if (id === undefined) {
      rt.ids.set(parent, (id = rt.paths.length));
      rt.paths.push(parent);
    }
    rt.of[fo] = row = id;
  }
  return row;
}

/** Adds one pass's counts of the files it counted at their paths. */
export function addCounts(
  n: Float64Array,
  files: number,
  bytes: number,
  matched: number,
  placeholders: number,
  bySum: number,
  byName: number,
): void {
  n[N_TOTAL] += files;
  n[N_BYTES] += bytes;
  n[N_MATCHED] += matched;
  n[N_DATALESS_SOURCE] += placeholders;
  n[N_BY_SUM] += bySum;
  n[N_BY_NAME] += byName;
}

export function rowsOf(rt: RowTables): FolderRow[] {
  return rt.paths.map((path, i) => ({
    path,
    files: rt.files[i],
    bytes: rt.bytes[i],
    missing: rt.missing[i],
    missingBytes: rt.missingBytes[i],
    hold: rt.hold[i],
  }));
}

/** The comparison as the source's files are counted into it. */
export interface Tally {
  /** The counts (see the `N_` places). */
  n: Float64Array;
  sourceLeft: LeftoverSide;
  held: Uint8Array;
  bit: number;
  maskOf: ((ordinal: number, heldHere: boolean) => number) | undefined;
  cover: Coverage | undefined;
  /** Per source file (by its position in the tree): the copy's file at its path, -1 when none, -2 when the file does not count. */
  at: Int32Array;
  /** The source files held only by a moved copy if any, in tree order, and their nodes. */
  deferred: number[];
  deferredNodes: FileNode[];
  /** The copy's files at the path of more than one source file (once per source file after the first). */
  atTwice: number[];
  /** The roll-up rows (folders whose paths read alike share one). */
  rows: RowTables;
  /** The checksum algorithm of the first same-path match by checksum ("" while none). */
  sumAlgo: string;
  missing: PathList;
  differ: PathList;
  /** The files that differ by size once no moved copy held them. */
  differLate: PathList;
  dataless: PathList;
}
