// The runs of a source folder's files that the same-path match takes at once, from the walked
// nodes (`heldRun`) or from the pairs the walk of both trees made (`pairedRun`).
import { sameChecksum } from "./names";
import {
  isPlainAt,
  PAIR_COPY_PLACEHOLDER,
  PAIR_PLACEHOLDER,
  PAIR_SAME_SUM,
  PAIR_SUMS,
  walkNode,
  type TreeWalk,
  type WalkPairs,
} from "./walk";
import { ALL_BITS } from "./compareResult";
import { B_AT_PATH, B_PAIRED, B_READ, type CopyFolder, type CopyTables, type ScopedSide } from "./copySide";
import { type Tally, addCounts, rowFor } from "./tally";

/**
 * The run of source files from `o` on, in folder `fo`, that are decided here: those whose copies
 * sit at the copy folder's cursor under the same name and are held at once (no placeholder, and
 * the same checksum of the same algorithm once the first match by checksum has been counted, or
 * no checksum on one side and the same size), and those with plain names that the folder does
 * not hold, which wait for the moved-copy search. The place of the first file that needs more is
 * answered (`o` when none was taken). This is most files of trees stored in name order; the loop
 * is kept small and apart from the general one, so that it is compiled soon after it starts.
 * (The copy folder is one whose names all are plain and rise, and no path is listed as ignored:
 * an equal name is then the file's own key and counts, and a plain name asked after every name
 * before it, and below the name at the cursor, is not in the folder.)
 */
export function heldRun(
  s: ScopedSide,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
  d: CopyFolder,
  fo: number,
  o: number,
  sumsSeen: boolean,
): number {
  const walk = s.walk;
  const { sizes, folderOf } = walk;
  // The nodes of the folder's files, and those of the copy folder when it is one folder of the
  // copy's walk (else each is found by its place).
  const sList = walk.list;
  const sKids = walk.kids[fo];
  const sBase = walk.base[fo];
  const bList = backup.list;
  const ws = d.ws;
  const to = d.to;
  const bf = ws === null && bList === null && d.from < to ? backup.folderOf[d.from] : -1;
  const bKids = bf >= 0 ? backup.kids[bf] : null;
  const bBase = bf >= 0 ? backup.base[bf] : 0;
  const bSizes = backup.sizes;
  const bFlags = t.flags;
  const { at: atOf, deferred, deferredNodes } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks ?? null;
  const total = folderOf.length;
  let c = d.cursor;
  let last = d.last;
  let taken = 0;
  let waiting = 0;
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  for (; o < total && folderOf[o] === fo; o++) {
    const f = sList !== null ? sList[o] : sKids[o - sBase];
    const name = f.name;
    let w = c < to ? (ws ? ws[c] : c) : -1;
    let b = w < 0 ? null : bKids !== null ? bKids[w - bBase] : walkNode(backup, w);
    if (b === null || b.name !== name) {
      // Not at the cursor: further on, or not in the folder.
      if ((last !== null && !(last < name)) || !isPlainAt(walk, o)) break;
      while (b !== null && b.name < name) {
        c++;
        w = c < to ? (ws ? ws[c] : c) : -1;
        b = w < 0 ? null : bKids !== null ? bKids[w - bBase] : walkNode(backup, w);
      }
      if (b === null || b.name !== name) {
        last = name;
        atOf[o] = -1;
        waiting++;
        bytes += sizes[o];
        if (f.dataless === true) placeholders++;
        deferred.push(o);
        deferredNodes.push(f);
        continue;
      }
    }
    if (b.dataless === true) break;
    const size = sizes[o];
    const bs = bSizes[w];
    const fs = f.checksum;
    const bsum = b.checksum;
    if (fs && bsum) {
      if (!sumsSeen || f.algo !== b.algo || !sameChecksum(fs, bsum)) break;
      bySum++;
    } else if (size === bs) byName++;
    else break;
    c++;
    last = name;
    taken++;
    bytes += size;
    if (f.dataless === true) placeholders++;
    hold &= takeAtPath(tl, bFlags, o, w, size, bs, cAt, cMasks);
  }
  d.cursor = c;
  d.last = last;
  countRun(tl, s, fo, taken, waiting, bytes, placeholders, bySum, byName, hold);
  return o;
}

