// Copy readings: checksums the copy runner computed for a drive's files, kept in the tree cache
// under "copyreads-" + drive id, and how a live tree takes them and the stored scan's checksums.
import type { FlatTree } from "./compare";
import { algoKey, sameChecksum } from "./names";

export const READINGS_MAX_AGE_MS = 720 * 3600 * 1000;

export interface CopyReading {
  size: number;
  checksum: string;
  at: number;
  mtime: number;
}

export function readingsKey(driveId: string): string {
  return `copyreads-${driveId}`;
}

const HEX16 = /^[0-9a-fA-F]{16}$/;

/** The readings of a payload, dropping entries older than 720 hours, without a 16-digit hex checksum or a valid mtime. */
export function parseCopyReadings(text: string | null, now: number): Map<string, CopyReading> {
  const out = new Map<string, CopyReading>();
  if (!text) return out;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return out;
  }
  const files = (doc as { v?: unknown; files?: unknown })?.files;
  if ((doc as { v?: unknown })?.v !== 2 || !Array.isArray(files)) return out;
  for (const row of files) {
    if (!Array.isArray(row) || row.length < 5) continue;
    const [path, size, checksum, at, mtime] = row as unknown[];
    if (typeof path !== "string" || typeof size !== "number" || typeof checksum !== "string") continue;
    if (!HEX16.test(checksum)) continue;
    if (typeof at !== "number" || !Number.isFinite(at) || now - at > READINGS_MAX_AGE_MS) continue;
    if (typeof mtime !== "number" || !Number.isFinite(mtime) || mtime <= 0) continue;
    out.set(path, { size, checksum, at, mtime });
  }
  return out;
}

function sameMs(a: number | undefined, b: number | undefined): boolean {
  return a !== undefined && b !== undefined && Math.floor(a) === Math.floor(b);
}

/** Carries the stored tree's checksums onto a live tree for files of equal size and modification time. */
export function carryStoredChecksums(live: FlatTree, stored: FlatTree): void {
  for (const [p, f] of live) {
    if (f.checksum) continue;
    const s = stored.get(p);
    if (s?.checksum && s.size === f.size && sameMs(s.lastModified, f.lastModified)) {
      f.checksum = s.checksum;
      f.algo = s.algo;
    }
  }
}

/**
 * A live tree takes the drive's copy readings: a file of the same path, size and modification
 * time that is not a placeholder gains the reading's checksum when it has none; one that holds a
 * different checksum (or another algorithm) keeps its own and counts as a conflict.
 */
export function applyCopyReadings(live: FlatTree, readings: Map<string, CopyReading>): { applied: number; conflicts: number } {
  let applied = 0;
  let conflicts = 0;
  for (const [p, r] of readings) {
    const f = live.get(p);
    if (!f || f.dataless || f.size !== r.size || !sameMs(f.lastModified, r.mtime)) continue;
    if (!f.checksum) {
      f.checksum = r.checksum.toLowerCase();
      f.algo = "xxhash64";
      applied++;
    } else if (algoKey(f.algo) !== "xxhash64" || !sameChecksum(f.checksum, r.checksum)) conflicts++;
  }
  return { applied, conflicts };
}
