// Comparison of a drive with one of its copies: a same-path match (by checksum when both sides
// have one of the same algorithm, else by size), a name-and-size search for files that moved,
// the folder roll-up of what is covered, detected folder renames and the leftovers of
// interrupted copies. Pure: trees come in walked folder by folder, results go out as plain data.
import { type FileNode } from "../verify/tree";
import { algoKey, hasIgnoredComponent, isLeftoverName, nameUnderHead, normalisePath, sameChecksum, type ScopeHead } from "./names";
import { isPlainAt, walkCount, walkNode, type TreeWalk } from "./walk";
import {
  type CompareOutput,
  type ComparisonResult,
  type Coverage,
  type LinkScope,
  PATH_CAP,
  addLeftover,
  emptyLeftovers,
  linkBit,
} from "./compareResult";
import {
  B_AT_PATH,
  B_PAIRED,
  B_PLACEHOLDER,
  B_READ,
  type CopyFolder,
  type CopyTables,
  type ScopedSide,
  copyFolders,
  findInFolder,
  isListed,
  readCopy,
  scopedSide,
} from "./copySide";
import {
  N_BYTES,
  N_BYTES_ELSEWHERE,
  N_BYTES_MISSING,
  N_BY_NAME,
  N_BY_SUM,
  N_DATALESS_BACKUP,
  N_DATALESS_SOURCE,
  N_DIFFER,
  N_ELSEWHERE,
  N_IGNORED,
  N_MATCHED,
  N_MISSING,
  N_TOTAL,
  type Tally,
  addCounts,
  inOrder,
  note,
  pathList,
  rowFor,
  rowTables,
  rowsOf,
} from "./tally";
import { heldRun, pairedRun } from "./sourceRuns";
import { movedSearch, settleDeferred } from "./movedSearch";
import { keptPairs, rollUp } from "./folderMap";
export { EXTRAS_CAP, MAP_MIN_FILES, PAIR_CAP, PATH_CAP, ROW_CAP, flatTree, linkBit } from "./compareResult";
export type {
  CompareOutput,
  ComparisonResult,
  Coverage,
  FlatFile,
  FlatTree,
  FolderPair,
  FolderRow,
  LeftoverSide,
  LinkScope,
} from "./compareResult";
export { addPair, folderRowName, keptPairs, mapPath, rollUp } from "./folderMap";

/**
 * Each source file in scope looked up at its own path on the copy and counted: at once when its
 * copy there decides it, after the moved-copy search when it has no usable copy there.
 */
