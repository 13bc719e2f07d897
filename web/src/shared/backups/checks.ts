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

export function buildSourceIndex(source: FlatTree): { index: SourceIndex; at: Map<string, number> } {
  const index: SourceIndex = { paths: [], sizes: [], checksums: [], dataless: [], masks: new Uint32Array(0), folders: [] };
  const at = new Map<string, number>();
  const folders = new Set<string>();
  for (const [p, f] of source) {
    const rel = scopeRelative(p, null);
    if (rel === null || hasIgnoredComponent(rel) || isLeftoverName(rel)) continue;
    at.set(p, index.paths.length);
    index.paths.push(rel);
    index.sizes.push(f.size);
    index.checksums.push(f.checksum);
    index.dataless.push(f.dataless);
    const parts = rel.split("/");
    for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join("/"));
  }
  index.masks = new Uint32Array(index.paths.length);
  index.folders = [...folders].sort();
  return { index, at };
}

/** Compares one more link into the index, setting its bit on every file it holds. */
export function addLinkCheck(idx: ChecksIndex, at: Map<string, number>, source: FlatTree, backup: FlatTree, link: CheckLink, position: number): LinkCheck {
  const bit = linkBit(position);
  idx.bits.set(link.id, bit);
  const masks = idx.source.masks;
  const output = compareTrees(source, backup, link, bit, (flat, heldHere) => {
    const i = at.get(flat);
    if (i === undefined) return heldHere ? bit : 0;
    if (heldHere) masks[i] = (masks[i] | bit) >>> 0;
    return masks[i];
  });
  // Ignored files in scope count as held too.
  for (const flat of output.held) {
    const i = at.get(flat);
    if (i !== undefined) masks[i] = (masks[i] | bit) >>> 0;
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
