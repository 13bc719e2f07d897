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
  const total = source.files.length;
  // Sized for every file and cut to the files kept, so that the lists never grow.
  const paths: string[] = new Array(total);
  const sizes: number[] = new Array(total);
  const checksums: (string | undefined)[] = new Array(total);
  const dataless: boolean[] = new Array(total);
  const at = new Int32Array(total).fill(-1);
  const folders = new Set<string>();
  const heads = source.folders.map((f) => scopeHeadRelative(f.head, null));
  // Per folder: 0 not seen yet, 1 its files may count, 2 it lies below a folder that never counts,
  // 3 its files count and the folders above them are listed.
  const state = new Uint8Array(heads.length);
  const { files, folderOf, plain } = source;
  let n = 0;
  let fo = -1;
  let prefix = "";
  let skip = true;
  for (let o = 0; o < total; o++) {
    if (folderOf[o] !== fo) {
      fo = folderOf[o];
      const h = heads[fo];
      skip = !h;
      if (h) {
        prefix = h.prefix;
        if (state[fo] === 0) state[fo] = hasIgnoredComponent(prefix) ? 2 : 1;
        skip = state[fo] === 2;
      }
    }
    if (skip) continue;
    const f = files[o];
    const name = f.name;
    if (plain[o] !== 1 && ((prefix === "" && name === "") || hasIgnoredComponent(name) || isLeftoverName(name))) continue;
    at[o] = n;
    paths[n] = prefix + name;
    sizes[n] = f.size ?? 0;
    checksums[n] = f.checksum || undefined;
    dataless[n] = f.dataless === true;
    n++;
    // Every folder above the file, once per folder.
    if (state[fo] === 1) {
      state[fo] = 3;
      for (let j = prefix.indexOf("/"); j >= 0; j = prefix.indexOf("/", j + 1)) folders.add(prefix.slice(0, j));
    }
  }
  paths.length = sizes.length = checksums.length = dataless.length = n;
  const index: SourceIndex = { paths, sizes, checksums, dataless, masks: new Uint32Array(n), folders: [...folders].sort() };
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