function readSource(
  s: ScopedSide,
  ignored: ReadonlySet<string>,
  dirs: Map<string, CopyFolder>,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
): void {
  const { walk, heads, ignoredDir } = s;
  const { n: counts, held, bit, maskOf, at: atOf, deferred, deferredNodes, rows } = tl;
  const { files: rowFiles, bytes: rowBytes, missing: rowMissing, missingBytes: rowMissingBytes, hold: rowHold } = rows;
  const sizes = s.walk.sizes;
  const bSizes = backup.sizes;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks;
  const sList = walk.list;
  const folderOf = walk.folderOf;
  const total = folderOf.length;
  const bFlags = t.flags;
  const anyListed = ignored.size > 0;
  const dirOf: (CopyFolder | null | undefined)[] = new Array(walk.folders.length);
  let fo = -1;
  let h: ScopeHead | null = null;
  let ignDir = false;
  let dir: CopyFolder | null = null;
  // The folder's children its files are read from (see `walkNode`).
  let sKids: FileNode[] = [];
  let sBase = 0;
  // Whether the folder's files may be taken by `heldRun`, and by `pairedRun` (the pairs of the
  // walk of the two, when they were made for these two walks).
  let quick = false;
  const pairs = backup.pairs !== null && backup.pairs.source === walk ? backup.pairs : null;
  let paired = false;
  let row = -1;
  let filesTotal = 0;
  let bytesTotal = 0;
  let matched = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  atOf.fill(-2);
  for (let o = 0; o < total; o++) {
    if (folderOf[o] !== fo) {
      fo = folderOf[o];
      h = heads[fo];
      ignDir = ignoredDir[fo] === 1;
      let d = dirOf[fo];
      if (d === undefined) dirOf[fo] = d = h && !ignDir ? (dirs.get(normalisePath(h.prefix)) ?? null) : null;
      dir = d;
      sKids = walk.kids[fo];
      sBase = walk.base[fo];
      row = -1;
      quick = d !== null && d.keys === null && d.rising && !anyListed && !maskOf;
      // (The copy folder paired with this one, met here first: no name was asked of it yet.)
      paired =
        quick &&
        pairs !== null &&
        d!.ws === null &&
        d!.from < d!.to &&
        pairs.folder[fo] === backup.folderOf[d!.from] &&
        d!.cursor === d!.from &&
        d!.last === null;
    }
    if (!h) continue;
    if (quick) {
      const sumsSeen = bySum > 0 || counts[N_BY_SUM] > 0;
      const next = paired ? pairedRun(s, backup, t, tl, dir!, fo, o, sumsSeen, pairs!) : heldRun(s, backup, t, tl, dir!, fo, o, sumsSeen);
      if (next > o) {
        row = rows.of[fo];
        o = next - 1;
        continue;
      }
    }
    const f = sList !== null ? sList[o] : sKids[o - sBase];
    const fname = f.name;
    let key: string;
    let ign: boolean;
    let name: string;
    // The name at the cursor of a copy folder whose names are all plain and rise: one equal to
    // it is found there (see `findInFolder`).
    let at = -1;
    if (dir !== null && dir.keys === null && dir.rising) {
      const c = dir.cursor;
      if (c < dir.to) {
        const w = dir.ws ? dir.ws[c] : c;
        if (walkNode(backup, w).name === fname) at = w;
      }
    }
    if (at >= 0) {
      key = name = fname;
      // (A folder that never counts has no copy folder.)
      ign = anyListed && isListed(ignored, h.prefix + key);
      if (!ign) {
        dir!.cursor++;
        dir!.last = key;
      }
    } else if (isPlainAt(walk, o)) {
      key = name = fname;
      ign = ignDir || (anyListed && isListed(ignored, h.prefix + key));
    } else {
      name = nameUnderHead(h, fname);
      if (h.emptyOutside && h.prefix === "" && name === "") continue;
      ign = ignDir || hasIgnoredComponent(name) || isLeftoverName(name) || isListed(ignored, h.prefix + name);
      key = ign ? name : normalisePath(name);
    }
    if (ign) {
      counts[N_IGNORED]++;
      if (isLeftoverName(name)) addLeftover(tl.sourceLeft, h.prefix + name, sizes[o]);
      held[o] = 1;
      continue;
    }
    if (at < 0 && dir) at = findInFolder(dir, key, backup);
    atOf[o] = at;
    const size = sizes[o];
    filesTotal++;
    bytesTotal += size;
    if (f.dataless === true) placeholders++;
    if (row < 0) row = rowFor(rows, fo, h.prefix);
    rowFiles[row]++;
    rowBytes[row] += size;
    // The moved-copy search runs for files with no copy at their path, and for those whose copy
    // there is neither a placeholder nor comparable by checksum and has another size.
    let isHeld = false;
    if (at < 0) {
      deferred.push(o);
      deferredNodes.push(f);
      continue;
    }
    const b = walkNode(backup, at);
    const bs = bSizes[at];
    let flags = bFlags[at];
    if ((flags & B_AT_PATH) !== 0) tl.atTwice.push(at);
    flags |= B_AT_PATH;
    if ((flags & B_READ) === 0) flags |= B_READ | (b.dataless === true ? B_PLACEHOLDER : 0);
    if (size === bs) flags |= B_PAIRED;
    bFlags[at] = flags;
    if ((flags & B_PLACEHOLDER) !== 0) {
      counts[N_DATALESS_BACKUP]++;
      note(tl.dataless, s, o);
    } else if (f.checksum && b.checksum && (f.algo === b.algo || algoKey(f.algo) === algoKey(b.algo))) {
      if (bySum++ === 0) tl.sumAlgo = (f.algo || "xxhash64").toLowerCase();
      if (sameChecksum(f.checksum, b.checksum)) isHeld = true;
      else {
        counts[N_DIFFER]++;
        note(tl.differ, s, o);
      }
    } else if (size === bs) {
      isHeld = true;
      byName++;
    } else {
      deferred.push(o);
      deferredNodes.push(f);
      continue;
    }
    let mask: number;
    if (isHeld) {
      matched++;
      held[o] = 1;
      mask = bit;
    } else {
      rowMissing[row]++;
      rowMissingBytes[row] += size;
      mask = 0;
    }
    if (cMasks) {
      const i = cAt ? cAt[o] : o;
      if (i >= 0) mask = isHeld ? (cMasks[i] = cMasks[i] | bit) : cMasks[i];
    } else if (maskOf) mask = maskOf(o, isHeld);
    rowHold[row] &= mask;
  }
  addCounts(counts, filesTotal, bytesTotal, matched, placeholders, bySum, byName);
}