/**
 * Source file o (of size `size`) held by the copy's file at its path (w, of size `bs`): noted,
 * with the link's bit set in its mask; its mask after this link answered.
 */
export function takeAtPath(
  tl: Tally,
  bFlags: Uint8Array,
  o: number,
  w: number,
  size: number,
  bs: number,
  cAt: Int32Array | null,
  cMasks: Uint32Array | null,
): number {
  tl.at[o] = w;
  const had = bFlags[w];
  if ((had & B_AT_PATH) !== 0) tl.atTwice.push(w);
  bFlags[w] = had | (size === bs ? B_READ | B_PAIRED | B_AT_PATH : B_READ | B_AT_PATH);
  tl.held[o] = 1;
  const bit = tl.bit;
  if (cMasks) {
    const i = cAt ? cAt[o] : o;
    if (i >= 0) return (cMasks[i] = cMasks[i] | bit);
  }
  return bit;
}

/** Counts a run of a folder's files: `taken` held at their paths, `waiting` left for the moved-copy search. */
export function countRun(
  tl: Tally,
  s: ScopedSide,
  fo: number,
  taken: number,
  waiting: number,
  bytes: number,
  placeholders: number,
  bySum: number,
  byName: number,
  hold: number,
): void {
  if (taken + waiting === 0) return;
  const rows = tl.rows;
  const row = rowFor(rows, fo, s.heads[fo]!.prefix);
  rows.files[row] += taken + waiting;
  rows.bytes[row] += bytes;
  rows.hold[row] &= hold;
  addCounts(tl.n, taken + waiting, bytes, taken, placeholders, bySum, byName);
}

/**
 * `heldRun` for a folder the walk of the two trees paired with the copy folder (see `WalkPairs`):
 * the same files taken, counted and left for the moved-copy search, and the copy folder's cursor
 * left where `heldRun` leaves it, from the pairs and the tables rather than the nodes.
 */
export function pairedRun(
  s: ScopedSide,
  backup: TreeWalk,
  t: CopyTables,
  tl: Tally,
  d: CopyFolder,
  fo: number,
  o: number,
  sumsSeen: boolean,
  pairs: WalkPairs,
): number {
  const walk = s.walk;
  const { sizes, folderOf } = walk;
  const sKids = walk.kids[fo];
  const sBase = walk.base[fo];
  const { at: pAt, bits: pBits } = pairs;
  const { held, bit, at: atOf, deferred, deferredNodes } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks ?? null;
  const total = folderOf.length;
  const acc = new Float64Array(6);
  const tables: HeldTables = {
    total,
    folderOf,
    sizes,
    pAt,
    pBits,
    bSizes: backup.sizes,
    bFlags: t.flags,
    atOf,
    held,
    cAt,
    cMasks,
    bit,
    sumsSeen,
    acc,
  };
  let c = d.cursor;
  // The last file taken or left here, whose name is the folder's last one asked (-1: none yet).
  let lastAt = -1;
  let taken = 0;
  let waiting = 0;
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  while (o < total && folderOf[o] === fo) {
    const p = pAt[o];
    if (p !== c) {
      // Not at the cursor: the name has to be above the last one asked (the folder's names rise,
      // so only a name asked before this run needs a look) and plain.
      if (lastAt < 0 && d.last !== null && !(d.last < sKids[o - sBase].name)) break;
      if (!isPlainAt(walk, o)) break;
      if (p < 0) {
        // Not in the folder: the cursor moves on to the first later name.
        const next = -2 - p;
        if (next > c) c = next;
        lastAt = o;
        atOf[o] = -1;
        waiting++;
        bytes += sizes[o];
        if ((pBits[o] & PAIR_PLACEHOLDER) !== 0) placeholders++;
        deferred.push(o);
        deferredNodes.push(sKids[o - sBase]);
        o++;
        continue;
      }
      c = p;
    }
    // At the cursor: the files held there at once (none: the general pass decides this one).
    const end = pairedHeld(tables, o, fo);
    if (end === o) break;
    taken += acc[0];
    bytes += acc[1];
    placeholders += acc[2];
    bySum += acc[3];
    byName += acc[4];
    hold &= acc[5];
    c = pAt[end - 1] + 1;
    lastAt = end - 1;
    o = end;
  }
  d.cursor = c;
  if (lastAt >= 0) d.last = sKids[lastAt - sBase].name;
  countRun(tl, s, fo, taken, waiting, bytes, placeholders, bySum, byName, hold);
  return o;
}

