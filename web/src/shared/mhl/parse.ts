// The MHL reader: a tolerant text reader for MHL 1.1 lists and ASC MHL generation files, not a
// validating XML parser. Element searches ignore letter case and take the first match.
//
// XXH64 values come out in one form, the standard (big-endian) one that xxhsum prints and that
// the drive's checksums use: MHL 1.1's <xxhash64> holds the value's bytes in little-endian
// order, so it is byte-reversed here, except in lists this app wrote earlier (creator tool
// beginning "Fennel Crag Desktop App"), which hold the standard form; <xxhash64be> and ASC's
// <xxh64> already hold it.

export type PrimaryHash = "xxhash64" | "md5" | "sha1" | "mixed" | "none";

export interface MhlEntry {
  path: string;
  size: number | null;
  xxhash64: string | null;
  md5: string | null;
  sha1: string | null;
}

export interface ParsedMhl {
  tool: string | null;
  username: string | null;
  hostname: string | null;
  startDate: string | null;
  finishDate: string | null;
  process: string | null;
  entries: MhlEntry[];
  primaryHash: PrimaryHash;
}

export const NOT_AN_MHL = "That doesn't look like an MHL manifest.";
export const OWN_TOOL_PREFIX = "Fennel Crag Desktop App";

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function decodeEntities(s: string): string {
  if (!s.includes("&")) return s;
  return s
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&amp;/g, "&");
}

// The opening tag (with its attributes when `withAttrs`) and text of the first element `name`.
// Compiled once per element name and form: a list of 200,000 entries asks for six per entry.
const elementRes = new Map<string, RegExp>();
function elementRe(name: string, withAttrs: boolean): RegExp {
  const key = (withAttrs ? "a:" : "p:") + name;
  let re = elementRes.get(key);
  if (!re) {
    const open = withAttrs ? `<${escapeRe(name)}(\\s[^>]*)?>` : `<${escapeRe(name)}>`;
    re = new RegExp(`${open}([\\s\\S]*?)</${escapeRe(name)}\\s*>`, "i");
    elementRes.set(key, re);
  }
  return re;
}

function element(text: string, name: string, withAttrs = true): { attrs: string; text: string } | null {
  const m = elementRe(name, withAttrs).exec(text);
  if (!m) return null;
  return withAttrs ? { attrs: m[1] ?? "", text: m[2] } : { attrs: "", text: m[1] };
}

// The trimmed, decoded text of the first element `name`; null when absent or empty.
export function elementText(text: string, name: string): string | null {
  const e = element(text, name);
  if (!e) return null;
  const t = decodeEntities(e.text.trim());
  return t === "" ? null : t;
}

export function attribute(attrs: string, name: string): string | null {
  const m = new RegExp(`(?:^|\\s)${escapeRe(name)}\\s*=\\s*("([^"]*)"|'([^']*)')`, "i").exec(attrs);
  if (!m) return null;
  return decodeEntities(m[2] ?? m[3] ?? "");
}

// Every element `name` whose opening tag carries no attributes, in order.
function blocks(text: string, name: string): string[] {
  const re = new RegExp(`<${escapeRe(name)}>([\\s\\S]*?)</${escapeRe(name)}\\s*>`, "gi");
  const out: string[] = [];
  for (let m = re.exec(text); m; m = re.exec(text)) out.push(m[1]);
  return out;
}

function digitsOnly(s: string | null): number | null {
  if (s === null || !/^[0-9]+$/.test(s)) return null;
  return Number(s);
}

// The eight bytes of 16 hexadecimal digits in the other order; other texts as they are.
export function reverseBytes(hex: string): string {
  if (!/^[0-9a-fA-F]{16}$/.test(hex)) return hex;
  let out = "";
  for (let i = 14; i >= 0; i -= 2) out += hex.slice(i, i + 2);
  return out;
}

