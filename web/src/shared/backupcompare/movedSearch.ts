// The moved-copy search: the source files without a usable copy at their own path, looked up
// by size and lower-case name among the copy files not taken, which also finds folder renames.
import { type FileNode } from "../verify/tree";
import { algoKey, sameChecksum } from "./names";
import { walkNode } from "./walk";
import { EXTRAS_CAP, type FolderPair } from "./compareResult";
import { type KeyEntry, type KeyIds, keyId, keyIds } from "./moveKeys";
import {
  B_AT_PATH,
  B_KEYED,
  B_LOOK,
  B_PAIRED,
  B_PLACEHOLDER,
  B_READ,
  B_USE,
  type CopyTables,
  type ScopedSide,
  type SizeSet,
  addSize,
  hasSize,
  keyName,
  nameOf,
  relOf,
  sizeSet,
} from "./copySide";
import { N_BYTES_ELSEWHERE, N_BYTES_MISSING, N_BY_NAME, N_DIFFER, N_ELSEWHERE, N_MATCHED, N_MISSING, type Tally, note } from "./tally";
import { type PairKey, countPair, pairKey } from "./folderMap";

/** The places w (rising) where `flags[w] & mask` is `want`. */
export function flagged(flags: Uint8Array, mask: number, want: number): number[] {
  const out: number[] = [];
  for (let w = 0; w < flags.length; w++) if ((flags[w] & mask) === want) out.push(w);
  return out;
}

/** The source files (rising) that count and whose size's bit is set in `low` (see `SizeSet`). */
export function sizeHits(sizes: Float64Array, atOf: Int32Array, low: Int32Array): number[] {
  const out: number[] = [];
  for (let o = 0; o < atOf.length; o++) {
    const size = sizes[o];
    if ((low[(size & 0xfffff) >>> 5] & (1 << (size & 31))) !== 0 && atOf[o] !== -2) out.push(o);
  }
  return out;
}

/** The moved-copy search: the copy's files by match key, for the keys it is asked about. */
export interface MovedSearch {
  /** Per source file asked about (in the order of `deferred`), its key; -1 when no open key can answer it. */
  deferredKey: Int32Array;
  /** By key (those asked about only). */
  keys: (KeyEntry | undefined)[];
  /** The copy's files beyond the source's count of their match key, in the copy's order, at most 5000. */
  extras: string[];
}

/**
 * The key table of the moved-copy search in the copy's order, less the copy's files at their
 * source files' paths (once per such source file), which cannot also serve as moved copies; and
 * the copy's extras. Keys are made only for the files they can decide: the source files asked about, the
 * copy's files no source file at their path pairs with ("open"), and the files whose sizes are
 * among the open ones'. A copy's file paired by path and size shares its source file's size and
 * key, so the source's sizes tell which paired copy files have to be read. The others change
 * nothing: a paired file's key counts once for it and is taken back once for its source file,
 * and with no open file of that key the search can never answer from it (nor name its folder).
 */
export function movedSearch(s: ScopedSide, tl: Tally, b: ScopedSide, t: CopyTables): MovedSearch {
  const flags = t.flags;
  const ids = keyIds();
  const deferred = tl.deferred;
  const deferredKey = new Int32Array(deferred.length).fill(-1);
  // The copy's open files, in its order: their places, nodes and keys, with their placeholder
  // flags (when no source file reached them) and sizes noted.
  const openSizes = sizeSet();
  const open: OpenFiles = { at: [], nodes: [], keys: [] };
  keyOpen(b, flags, ids, openSizes, open);
  const openKey = open.keys;
  // No key is numbered after these.
  const isOpen = new Uint8Array(ids.names.length);
  for (let i = 0; i < openKey.length; i++) isOpen[openKey[i]] = 1;
  // The table of entries is laid out for every key at once: one filled far past its end would
  // fall back to a slow table of its own.
  const found: MovedSearch = { deferredKey, keys: new Array<KeyEntry | undefined>(ids.names.length).fill(undefined), extras: [] };
  if (openKey.length === 0) return found;
  // The keys the source files asked about. Only an open key can answer one: a paired copy's
  // key is taken back for its source file at least as often as it counts.
  const isQueried = new Uint8Array(ids.names.length);
  const asked = askDeferred(s, deferred, tl.deferredNodes, openSizes, ids, deferredKey, isQueried);
  // The source's count of each open key, and the paired copy files either side may have to read.
  const left = new Int32Array(ids.names.length);
  const pairedLooks = countOpenKeys(s, tl.at, deferred, deferredKey, openSizes, ids, isOpen, left, flags);
  const bKey = keyLooks(
    b,
    flags,
    ids,
    open,
    pairedLooks.sort((x, y) => x - y),
    asked ? isQueried : null,
    isOpen,
    left,
    found,
  );
  if (bKey.size > 0) takeBackPaired(b, flags, tl.atTwice, bKey, found.keys);
  return found;
}

/** The copy's open files (counted, with no source file of their size at their path), in its order. */
export interface OpenFiles {
  at: number[];
  nodes: FileNode[];
  keys: number[];
}

