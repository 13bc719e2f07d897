// Saving MHL 1.1 lists: from a verified snapshot through the save dialog, and beside a
// backup after a verified copy.
import { deps } from "./deps";
import { buildMhl, mhlFileName, type MhlTreeNode } from "./write";

export const OWN_TOOL = "Fennel Crag Desktop App";

// Asks where to save the snapshot's checksums and writes them there; null when cancelled.
export async function saveMhl(
  drive: { mountPoint: string; name: string },
  result: { tree: MhlTreeNode; agentVersion: string },
  userName: string | null,
  now: Date = new Date(),
): Promise<string | null> {
  const text = buildMhl(result.tree, { tool: `${OWN_TOOL} ${result.agentVersion}`, username: userName, finishDate: now });
  const path = await deps.invoke<string | null>("plugin:dialog|save", {
    options: {
      title: "Save MHL checksum file",
      defaultPath: `${drive.mountPoint}/${mhlFileName(drive.name, now)}`,
      filters: [{ name: "Media Hash List", extensions: ["mhl"] }],
    },
  });
  if (!path) return null;
  await deps.invoke("write_text_file", { path, contents: text });
  return path;
}

export interface CopiedFile {
  dest: string;
  size: number;
  checksum: string;
}

// The tree of copied files below the destination root, folders made from the paths' parts.
export function treeOfCopies(label: string, destRoot: string, files: CopiedFile[]): MhlTreeNode {
  const root: MhlTreeNode = { name: label, kind: "directory", children: [] };
  const prefix = destRoot.endsWith("/") ? destRoot : `${destRoot}/`;
  for (const f of files) {
    const rel = f.dest.startsWith(prefix) ? f.dest.slice(prefix.length) : f.dest;
    const parts = rel.split("/").filter((p) => p !== "");
    if (parts.length === 0) continue;
    let node = root;
    for (const part of parts.slice(0, -1)) {
      let next = node.children!.find((c) => c.name === part && c.kind === "directory");
      if (!next) {
        next = { name: part, kind: "directory", children: [] };
        node.children!.push(next);
      }
      node = next;
    }
    node.children!.push({ name: parts[parts.length - 1], kind: "file", size: f.size, checksum: f.checksum });
  }
  return root;
}

// After a verified copy: the list of the copied files at the backup's root, named after the
// source label. With `volume` (the backup's `stat_file` token from the start of the copy) the
// agent writes it only while the root is still that volume. Any failure is ignored; answers the
// path written, or null.
export async function writeCopyMhl(o: {
  destRoot: string;
  backupLabel: string | null;
  sourceLabel: string | null;
  files: CopiedFile[];
  volume?: string | null;
  now?: Date;
}): Promise<string | null> {
  try {
    if (o.files.length === 0) return null;
    const now = o.now ?? new Date();
    const text = buildMhl(treeOfCopies(o.backupLabel || "backup", o.destRoot, o.files), {
      tool: OWN_TOOL,
      startDate: now,
      finishDate: now,
    });
    const root = o.destRoot.endsWith("/") ? o.destRoot.slice(0, -1) : o.destRoot;
    const path = `${root}/${mhlFileName(`${o.sourceLabel || "copy"}_fennelcrag`, now)}`;
    await deps.invoke("write_text_file", o.volume ? { path, contents: text, volume: o.volume } : { path, contents: text });
    return path;
  } catch {
    return null;
  }
}