// The passes over every file's entry below are small functions of their own that answer the
// few places the search then reads: such a function is compiled soon after it starts, where one
// long function with several such loops ran them mostly uncompiled.

/**
 * Compares the source with one copy, both walked folder by folder. `maskOf` gives a source
 * file's coverage mask after this link (used for the roll-up's `hold`), by the file's position in
 * the source tree's order, or is the caller's table of masks (see `Coverage`); without it the
 * mask is this link's bit when held.
 *
 * The copy's files are gathered per folder under their normalised folder path, and each source
 * folder finds its counterpart once; a source file is then looked up by its normalised name
 * among that folder's files, by a merge of the two name orders where both rise (or, where the two
 * walks were made together and paired the two folders, by the pairs: see `WalkPairs`). Plain
 * names (most of them) are taken as they are. A source file whose copy at its path decides it is
 * counted in that one pass; the few without a usable copy there wait for the moved-copy search.
 * Match keys (size and lower-case name) are built only for the few files they can decide (see
 * `movedSearch`).
 */
export function compareTrees(
  source: TreeWalk,
  backup: TreeWalk,
  link: LinkScope,
  bit = linkBit(0),
  maskOf?: ((ordinal: number, heldHere: boolean) => number) | Coverage,
): CompareOutput {
  const ignored = new Set((link.ignored_paths ?? []).map(normalisePath));
  const backupLeft = emptyLeftovers();
  const b = scopedSide(backup, link.backup_path);
  const t = readCopy(b, ignored, backupLeft);
  const dirs = copyFolders(b, t);
  const s = scopedSide(source, link.source_path);
  const n = walkCount(source);
  const tl: Tally = {
    n: new Float64Array(N_BY_NAME + 1),
    sourceLeft: emptyLeftovers(),
    held: new Uint8Array(n),
    bit,
    maskOf: typeof maskOf === "function" ? maskOf : undefined,
    cover: typeof maskOf === "object" ? maskOf : undefined,
    at: new Int32Array(n),
    deferred: [],
    deferredNodes: [],
    atTwice: [],
    rows: rowTables(source.folders.length),
    sumAlgo: "",
    missing: pathList(),
    differ: pathList(),
    differLate: pathList(),
    dataless: pathList(),
  };
  readSource(s, ignored, dirs, backup, t, tl);
  const search = movedSearch(s, tl, b, t);
  const pairs = settleDeferred(s, tl, search, b);
  const c = tl.n;
  const bySum = c[N_BY_SUM] > 0 && c[N_BY_NAME] === 0;
  const r: ComparisonResult = {
    method: bySum ? "checksum" : "name_size",
    algo: bySum ? tl.sumAlgo : null,
    filesTotal: c[N_TOTAL],
    filesMatched: c[N_MATCHED],
    filesMissing: c[N_MISSING],
    filesDiffer: c[N_DIFFER],
    filesIgnored: c[N_IGNORED],
    filesDatalessBackup: c[N_DATALESS_BACKUP],
    filesDatalessSource: c[N_DATALESS_SOURCE],
    bytesMissing: c[N_BYTES_MISSING],
    bytesTotal: c[N_BYTES],
    filesElsewhere: c[N_ELSEWHERE],
    bytesElsewhere: c[N_BYTES_ELSEWHERE],
    missingPaths: tl.missing.paths,
    differPaths: inOrder(tl.differ, tl.differLate),
    datalessPaths: tl.dataless.paths,
    pathsTruncated: tl.missing.count > PATH_CAP || tl.differ.count + tl.differLate.count > PATH_CAP || tl.dataless.count > PATH_CAP,
    folders: rollUp(rowsOf(tl.rows)),
    folderMap: keptPairs([...pairs.values()]),
    leftovers: { source: tl.sourceLeft, backup: backupLeft },
  };
  return { result: r, extras: search.extras, held: tl.held };
}
