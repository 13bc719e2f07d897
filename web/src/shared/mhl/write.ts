// The MHL 1.1 writer. Checksums go into <xxhash64be>, the standard (big-endian) form that the
// tree's checksums already have, so every reader takes them the same way.

export interface MhlTreeNode {
  name: string;
  kind?: string;
  size?: number;
  lastModified?: number;
  checksum?: string;
  children?: MhlTreeNode[];
}

export interface BuildMhlOptions {
  tool: string;
  username?: string | null;
  hostname?: string | null;
  startDate?: Date | string | null;
  finishDate?: Date | string | null;
}

export function escapeXml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&apos;");
}

function iso(d: Date | string): string {
  return (typeof d === "string" ? new Date(d) : d).toISOString();
}

interface Entry {
  path: string;
  size: number;
  lastModified?: number;
  checksum: string;
}

function collect(node: MhlTreeNode, prefix: string, out: Entry[]): void {
  for (const c of node.children ?? []) {
    const path = prefix ? `${prefix}/${c.name}` : c.name;
    if (c.kind === "directory" || (c.children && c.children.length > 0)) collect(c, path, out);
    else if (c.checksum) out.push({ path, size: c.size ?? 0, lastModified: c.lastModified, checksum: c.checksum });
  }
}

// Plain code-unit order, as the list is sorted.
function byPath(a: Entry, b: Entry): number {
  return a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
}

export function buildMhl(tree: MhlTreeNode, options: BuildMhlOptions): string {
  const entries: Entry[] = [];
  collect(tree, "", entries);
  entries.sort(byPath);
  const finish = iso(options.finishDate ?? new Date());
  const start = options.startDate ? iso(options.startDate) : finish;
  const pad = (level: number) => "  ".repeat(level);
  const el = (level: number, name: string, text: string) => `${pad(level)}<${name}>${text}</${name}>`;
  const lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<hashlist version="1.1">', `${pad(1)}<creatorinfo>`];
  lines.push(el(2, "name", "Fennel Crag"));
  if (options.username) lines.push(el(2, "username", escapeXml(options.username)));
  if (options.hostname) lines.push(el(2, "hostname", escapeXml(options.hostname)));
  lines.push(el(2, "tool", escapeXml(options.tool)), el(2, "startdate", start), el(2, "finishdate", finish));
  lines.push(`${pad(1)}</creatorinfo>`);
  for (const e of entries) {
    lines.push(`${pad(1)}<hash>`, el(2, "file", escapeXml(e.path)), el(2, "size", String(e.size)));
    if (e.lastModified !== undefined && e.lastModified !== null)
      lines.push(el(2, "lastmodificationdate", new Date(e.lastModified).toISOString()));
    lines.push(el(2, "xxhash64be", escapeXml(e.checksum)), el(2, "hashdate", finish), `${pad(1)}</hash>`);
  }
  lines.push("</hashlist>");
  return lines.join("\n") + "\n";
}

const two = (n: number) => String(n).padStart(2, "0");

// "<name>_YYYYMMDD_HHMMSS.mhl" in local time, the name reduced to letters, digits, "_" and "-".
export function mhlFileName(name: string, date: Date): string {
  const clean = name.replace(/[^A-Za-z0-9_-]+/g, "_").replace(/^_+|_+$/g, "") || "drive";
  const day = `${String(date.getFullYear()).padStart(4, "0")}${two(date.getMonth() + 1)}${two(date.getDate())}`;
  const time = `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
  return `${clean}_${day}_${time}.mhl`;
}
