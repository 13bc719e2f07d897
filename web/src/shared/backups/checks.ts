// Checks of a drive against all of its copies: one source index (scope-free paths without
// ignored files and leftovers) with one coverage mask per file, each link's bit, and per link
// its comparison, folder map, extras and leftovers.
import { compareTrees, linkBit, type CompareOutput, type FolderPair, type LinkScope } from "./compare";
import { hasIgnoredComponent, isLeftoverName, scopeHeadRelative } from "./names";
import type { TreeWalk } from "./walk";

export interface SourceIndex {
  paths: string[];
  sizes: number[];
  checksums: (string | undefined)[];
  dataless: boolean[];
  /** Holder mask per file: the OR of the bits of the links that hold it. */
  masks: Uint32Array;
  folders: string[];
}

export interface CheckLink extends LinkScope {
  id: string;
}

export interface LinkCheck {
  link: CheckLink;
  bit: number;
  output: CompareOutput;
}

export interface ChecksIndex {
  source: SourceIndex;
  bits: Map<string, number>;
  checks: LinkCheck[];
  folderMaps: Map<string, FolderPair[]>;
  pending: string[];
  unreadable: string[];
}

/**
 * The source index of a walked tree, and `at`: per file of the tree, by its position in the
 * tree's order, its place in the index (-1 when it is left out).
 */
export function buildSourceIndex(source: TreeWalk): { index: SourceIndex; at: Int32Array } {
  const index: SourceIndex = { paths: [], sizes: [], checksums: [], dataless: [], masks: new Uint32Array(0), folders: [] };
  const total = source.files.length;
  const at = new Int32Array(total).fill(-1);
  const folders = new Set<string>();
  const heads = source.folders.map((f) => scopeHeadRelative(f.head, null));
  // Per folder: 0 not seen yet, 1 its files may count, 2 it lies below a folder that never counts,
  // 3 its files count and the folders above them are listed.
  const state = new Uint8Array(heads.length);
  for (let o = 0; o < total; o++) {
    const fo = source.folderOf[o];
    const h = heads[fo];
    if (!h) continue;
    if (state[fo] === 0) state[fo] = hasIgnoredComponent(h.prefix) ? 2 : 1;
    if (state[fo] === 2) continue;
    const n = source.files[o];
    const name = n.name;
    if ((h.prefix === "" && name === "") || hasIgnoredComponent(name) || isLeftoverName(name)) continue;
    at[o] = index.paths.length;
    index.paths.push(h.prefix + name);
    index.sizes.push(n.size ?? 0);
    index.checksums.push(n.checksum || undefined);
    index.dataless.push(n.dataless === true);
    // Every folder above the file, once per folder.
    if (state[fo] === 1) {
      state[fo] = 3;
      const p = h.prefix;
      for (let j = p.indexOf("/"); j >= 0; j = p.indexOf("/", j + 1)) folders.add(p.slice(0, j));
    }
  }
  index.masks = new Uint32Array(index.paths.length);
  index.folders = [...folders].sort();
  return { index, at };
}

/** Compares one more link into the index, setting its bit on every file it holds. */
export function addLinkCheck(idx: ChecksIndex, at: Int32Array, source: TreeWalk, backup: TreeWalk, link: CheckLink, position: number): LinkCheck {
  const bit = linkBit(position);
  idx.bits.set(link.id, bit);
  const masks = idx.source.masks;
  const output = compareTrees(source, backup, link, bit, (o, heldHere) => {
    const i = at[o];
    if (i < 0) return heldHere ? bit : 0;
    if (heldHere) masks[i] = (masks[i] | bit) >>> 0;
    return masks[i];
  });
  // Ignored files in scope count as held too.
  const held = output.held;
  for (let o = 0; o < held.length; o++) {
    if (!held[o]) continue;
    const i = at[o];
    if (i >= 0) masks[i] = (masks[i] | bit) >>> 0;
  }
  if (output.result.folderMap.length > 0) idx.folderMaps.set(link.id, output.result.folderMap);
  const check = { link, bit, output };
  idx.checks.push(check);
  return check;
}

/** All links at once (the links with no tree are listed as unreadable and not compared). */
export function checkAll(source: TreeWalk, links: readonly { link: CheckLink; backup: TreeWalk | null }[]): ChecksIndex {
  const { index, at } = buildSourceIndex(source);
  const idx: ChecksIndex = { source: index, bits: new Map(), checks: [], folderMaps: new Map(), pending: [], unreadable: [] };
  links.forEach(({ link, backup }, i) => {
    if (!backup) {
      idx.bits.set(link.id, linkBit(i));
      idx.unreadable.push(link.id);
    } else addLinkCheck(idx, at, source, backup, link, i);
  });
  return idx;
}
