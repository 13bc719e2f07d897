// The page's own search of a tree: the files whose path (from the root's name) holds every word
// of the query; filters need clip metadata, which a bare tree does not carry.
import type { OutNode } from "../localscan";
import { type ParsedQuery, lowerSameLength, matchFile } from "../search/query";
import { joinPath } from "./mapIndex";

export function matchTree(tree: OutNode | null, q: ParsedQuery): { paths: Set<string>; bytes: number } {
  const paths = new Set<string>();
  let bytes = 0;
  if (!tree || (q.words.length === 0 && q.filters.length === 0)) return { paths, bytes };
  const walk = (n: OutNode, path: string) => {
    for (const c of n.children ?? []) {
      const p = joinPath(path, c.name);
      if (c.kind === "directory") walk(c, p);
      else if (matchFile(lowerSameLength(p), undefined, q) >= 0) {
        paths.add(p);
        bytes += c.size ?? 0;
      }
    }
  };
  walk(tree, tree.name);
  return { paths, bytes };
}
