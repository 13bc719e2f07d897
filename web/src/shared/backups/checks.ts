// Checks of a drive against all of its copies: one source index (scope-free paths without
// ignored files and leftovers) with one coverage mask per file, each link's bit, and per link
// its comparison, folder map, extras and leftovers.
import { compareTrees, linkBit, type CompareOutput, type FlatTree, type FolderPair, type LinkScope } from "./compare";
import { hasIgnoredComponent, isLeftoverName, scopeRelative } from "./names";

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
 * The source index of a flat tree, and `at`: per file of the tree, by its position in the tree's
 * order, its place in the index (-1 when it is left out).
 */
export function buildSourceIndex(source: FlatTree): { index: SourceIndex; at: Int32Array } {
  const index: SourceIndex = { paths: [], sizes: [], checksums: [], dataless: [], masks: new Uint32Array(0), folders: [] };
  const at = new Int32Array(source.size).fill(-1);
  const folders = new Set<string>();
  let lastParent: string | null = null;
  let ordinal = 0;
  for (const [p, f] of source) {
    const o = ordinal++;
    const rel = scopeRelative(p, null);
    if (rel === null || hasIgnoredComponent(rel) || isLeftoverName(rel)) continue;
    at[o] = index.paths.length;
    index.paths.push(rel);
    index.sizes.push(f.size);
    index.checksums.push(f.checksum);
    index.dataless.push(f.dataless);
    // Every folder above the file; files of one folder come together, so a repeat adds nothing.
    const cut = Math.max(rel.lastIndexOf("/"), 0);
    if (lastParent !== null && cut === lastParent.length && rel.startsWith(lastParent)) continue;
    lastParent = rel.slice(0, cut);
    for (let j = rel.indexOf("/"); j >= 0; j = rel.indexOf("/", j + 1)) folders.add(rel.slice(0, j));
  }
  index.masks = new Uint32Array(index.paths.length);
  index.folders = [...folders].sort();
  return { index, at };
}

/** Compares one more link into the index, setting its bit on every file it holds. */
export function addLinkCheck(idx: ChecksIndex, at: Int32Array, source: FlatTree, backup: FlatTree, link: CheckLink, position: number): LinkCheck {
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
export function checkAll(source: FlatTree, links: readonly { link: CheckLink; backup: FlatTree | null }[]): ChecksIndex {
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
