// The space map's search: the query's answer from the view's search (asked a moment after the
// text settles) or from the tree itself, and the paths, count and bytes it matches.
import { useEffect, useMemo, useState } from "react";
import type { OutNode, SearchResult } from "../localscan";
import { parseQuery } from "../search/query";
import { matchTree } from "./treeSearch";

export interface MapMatches {
  paths: Set<string>;
  total: number;
  bytes: number;
  /** The view's search has not answered this text yet. */
  pending: boolean;
}

export function useMapSearch(searchText: string, search: ((query: string) => Promise<SearchResult>) | null, tree: OutNode) {
  const [answer, setAnswer] = useState<{ q: string; result: SearchResult | null } | null>(null);
  const text = searchText.trim();
  useEffect(() => {
    if (!text || !search) return;
    let live = true;
    const t = setTimeout(() => {
      search(text).then(
        (r) => live && setAnswer({ q: text, result: r }),
        () => live && setAnswer({ q: text, result: null }),
      );
    }, 180);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [text, search]);
  const matches = useMemo((): MapMatches | null => {
    if (!text) return null;
    const q = parseQuery(text);
    if (search) {
      if (!answer || answer.q !== text) return { paths: new Set<string>(), total: 0, bytes: 0, pending: true };
      const own = matchTree(answer.result?.tree ?? null, q);
      return { paths: own.paths, total: answer.result?.total ?? 0, bytes: answer.result?.bytes ?? 0, pending: false };
    }
    const own = matchTree(tree, q);
    return { paths: own.paths, total: own.paths.size, bytes: own.bytes, pending: false };
  }, [text, search, answer, tree]);
  return { text, answer, matches };
}
