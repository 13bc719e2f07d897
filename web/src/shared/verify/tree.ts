// File trees as the walk reports them, and the flat path maps the comparisons work on.

export interface FileNode {
  name: string;
  kind: "file" | "directory";
  size?: number;
  lastModified?: number;
  created?: number;
  checksum?: string;
  algo?: string;
  dataless?: boolean;
  unreadable?: boolean;
  partialOf?: string;
  children?: FileNode[];
}

/**
 * Calls `visit` for every file below the root with its path relative to the root (the root's own
 * name left out, components joined by "/"). A tree that is a single file is visited under its own
 * name. Folders are walked with an explicit stack, depth-first in child order.
 */
export function forEachFile(root: FileNode | null | undefined, visit: (path: string, node: FileNode) => void): void {
  if (!root) return;
  if (root.kind !== "directory") {
    visit(root.name, root);
    return;
  }
  const stack: { prefix: string; kids: FileNode[]; i: number }[] = [{ prefix: "", kids: root.children ?? [], i: 0 }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    if (top.i >= top.kids.length) {
      stack.pop();
      continue;
    }
    const n = top.kids[top.i++];
    const path = top.prefix === "" ? n.name : top.prefix + "/" + n.name;
    if (n.kind === "directory") stack.push({ prefix: path, kids: n.children ?? [], i: 0 });
    else visit(path, n);
  }
}

/** Path relative to the root → the file's node. */
export function flatten(root: FileNode | null | undefined): Map<string, FileNode> {
  const m = new Map<string, FileNode>();
  forEachFile(root, (p, n) => m.set(p, n));
  return m;
}

/** The root name a comparison reports paths under: "" for a single-file tree. */
export function rootName(root: FileNode | null | undefined): string {
  return root && root.kind === "directory" ? root.name : "";
}

/** A folder tree under `name` holding the given files at their paths, folders made as needed. */
export function buildTree(name: string, files: Iterable<[string, FileNode]>): FileNode {
  const root: FileNode = { name, kind: "directory", children: [] };
  const folders = new Map<string, FileNode>([["", root]]);
  for (const [path, node] of files) {
    const parts = path.split("/");
    let parent = root;
    let at = "";
    for (let i = 0; i < parts.length - 1; i++) {
      at = at === "" ? parts[i] : at + "/" + parts[i];
      let f = folders.get(at);
      if (!f) {
        f = { name: parts[i], kind: "directory", children: [] };
        parent.children!.push(f);
        folders.set(at, f);
      }
      parent = f;
    }
    parent.children!.push({ ...node, name: parts[parts.length - 1] });
  }
  return root;
}

/** Whether any file of the tree carries a checksum. */
export function hasAnyChecksum(root: FileNode | null | undefined): boolean {
  let found = false;
  forEachFile(root, (_p, n) => {
    if (n.checksum) found = true;
  });
  return found;
}
