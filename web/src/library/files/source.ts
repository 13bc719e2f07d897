// Where the drive page's file browser gets its tree: a cached scan payload of 12 MiB or more
// never comes to the page whole; the agent answers its folded view (at most 100 files a folder)
// and, one request at a time, the files folded away and name searches. Smaller payloads (or a
// scan not cached yet) are read whole, cache first.
import type { OutNode, SearchResult } from "../../shared/localscan";
import { joinUnderMount } from "../../shared/localscan/mountPath";
import { loadScanTree, treeCacheFolder, treeCacheSearch, treeCacheView } from "../../shared/scans/treeCache";

export const FOLDED_MIN_BYTES = 12 * 1024 * 1024;

export interface TreeCalls {
  view: (key: string, minBytes: number) => Promise<string | null>;
  folder: (key: string, path: string) => Promise<unknown>;
  search: (key: string, query: string) => Promise<unknown>;
  whole: (scanId: string) => Promise<OutNode | null>;
}

const agentCalls: TreeCalls = {
  view: treeCacheView,
  folder: treeCacheFolder,
  search: treeCacheSearch,
  whole: (id) => loadScanTree(id) as Promise<OutNode | null>,
};

export interface DriveTree {
  scanId: string;
  tree: OutNode | null;
  /** True when the tree is the agent's folded view of the payload. */
  folded: boolean;
  loadFolder: (path: string) => Promise<OutNode[]>;
  /** The agent's search over the whole payload; null when the page searches the tree it holds. */
  search: ((query: string) => Promise<SearchResult>) | null;
}

/** Opens a scan's tree: the folded view when the agent answers one, else the whole tree. */
export async function openDriveTree(scanId: string, calls: TreeCalls = agentCalls): Promise<DriveTree> {
  const view = await calls.view(scanId, FOLDED_MIN_BYTES);
  if (view !== null) {
    const v = JSON.parse(view) as { tree?: OutNode | null };
    return {
      scanId,
      tree: v.tree ?? null,
      folded: true,
      loadFolder: async (path) => (await calls.folder(scanId, path)) as OutNode[],
      search: async (query) => (await calls.search(scanId, query)) as SearchResult,
    };
  }
  return { scanId, tree: await calls.whole(scanId), folded: false, loadFolder: async () => [], search: null };
}

/** The node at a tree path (the root's name, then folder names, joined by "/"), or null. */
export function nodeAt(tree: OutNode | null, path: string): OutNode | null {
  if (!tree) return null;
  const parts = path.split("/");
  if (parts[0] !== tree.name) return null;
  let n: OutNode | undefined = tree;
  for (const name of parts.slice(1)) {
    n = n?.children?.find((c) => c.name === name);
    if (!n) return null;
  }
  return n;
}

/** Every file of a folder listing or a search answer, by its tree path below `base`. */
export function filesByPath(nodes: readonly OutNode[], base: string, into: Map<string, OutNode>): void {
  for (const n of nodes) {
    const p = base + "/" + n.name;
    if (n.kind === "file") into.set(p, n);
    else filesByPath(n.children ?? [], p, into);
  }
}

/**
 * The absolute path of a tree path on the mounted drive, or null when a component below the
 * root is not a plain name: a stored tree must not point the page outside the drive.
 */
export function pathOnDrive(mount: string, treePath: string): string | null {
  const parts = treePath.split("/");
  if (parts.length < 2) return null;
  return joinUnderMount(mount, parts.slice(1));
}