/** Keys the copy's open files and notes their sizes. */
export function keyOpen(b: ScopedSide, flags: Uint8Array, ids: KeyIds, openSizes: SizeSet, open: OpenFiles): void {
  const at = flagged(flags, B_USE | B_PAIRED, B_USE);
  for (let i = 0; i < at.length; i++) {
    const w = at[i];
    const f = walkNode(b.walk, w);
    let fl = flags[w];
    if ((fl & B_READ) === 0) fl |= B_READ | (f.dataless === true ? B_PLACEHOLDER : 0);
    flags[w] = fl | B_LOOK;
    const size = f.size ?? 0;
    open.keys.push(keyId(ids, size, keyName(b, w, f), true));
    open.nodes.push(f);
    addSize(openSizes, size);
  }
  open.at = at;
}

/** Each source file asked about gets its open key (-1: none), marked as queried; whether any was found. */
export function askDeferred(
  s: ScopedSide,
  deferred: number[],
  nodes: FileNode[],
  openSizes: SizeSet,
  ids: KeyIds,
  deferredKey: Int32Array,
  isQueried: Uint8Array,
): boolean {
  let asked = false;
  for (let i = 0; i < deferred.length; i++) {
    const f = nodes[i];
    const size = f.size ?? 0;
    if (!hasSize(openSizes, size)) continue;
    const k = keyId(ids, size, keyName(s, deferred[i], f), false);
    deferredKey[i] = k;
    if (k >= 0) {
      isQueried[k] = 1;
      asked = true;
    }
  }
  return asked;
}

/**
 * The source's count of each open key (`left`), and the paired copy files the search may have to
 * read marked and answered (in no set order). The source files asked about come in tree order,
 * with their keys.
 */
export function countOpenKeys(
  s: ScopedSide,
  atOf: Int32Array,
  deferred: number[],
  deferredKey: Int32Array,
  openSizes: SizeSet,
  ids: KeyIds,
  isOpen: Uint8Array,
  left: Int32Array,
  flags: Uint8Array,
): number[] {
  const sizes = s.walk.sizes;
  const looks: number[] = [];
  const hits = sizeHits(sizes, atOf, openSizes.low);
  let d = 0;
  for (let h = 0; h < hits.length; h++) {
    const o = hits[h];
    const size = sizes[o];
    if (!hasSize(openSizes, size)) continue;
    while (d < deferred.length && deferred[d] < o) d++;
    const k = d < deferred.length && deferred[d] === o ? deferredKey[d] : keyId(ids, size, keyName(s, o), false);
    if (k >= 0 && isOpen[k] === 1) left[k]++;
    const j = atOf[o];
    if (j >= 0 && (flags[j] & (B_PAIRED | B_LOOK)) === B_PAIRED) {
      flags[j] |= B_LOOK;
      looks.push(j);
    }
  }
  return looks;
}

/**
 * The key table of the copy's files to look at, in its order (the open files and the paired ones
 * in `paired`, rising, those of a queried key that are no placeholders; by place in the copy's
 * walk, their keys), and the extras: the open files beyond the source's count of their key.
 */
export function keyLooks(
  b: ScopedSide,
  flags: Uint8Array,
  ids: KeyIds,
  open: OpenFiles,
  paired: number[],
  isQueried: Uint8Array | null,
  isOpen: Uint8Array,
  left: Int32Array,
  found: MovedSearch,
): Map<number, number> {
  const { keys, extras } = found;
  const bKey = new Map<number, number>();
  const openAt = open.at;
  let i = 0;
  let p = 0;
  while (i < openAt.length || p < paired.length) {
    let w: number;
    let f: FileNode;
    let k: number;
    if (p >= paired.length || (i < openAt.length && openAt[i] < paired[p])) {
      w = openAt[i];
      f = open.nodes[i];
      k = open.keys[i++];
    } else {
      w = paired[p++];
      f = walkNode(b.walk, w);
      k = keyId(ids, f.size ?? 0, keyName(b, w, f), false);
    }
    if (k < 0) continue;
    const fl = flags[w];
    if (isQueried && isQueried[k] === 1 && (fl & B_PLACEHOLDER) === 0) {
      bKey.set(w, k);
      flags[w] = fl | B_KEYED;
      let e = keys[k];
      if (!e) keys[k] = e = { count: 0, firstAt: w, first: f, withSum: [] };
      e.count++;
      if (f.checksum) e.withSum.push({ checksum: f.checksum, algo: algoKey(f.algo) });
    }
    if (isOpen[k] === 1 && extras.length < EXTRAS_CAP) {
      if (left[k] > 0) left[k]--;
      else extras.push(relOf(b, w));
    }
  }
  return bKey;
}