/**
 * The files from o on, in folder fo, that `pairedRun` takes at once: each at the copy folder's
 * cursor (the copy file paired with it follows the one paired with the file before; the first
 * is at the cursor), held there, and the first file at that copy's path. Answers where it stopped, with the figures of
 * the files taken in `acc` (files, bytes, placeholders, by checksum, by name, and the AND of
 * their masks). (No call is made in the loop, so that its compiled form keeps the tables it reads
 * at hand from one file to the next.)
 */
export interface HeldTables {
  /** The source side's file count, folder of each file and sizes. */
  total: number;
  folderOf: Int32Array;
  sizes: Float64Array;
  /** The pairs: each source file's copy file and the facts of the pair. */
  pAt: Int32Array;
  pBits: Uint8Array;
  /** The copy's sizes and flags. */
  bSizes: Float64Array;
  bFlags: Uint8Array;
  /** The tally's copy of each source file, its held marks and the coverage masks. */
  atOf: Int32Array;
  held: Uint8Array;
  cAt: Int32Array | null;
  cMasks: Uint32Array | null;
  bit: number;
  sumsSeen: boolean;
  /** Where the figures of the files taken go (see `pairedHeld`). */
  acc: Float64Array;
}

export function pairedHeld(tables: HeldTables, o: number, fo: number): number {
  const { total, folderOf, pAt, pBits, sizes, bSizes, bFlags, atOf, held, cAt, cMasks, bit, sumsSeen, acc } = tables;
  const from = o;
  let c = pAt[o];
  let bytes = 0;
  let placeholders = 0;
  let bySum = 0;
  let byName = 0;
  let hold = ALL_BITS;
  for (; o < total && folderOf[o] === fo; o++, c++) {
    const p = pAt[o];
    const fact = pBits[o];
    if (p !== c || (fact & PAIR_COPY_PLACEHOLDER) !== 0) break;
    const had = bFlags[p];
    if ((had & B_AT_PATH) !== 0) break;
    const size = sizes[o];
    const bs = bSizes[p];
    if ((fact & PAIR_SUMS) !== 0) {
      if (!sumsSeen || (fact & PAIR_SAME_SUM) === 0) break;
      bySum++;
    } else if (size === bs) byName++;
    else break;
    atOf[o] = p;
    bFlags[p] = had | (size === bs ? B_READ | B_PAIRED | B_AT_PATH : B_READ | B_AT_PATH);
    bytes += size;
    if ((fact & PAIR_PLACEHOLDER) !== 0) placeholders++;
    held[o] = 1;
    let mask = bit;
    if (cMasks !== null) {
      const i = cAt !== null ? cAt[o] : o;
      if (i >= 0) mask = cMasks[i] = cMasks[i] | bit;
    }
    hold &= mask;
  }
  acc[0] = o - from;
  acc[1] = bytes;
  acc[2] = placeholders;
  acc[3] = bySum;
  acc[4] = byName;
  acc[5] = hold;
  return o;
}
