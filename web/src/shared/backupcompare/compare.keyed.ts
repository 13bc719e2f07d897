// The plain keyed comparison of a drive with one copy: a map lookup per file for its path and
// its match key. Kept for the tests, which hold compareTrees to the same answers on generated trees.
import {
  addPair,
  EXTRAS_CAP,
  keptPairs,
  linkBit,
  PATH_CAP,
  rollUp,
  type CompareOutput,
  type ComparisonResult,
  type FlatFile,
  type FlatTree,
  type FolderPair,
  type FolderRow,
  type LeftoverSide,
  type LinkScope,
} from "./compare";
import { algoKey, hasIgnoredComponent, isLeftoverName, matchKey, normalisePath, sameChecksum, scopeRelative } from "./names";

const ALL_BITS = 0xffffffff;

function emptyLeftovers(): LeftoverSide {
  return { files: 0, bytes: 0, paths: [], truncated: false };
}

function addLeftover(side: LeftoverSide, path: string, size: number): void {
  side.files++;
  side.bytes += size;
  if (side.paths.length < PATH_CAP) side.paths.push(path);
  else side.truncated = true;
}

type KeyedOutput = Omit<CompareOutput, "held"> & { held: Set<string> };

interface KeyEntry {
  count: number;
  firstPath: string;
  withSum: { checksum: string; algo: string }[];
}

/**
 * Compares the source with one copy. `maskOf` gives a source file's coverage mask after this
 * link (used for the roll-up's `hold`); without it the mask is this link's bit when held.
 */
