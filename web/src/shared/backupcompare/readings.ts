// Copy readings: checksums the copy runner computed for a drive's files, kept in the tree cache
// under "copyreads-" + drive id, and how a live tree takes them and the stored scan's checksums.
import { algoKey, sameChecksum } from "./names";
import { walkCount, walkFind, walkFolderFiles, walkNode, type TreeWalk } from "./walk";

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

/** Carries the stored tree's checksums onto a live tree's files of equal size and modification time. */
export function carryStoredChecksums(live: TreeWalk, stored: TreeWalk): void {
  const there = live.folders.map((f) => stored.heads.get(f.head) ?? -1);
  for (let i = 0; i < walkCount(live); i++) {
    const f = walkNode(live, i);
    if (f.checksum) continue;
    const folder = there[live.folderOf[i]];
    const at = folder < 0 ? -1 : (walkFolderFiles(stored, folder).get(f.name) ?? -1);
    if (at < 0) continue;
    const s = walkNode(stored, at);
    if (s.checksum && (s.size ?? 0) === (f.size ?? 0) && sameMs(s.lastModified, f.lastModified)) {
      f.checksum = s.checksum;
      f.algo = s.algo || undefined;
    }
  }
}

/**
 * A live tree takes the drive's copy readings: a file of the same path, size and modification
 * time that is not a placeholder gains the reading's checksum when it has none; one that holds a
 * different checksum (or another algorithm) keeps its own and counts as a conflict.
 */
export function applyCopyReadings(
  live: TreeWalk,
  readings: Map<string, CopyReading>,
  used?: string[],
): { applied: number; conflicts: number } {
  let applied = 0;
  let conflicts = 0;
  for (const [p, r] of readings) {
    const at = walkFind(live, p);
    if (at < 0) continue;
    const f = walkNode(live, at);
    if (f.dataless === true || (f.size ?? 0) !== r.size || !sameMs(f.lastModified, r.mtime)) continue;
    if (!f.checksum) {
      f.checksum = r.checksum.toLowerCase();
      f.algo = "xxhash64";
      applied++;
      used?.push(p);
    } else if (algoKey(f.algo || undefined) !== "xxhash64" || !sameChecksum(f.checksum, r.checksum)) conflicts++;
    else used?.push(p);
  }
  return { applied, conflicts };
}

/** A "copyreads-" payload without the readings of those paths (null when none is left). */
export function dropReadingsText(text: string | null, paths: readonly string[]): string | null {
  if (!text) return null;
  let doc: { v?: unknown; files?: unknown };
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (doc?.v !== 2 || !Array.isArray(doc.files)) return null;
  const gone = new Set(paths);
  const files = doc.files.filter((row) => !(Array.isArray(row) && typeof row[0] === "string" && gone.has(row[0])));
  return files.length === 0 ? null : JSON.stringify({ v: 2, files });
}