export function primaryHashOf(entries: MhlEntry[]): PrimaryHash {
  const kinds = new Set<PrimaryHash>();
  for (const e of entries) {
    if (e.xxhash64 !== null) kinds.add("xxhash64");
    if (e.md5 !== null) kinds.add("md5");
    if (e.sha1 !== null) kinds.add("sha1");
  }
  if (kinds.size === 0) return "none";
  if (kinds.size > 1) return "mixed";
  return [...kinds][0];
}

export function isAscMhl(text: string): boolean {
  if (/urn:ASC:MHL/i.test(text)) return true;
  const tag = /<hashlist(\s[^>]*)?>/i.exec(text);
  const version = tag ? attribute(tag[1] ?? "", "version") : null;
  return version !== null && version.startsWith("2");
}

export function parseMhl(text: string): ParsedMhl {
  if (!/<hashlist/i.test(text)) throw new Error(NOT_AN_MHL);
  const asc = isAscMhl(text);
  const creator = element(text, "creatorinfo", false)?.text ?? "";
  const processInfo = element(text, "processinfo", false)?.text ?? "";
  const tool = elementText(creator, "tool");
  const ownList = tool !== null && tool.startsWith(OWN_TOOL_PREFIX);
  const entries: MhlEntry[] = [];
  for (const block of blocks(text, "hash")) {
    let path: string | null;
    let size: number | null;
    let xxhash64: string | null;
    if (asc) {
      const p = element(block, "path");
      path = p ? decodeEntities(p.text.trim()) : null;
      size = p ? digitsOnly(attribute(p.attrs, "size")) : null;
      xxhash64 = elementText(block, "xxh64") ?? elementText(block, "xxh64be");
    } else {
      path = elementText(block, "file");
      size = digitsOnly(elementText(block, "size"));
      const little = elementText(block, "xxhash64");
      xxhash64 = little !== null ? (ownList ? little : reverseBytes(little)) : elementText(block, "xxhash64be");
    }
    if (!path) continue;
    entries.push({ path, size, xxhash64, md5: elementText(block, "md5"), sha1: elementText(block, "sha1") });
  }
  return {
    tool,
    username: elementText(creator, "username") ?? elementText(creator, "author"),
    hostname: elementText(creator, "hostname"),
    startDate: elementText(creator, "startdate") ?? elementText(creator, "creationdate"),
    finishDate: elementText(creator, "finishdate") ?? elementText(creator, "creationdate"),
    process: elementText(processInfo, "process"),
    entries,
    primaryHash: primaryHashOf(entries),
  };
}

// One list made of the generations of an ASC MHL chain, oldest first: a later generation's
// entry replaces an earlier one of the same path (without "./", any letter case); the creator
// information is the newest generation's.
export function unionMhlGenerations(generations: ParsedMhl[]): ParsedMhl {
  const byKey = new Map<string, MhlEntry>();
  for (const g of generations)
    for (const e of g.entries) {
      const key = stripDotSlash(e.path).toLowerCase();
      byKey.delete(key);
      byKey.set(key, e);
    }
  const newest = generations[generations.length - 1];
  const entries = [...byKey.values()];
  return { ...newest, entries, primaryHash: primaryHashOf(entries) };
}

export function stripDotSlash(p: string): string {
  return p.startsWith("./") ? p.slice(2) : p;
}

function dirname(p: string): string {
  const i = p.lastIndexOf("/");
  if (i <= 0) return "/";
  return p.slice(0, i);
}

function basename(p: string): string {
  return p.slice(p.lastIndexOf("/") + 1);
}

export function inAscFolder(mhlPath: string): boolean {
  return basename(dirname(mhlPath)).toLowerCase() === "ascmhl";
}

// The folder an MHL's paths are relative to: its own folder, or for a generation file in an
// "ascmhl" folder the folder above that ("/" when there is none).
export function mhlBaseDir(mhlPath: string): string {
  const dir = dirname(mhlPath);
  return inAscFolder(mhlPath) ? dirname(dir) : dir;
}

// The generation number of an ASC MHL file name: its leading digits, -1 when none.
export function generationNumber(path: string): number {
  const m = /^[0-9]+/.exec(basename(path));
  return m ? Number(m[0]) : -1;
}

export { basename as fileNameOf, dirname as folderOf };