/** A keyed copy file at its own source file's path counts once for that file: it is taken back from its key. */
export function takeBackPaired(
  b: ScopedSide,
  flags: Uint8Array,
  atTwice: number[],
  bKey: Map<number, number>,
  keys: (KeyEntry | undefined)[],
): void {
  const takeBack = (j: number, k: number) => {
    const e = keys[k]!;
    if (e.count <= 0) return;
    e.count--;
    const f = walkNode(b.walk, j);
    if (f.checksum) {
      const a = algoKey(f.algo);
      const at = sumAt(e, a, f.checksum);
      if (at >= 0) e.withSum.splice(at, 1);
    }
  };
  // Once for each source file at the file's path: which copy is taken back first changes nothing.
  bKey.forEach((k, j) => {
    if ((flags[j] & B_AT_PATH) !== 0) takeBack(j, k);
  });
  for (const j of atTwice) {
    const k = bKey.get(j);
    if (k !== undefined) takeBack(j, k);
  }
}

/** Where among a key's copies with checksums one of algorithm `a` has `checksum` (-1: none). */
export function sumAt(e: KeyEntry, a: string, checksum: string): number {
  const w = e.withSum;
  for (let i = 0; i < w.length; i++) if (w[i].algo === a && sameChecksum(w[i].checksum, checksum)) return i;
  return -1;
}

/** Where among a key's copies with checksums one of another algorithm than `a` is (-1: none). */
export function otherAlgoAt(e: KeyEntry, a: string): number {
  const w = e.withSum;
  for (let i = 0; i < w.length; i++) if (w[i].algo !== a) return i;
  return -1;
}

/**
 * Takes one of a key's moved copies for a source file of that key: one with the file's checksum
 * (of the same algorithm) if any; else, when every copy left has a checksum, one of another
 * algorithm; else one without a checksum. False when none is left that may hold it.
 */
export function takeMoved(e: KeyEntry, f: FileNode): boolean {
  if (e.count <= 0) return false;
  const noSum = e.count - e.withSum.length;
  if (f.checksum) {
    const a = algoKey(f.algo);
    let at = sumAt(e, a, f.checksum);
    if (at < 0 && noSum <= 0) at = otherAlgoAt(e, a);
    if (at < 0 && noSum <= 0) return false;
    if (at >= 0) e.withSum.splice(at, 1);
  } else if (noSum <= 0) {
    e.withSum.pop();
  }
  e.count--;
  return true;
}

/**
 * Counts the pair of folders a file (o, its node f) and its moved copy (w, its node `copy`) lie
 * in. A file and its moved copy of the same name pair the folders they lie in, whatever the name:
 * the pair is worked out once per two folders (`byFolders`, by source folder × the copy's folder
 * count + the copy's folder).
 */
export function pairMoved(
  s: ScopedSide,
  b: ScopedSide,
  o: number,
  f: FileNode,
  w: number,
  copy: FileNode,
  byFolders: Map<number, PairKey | null>,
  pairs: Map<string, FolderPair>,
): void {
  let p: PairKey | null;
  if (nameOf(s, o, f) === nameOf(b, w, copy)) {
    const id = s.walk.folderOf[o] * b.walk.folders.length + b.walk.folderOf[w];
    let had = byFolders.get(id);
    if (had === undefined) byFolders.set(id, (had = pairKey(relOf(s, o), relOf(b, w))));
    p = had;
  } else p = pairKey(relOf(s, o), relOf(b, w));
  if (p) countPair(pairs, p);
}

/** The source files without a usable copy at their path, counted in tree order once the moved-copy search can answer. */
export function settleDeferred(s: ScopedSide, tl: Tally, search: MovedSearch, b: ScopedSide): Map<string, FolderPair> {
  const { n: counts, held, bit, maskOf, rows } = tl;
  const cAt = tl.cover?.at ?? null;
  const cMasks = tl.cover?.masks;
  const { keys, deferredKey } = search;
  const folderOf = s.walk.folderOf;
  const pairs = new Map<string, FolderPair>();
  const byFolders = new Map<number, PairKey | null>();
  const { deferred, deferredNodes } = tl;
  for (let i = 0; i < deferred.length; i++) {
    const o = deferred[i];
    const f = deferredNodes[i];
    const size = f.size ?? 0;
    const k = deferredKey[i];
    const e = k >= 0 ? keys[k] : undefined;
    const isHeld = e !== undefined && takeMoved(e, f);
    const row = rows.of[folderOf[o]];
    if (isHeld) {
      counts[N_ELSEWHERE]++;
      counts[N_BYTES_ELSEWHERE] += size;
      pairMoved(s, b, o, f, e.firstAt, e.first, byFolders, pairs);
      counts[N_BY_NAME]++;
      counts[N_MATCHED]++;
      held[o] = 1;
    } else {
      if (tl.at[o] < 0) {
        counts[N_MISSING]++;
        counts[N_BYTES_MISSING] += size;
        note(tl.missing, s, o);
      } else {
        counts[N_DIFFER]++;
        note(tl.differLate, s, o);
      }
      rows.missing[row]++;
      rows.missingBytes[row] += size;
    }
    let mask = isHeld ? bit : 0;
    if (cMasks) {
      const i = cAt ? cAt[o] : o;
      if (i >= 0) mask = isHeld ? (cMasks[i] = cMasks[i] | bit) : cMasks[i];
    } else if (maskOf) mask = maskOf(o, isHeld);
    rows.hold[row] &= mask;
  }
  return pairs;
}
