// What a comparison of a drive with one copy answers: the result, the caps on its lists, the
// coverage mask of each file (one bit per link) and the leftovers of interrupted copies.
import { forEachFile, type FileNode } from "../verify/tree";

export interface FlatFile {
  size: number;
  checksum?: string;
  algo?: string;
  lastModified?: number;
  dataless: boolean;
}

/** Path inside the tree, starting with the tree's root name → the file. */
export type FlatTree = Map<string, FlatFile>;

export function flatTree(root: FileNode | null | undefined): FlatTree {
  const out: FlatTree = new Map();
  if (!root) return out;
  const prefix = root.kind === "directory" ? root.name + "/" : "";
  forEachFile(root, (p, n) =>
    out.set(prefix + p, {
      size: n.size ?? 0,
      checksum: n.checksum || undefined,
      algo: n.algo || undefined,
      lastModified: n.lastModified,
      dataless: n.dataless === true,
    }),
  );
  return out;
}

export const PATH_CAP = 500;
export const EXTRAS_CAP = 5000;
export const ROW_CAP = 200;
export const PAIR_CAP = 50_000;
export const MAP_MIN_FILES = 20;

export interface FolderRow {
  path: string;
  files: number;
  bytes: number;
  missing: number;
  missingBytes: number;
  hold: number;
  other?: boolean;
}

export interface FolderPair {
  from: string;
  to: string;
  files: number;
}

export interface LeftoverSide {
  files: number;
  bytes: number;
  paths: string[];
  truncated: boolean;
}

export interface ComparisonResult {
  method: "checksum" | "name_size";
  algo: string | null;
  filesTotal: number;
  filesMatched: number;
  filesMissing: number;
  filesDiffer: number;
  filesIgnored: number;
  filesDatalessBackup: number;
  filesDatalessSource: number;
  bytesMissing: number;
  bytesTotal: number;
  filesElsewhere: number;
  bytesElsewhere: number;
  missingPaths: string[];
  differPaths: string[];
  datalessPaths: string[];
  pathsTruncated: boolean;
  folders: FolderRow[];
  folderMap: FolderPair[];
  leftovers: { source: LeftoverSide; backup: LeftoverSide };
}

export interface LinkScope {
  source_path?: string | null;
  backup_path?: string | null;
  ignored_paths?: readonly string[] | null;
}

export interface CompareOutput {
  result: ComparisonResult;
  /** Files on the copy that are not on the source (scope-relative backup paths), at most 5000. */
  extras: string[];
  /** Per source file, by its position in the source tree's order: 1 when this link holds it (matched or ignored). */
  held: Uint8Array;
}

export const ALL_BITS = 0xffffffff;

/**
 * Coverage masks kept by the caller: `masks[at[o]]` is source file o's mask (no mask when
 * `at[o]` is negative; with no `at`, `masks[o]`). The comparison sets this link's bit on each file it holds and reads the
 * mask after it for the roll-up, as a `maskOf` function would answer.
 */
export interface Coverage {
  at: Int32Array | null;
  masks: Uint32Array;
}

/** Link i's bit in a coverage mask: 2^min(i, 31), as an unsigned 32-bit value. */
export function linkBit(i: number): number {
  return (1 << Math.min(i, 31)) >>> 0;
}

export function emptyLeftovers(): LeftoverSide {
  return { files: 0, bytes: 0, paths: [], truncated: false };
}

export function addLeftover(side: LeftoverSide, path: string, size: number): void {
  side.files++;
  side.bytes += size;
  if (side.paths.length < PATH_CAP) side.paths.push(path);
  else side.truncated = true;
}
