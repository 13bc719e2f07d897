// Match keys of the moved-copy search: size and lower-case name, numbered in an open-addressed
// table so that a key is a small integer, built only for the files the search can decide.
import { type FileNode } from "../verify/tree";

export interface KeyEntry {
  count: number;
  /** The first file's place in the copy's walk, and its node. */
  firstAt: number;
  first: FileNode;
  withSum: { checksum: string; algo: string }[];
}

/**
 * Match keys as small numbers: a key is a size and a normalised lower-case name, found by an
 * open-addressed table of sizes, each size with the chain of its names. No key text is made or
 * hashed.
 */
export interface KeyIds {
  sizes: Float64Array;
  heads: Int32Array;
  used: number;
  names: string[];
  next: number[];
}

export function keyIds(): KeyIds {
  return { sizes: new Float64Array(1 << 10).fill(NaN), heads: new Int32Array(1 << 10), used: 0, names: [], next: [] };
}

export function sizeHash(size: number): number {
  const h = Math.imul((size | 0) ^ ((size / 4294967296) | 0), 0x9e3779b1);
  return h ^ (h >>> 15);
}

export function keySlot(t: Float64Array, size: number): number {
  const mask = t.length - 1;
  let h = sizeHash(size) & mask;
  while (t[h] === t[h] && t[h] !== size) h = (h + 1) & mask;
  return h;
}

/** The key's number; -1 when it has none and `add` is false. */
export function keyId(ids: KeyIds, size: number, name: string, add: boolean): number {
  let h = keySlot(ids.sizes, size);
  if (ids.sizes[h] === size) {
    let last = -1;
    for (let k = ids.heads[h]; k >= 0; k = ids.next[k]) {
      if (ids.names[k] === name) return k;
      last = k;
    }
    if (!add) return -1;
    const k = ids.names.length;
    ids.names.push(name);
    ids.next.push(-1);
    ids.next[last] = k;
    return k;
  }
  if (!add) return -1;
  if ((ids.used + 1) * 2 > ids.sizes.length) {
    const { sizes, heads } = ids;
    ids.sizes = new Float64Array(sizes.length * 2).fill(NaN);
    ids.heads = new Int32Array(sizes.length * 2);
    for (let i = 0; i < sizes.length; i++) {
      if (sizes[i] !== sizes[i]) continue;
      const at = keySlot(ids.sizes, sizes[i]);
      ids.sizes[at] = sizes[i];
      ids.heads[at] = heads[i];
    }
    h = keySlot(ids.sizes, size);
  }
  const k = ids.names.length;
  ids.names.push(name);
  ids.next.push(-1);
  ids.sizes[h] = size;
  ids.heads[h] = k;
  ids.used++;
  return k;
}