export function keyedCompareTrees(
  source: FlatTree,
  backup: FlatTree,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: (flatPath: string, heldHere: boolean) => number,
): KeyedOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const isIgnored = (rel: string) => hasIgnoredComponent(rel) || isLeftoverName(rel) || ignored.has(normalisePath(rel));

  // 1. The backup's tables.
  const byPath = new Map<string, { file: FlatFile; rel: string }>();
  const keys = new Map<string, KeyEntry>();
  const backupLeft = emptyLeftovers();
  const backupRels: [string, FlatFile][] = [];
  for (const [p, f] of backup) {
    const rel = scopeRelative(p, link.backup_path);
    if (rel === null) continue;
    if (isLeftoverName(rel) && !hasIgnoredComponent(rel) && !ignored.has(normalisePath(rel))) {
      addLeftover(backupLeft, rel, f.size);
      continue;
    }
    if (isIgnored(rel)) continue;
    byPath.set(normalisePath(rel), { file: f, rel });
    backupRels.push([rel, f]);
    if (!f.dataless) {
      const k = matchKey(f.size, rel);
      let e = keys.get(k);
      if (!e) keys.set(k, (e = { count: 0, firstPath: rel, withSum: [] }));
      e.count++;
      if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
    }
  }

  // Source files in scope, in tree order.
  const src: { flat: string; rel: string; norm: string; file: FlatFile; ign: boolean; key: string }[] = [];
  for (const [p, f] of source) {
    const rel = scopeRelative(p, link.source_path);
    if (rel !== null) src.push({ flat: p, rel, norm: normalisePath(rel), file: f, ign: isIgnored(rel), key: matchKey(f.size, rel) });
  }

  // 2. A backup file at its own path cannot also serve as a moved copy.
  for (const s of src) {
    if (s.ign) continue;
    const b = byPath.get(s.norm);
    if (!b || b.file.dataless) continue;
    const e = keys.get(matchKey(b.file.size, b.rel));
    if (!e || e.count <= 0) continue;
    e.count--;
    if (b.file.checksum) {
      const a = algoKey(b.file.algo);
      const at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, b.file.checksum!));
      if (at >= 0) e.withSum.splice(at, 1);
    }
  }

  const r: ComparisonResult = {
    method: "name_size",
    algo: null,
    filesTotal: 0,
    filesMatched: 0,
    filesMissing: 0,
    filesDiffer: 0,
    filesIgnored: 0,
    filesDatalessBackup: 0,
    filesDatalessSource: 0,
    bytesMissing: 0,
    bytesTotal: 0,
    filesElsewhere: 0,
    bytesElsewhere: 0,
    missingPaths: [],
    differPaths: [],
    datalessPaths: [],
    pathsTruncated: false,
    folders: [],
    folderMap: [],
    leftovers: { source: emptyLeftovers(), backup: backupLeft },
  };
  const list = (l: string[], p: string) => {
    if (l.length < PATH_CAP) l.push(p);
    else r.pathsTruncated = true;
  };
  let bySum = 0;
  let byName = 0;
  let sumAlgo: string | null = null;
  const pairs = new Map<string, FolderPair>();
  const held = new Set<string>();
  const rows = new Map<string, FolderRow>();
  const srcKeys = new Map<string, number>();

  // 4. The search for a moved copy.
  const moved = (s: (typeof src)[number]): boolean => {
    const e = keys.get(s.key);
    if (!e || e.count <= 0) return false;
    const noSum = e.count - e.withSum.length;
    if (s.file.checksum) {
      const a = algoKey(s.file.algo);
      let at = e.withSum.findIndex((w) => w.algo === a && sameChecksum(w.checksum, s.file.checksum!));
      if (at < 0 && noSum <= 0) at = e.withSum.findIndex((w) => w.algo !== a);
      if (at < 0 && noSum <= 0) return false;
      if (at >= 0) e.withSum.splice(at, 1);
    } else if (noSum <= 0) {
      e.withSum.pop();
    }
    e.count--;
    r.filesElsewhere++;
    r.bytesElsewhere += s.file.size;
    addPair(pairs, s.rel, e.firstPath);
    return true;
  };

  // 3. Each source file.
  for (const s of src) {
    const f = s.file;
    let isHeld = false;
    if (s.ign) {
      r.filesIgnored++;
      if (isLeftoverName(s.rel)) addLeftover(r.leftovers.source, s.rel, f.size);
      held.add(s.flat);
      continue;
    }
    r.filesTotal++;
    r.bytesTotal += f.size;
    srcKeys.set(s.key, (srcKeys.get(s.key) ?? 0) + 1);
    if (f.dataless) r.filesDatalessSource++;
    const b = byPath.get(s.norm);
    if (!b) {
      if (moved(s)) {
        isHeld = true;
        byName++;
      } else {
        r.filesMissing++;
        r.bytesMissing += f.size;
        list(r.missingPaths, s.rel);
      }
    } else if (b.file.dataless) {
      r.filesDatalessBackup++;
      list(r.datalessPaths, s.rel);
    } else if (f.checksum && b.file.checksum && algoKey(f.algo) === algoKey(b.file.algo)) {
      bySum++;
      sumAlgo ??= (f.algo || "xxhash64").toLowerCase();
      if (sameChecksum(f.checksum, b.file.checksum)) isHeld = true;
      else {
        r.filesDiffer++;
        list(r.differPaths, s.rel);
      }
    } else if (f.size === b.file.size) {
      isHeld = true;
      byName++;
    } else if (moved(s)) {
      isHeld = true;
      byName++;
    } else {
      r.filesDiffer++;
      list(r.differPaths, s.rel);
    }
    if (isHeld) {
      r.filesMatched++;
      held.add(s.flat);
    }
    const mask = maskOf ? maskOf(s.flat, isHeld) : isHeld ? bit : 0;
    const parent = s.rel.includes("/") ? s.rel.slice(0, s.rel.lastIndexOf("/")) : "";
    let row = rows.get(parent);
    if (!row) rows.set(parent, (row = { path: parent, files: 0, bytes: 0, missing: 0, missingBytes: 0, hold: ALL_BITS }));
    row.files++;
    row.bytes += f.size;
    if (!isHeld) {
      row.missing++;
      row.missingBytes += f.size;
    }
    row.hold = (row.hold & mask) >>> 0;
  }

  if (bySum > 0 && byName === 0) {
    r.method = "checksum";
    r.algo = sumAlgo;
  }
  r.folders = rollUp([...rows.values()]);
  r.folderMap = keptPairs([...pairs.values()]);

  // 9. Extras on the copy.
  const extras: string[] = [];
  for (const [rel, f] of backupRels) {
    if (extras.length >= EXTRAS_CAP) break;
    const k = matchKey(f.size, rel);
    const left = srcKeys.get(k) ?? 0;
    if (left > 0) srcKeys.set(k, left - 1);
    else extras.push(rel);
  }
  return { result: r, extras, held };
}
