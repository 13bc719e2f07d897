// The Backups tab's folder views and side notes: the folder tree of the selected copy (from a live
// comparison or from recorded roll-up rows), a folder's file listing, the missing list of a copy,
// the two folder lists, the entry shown as selected, the folders offered as scopes, and the notes
// for sides read from stored snapshots.
import type { FileNode } from "../verify/tree";
import { indexFolders, type IndexFolders, type SourceIndex } from "./checks";
import type { FolderRow } from "./compare";
import { backupLocale } from "./names";
import type { BackupEntry, EntryCoverage } from "./sets";
import { snapshotAgo, type BackupLink } from "./status";

export interface FolderNode {
  key: string;
  path: string;
  name: string;
  files: number;
  bytes: number;
  missing: number;
  missingBytes: number;
  hold: number;
  anyHold: number;
  ownFiles: number;
  ownHidden: number;
  children: FolderNode[];
}

const ALL = 0xffffffff;

function node(path: string, key = `path:${path}`, name?: string): FolderNode {
  return {
    key,
    path,
    name: name ?? (path === "" ? "Top level" : path.slice(path.lastIndexOf("/") + 1)),
    files: 0,
    bytes: 0,
    missing: 0,
    missingBytes: 0,
    hold: ALL,
    anyHold: 0,
    ownFiles: 0,
    ownHidden: 0,
    children: [],
  };
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

function isHidden(path: string): boolean {
  return path.split("/").some((c) => c.startsWith("."));
}

/** Links the nodes into a tree under "" (creating missing ancestors), sorts children and clears empty holds. */
function assemble(nodes: Map<string, FolderNode>, extra: FolderNode | null): FolderNode {
  const ensure = (p: string): FolderNode => {
    let n = nodes.get(p);
    if (!n) {
      nodes.set(p, (n = node(p)));
      if (p !== "") ensure(parentOf(p)).children.push(n);
    }
    return n;
  };
  const root = ensure("");
  for (const p of [...nodes.keys()].sort()) if (p !== "") ensure(parentOf(p)).children.push(nodes.get(p)!);
  const coll = new Intl.Collator(backupLocale());
  const finish = (n: FolderNode) => {
    if (n.files === 0) n.hold = 0;
    n.children.sort((a, b) => coll.compare(a.name, b.name));
    n.children.forEach(finish);
  };
  finish(root);
  if (extra) {
    if (extra.files === 0) extra.hold = 0;
    root.children.push(extra);
  }
  return root;
}

function addUp(
  nodes: Map<string, FolderNode>,
  folder: string,
  files: number,
  bytes: number,
  missing: number,
  missingBytes: number,
  hold: number,
  holds: boolean,
): void {
  for (let p: string | null = folder; p !== null; p = p === "" ? null : parentOf(p)) {
    let n = nodes.get(p);
    if (!n) nodes.set(p, (n = node(p)));
    n.files += files;
    n.bytes += bytes;
    n.missing += missing;
    n.missingBytes += missingBytes;
    n.hold = (n.hold & hold) >>> 0;
    if (holds) n.anyHold = (n.anyHold | hold) >>> 0;
  }
}

/** A live comparison's figures per folder of the index, in the order the folders are first met. */
interface FolderSums {
  order: number[];
  files: Int32Array;
  bytes: Float64Array;
  missing: Int32Array;
  missingBytes: Float64Array;
  /** The AND and the OR of the files' holder masks under the selection. */
  hold: Uint32Array;
  any: Uint32Array;
}

function folderSums(index: SourceIndex, t: IndexFolders, mask: number): FolderSums {
  const nf = t.paths.length;
  const sums: FolderSums = {
    order: [],
    files: new Int32Array(nf),
    bytes: new Float64Array(nf),
    missing: new Int32Array(nf),
    missingBytes: new Float64Array(nf),
    hold: new Uint32Array(nf).fill(ALL),
    any: new Uint32Array(nf),
  };
  const { masks, sizes } = index;
  for (let i = 0; i < masks.length; i++) {
    const f = t.of[i];
    if (sums.files[f]++ === 0) sums.order.push(f);
    const held = (masks[i] & mask) >>> 0;
    const size = sizes[i];
    sums.bytes[f] += size;
    if (!held) {
      sums.missing[f]++;
      sums.missingBytes[f] += size;
    }
    sums.hold[f] &= held;
    sums.any[f] |= held;
  }
  return sums;
}

/** The tree of a live comparison: each file counts as covered when its holder mask meets `mask`. */
export function folderTreeLive(index: SourceIndex, mask: number): FolderNode {
  const nodes = new Map<string, FolderNode>();
  for (const f of index.folders) if (!nodes.has(f)) nodes.set(f, node(f));
  const t = indexFolders(index);
  const sums = folderSums(index, t, mask);
  const hidden = new Int32Array(t.paths.length);
  const hiddenFolder = t.paths.map(isHidden);
  for (let i = 0; i < t.of.length; i++) if (hiddenFolder[t.of[i]] || t.nameOf(i).startsWith(".")) hidden[t.of[i]]++;
  for (const f of sums.order) {
    const folder = t.paths[f];
    for (let p: string | null = folder; p !== null; p = p === "" ? null : parentOf(p)) {
      let n = nodes.get(p);
      if (!n) nodes.set(p, (n = node(p)));
      n.files += sums.files[f];
      n.bytes += sums.bytes[f];
      n.missing += sums.missing[f];
      n.missingBytes += sums.missingBytes[f];
      n.hold = (n.hold & sums.hold[f]) >>> 0;
      n.anyHold = (n.anyHold | sums.any[f]) >>> 0;
    }
    const own = nodes.get(folder)!;
    own.ownFiles += sums.files[f];
    own.ownHidden += hidden[f];
  }
  return assemble(nodes, null);
}

/** The tree of recorded roll-up rows; the gathering row becomes the root's last child. */
export function folderTreeRecorded(rows: readonly FolderRow[]): FolderNode {
  const nodes = new Map<string, FolderNode>();
  let extra: FolderNode | null = null;
  for (const r of rows) {
    const holds = r.files > r.missing;
    if (r.other) {
      extra = node("", "other:", "Everywhere else");
      Object.assign(extra, {
        files: r.files,
        bytes: r.bytes,
        missing: r.missing,
        missingBytes: r.missingBytes,
        hold: r.hold >>> 0,
        anyHold: holds ? r.hold >>> 0 : 0,
        ownFiles: r.files,
      });
      addUp(nodes, "", r.files, r.bytes, r.missing, r.missingBytes, r.hold >>> 0, holds);
      continue;
    }
    addUp(nodes, r.path, r.files, r.bytes, r.missing, r.missingBytes, r.hold >>> 0, holds);
    nodes.get(r.path)!.ownFiles += r.files;
  }
  return assemble(nodes, extra);
}

export interface FolderFile {
  path: string;
  name: string;
  size: number;
  missing: boolean;
  hold: number;
}

/** The files directly in `folder`, sorted by name; hidden ones are left out (and counted) unless asked. */
export function folderListing(
  index: SourceIndex,
  folder: string,
  mask: number,
  opts: { onlyMissing?: boolean; showHidden?: boolean; limit?: number } = {},
): { files: FolderFile[]; hidden: number } {
  const out: FolderFile[] = [];
  let hidden = 0;
  const t = indexFolders(index);
  const id = t.paths.indexOf(folder);
  for (let i = 0; id >= 0 && i < t.of.length; i++) {
    if (t.of[i] !== id) continue;
    const p = t.pathOf(i);
    const hold = (index.masks[i] & mask) >>> 0;
    if (opts.onlyMissing && hold !== 0) continue;
    if (!opts.showHidden && isHidden(p)) {
      hidden++;
      continue;
    }
    out.push({ path: p, name: p.slice(p.lastIndexOf("/") + 1), size: index.sizes[i], missing: hold === 0, hold });
  }
  const coll = new Intl.Collator(backupLocale());
  out.sort((a, b) => coll.compare(a.name, b.name));
  return { files: opts.limit !== undefined ? out.slice(0, opts.limit) : out, hidden };
}

/** The sorted source paths not held under `mask` inside `scope` (scope-free, without the volume name). */
export function missingFor(index: SourceIndex, mask: number, scope?: string | null, forCopy = false): string[] {
  const inner = scope ? scope.split("/").slice(1).join("/") : "";
  const out: string[] = [];
  const t = indexFolders(index);
  for (let i = 0; i < index.masks.length; i++) {
    if ((index.masks[i] & mask) !== 0) continue;
    if (forCopy && index.dataless[i]) continue;
    const p = t.pathOf(i);
    if (inner && p !== inner && !p.startsWith(inner + "/")) continue;
    out.push(p);
  }
  return out.sort();
}

/** The pieces of a set that hold a file: "{first}" or "{first} +{n − 1}". */
export function holdersText(
  entry: BackupEntry,
  hold: number,
  bits: ReadonlyMap<string, number>,
  nameOf: (l: BackupLink) => string,
): string {
  const names = entry.links.filter((l) => ((bits.get(l.id) ?? 0) & hold) !== 0).map(nameOf);
  if (names.length === 0) return "";
  return names.length === 1 ? names[0] : `${names[0]} +${names.length - 1}`;
}

/** Rows by folder (files directly in it) of a live comparison under `mask`, in the roll-up's shape. */
export function rowsFromIndex(index: SourceIndex, mask: number): FolderRow[] {
  const t = indexFolders(index);
  const sums = folderSums(index, t, mask);
  return sums.order.map((f) => ({
    path: t.paths[f],
    files: sums.files[f],
    bytes: sums.bytes[f],
    missing: sums.missing[f],
    missingBytes: sums.missingBytes[f],
    hold: sums.hold[f],
  }));
}

/** Folders backed up (held bytes descending, then path) and folders not copied (missing bytes, count, path). */
export function folderLists(rows: readonly FolderRow[]): { backedUp: FolderRow[]; notCopied: FolderRow[] } {
  const coll = new Intl.Collator(backupLocale());
  const held = (r: FolderRow) => r.bytes - r.missingBytes;
  const backedUp = rows.filter((r) => r.files > r.missing).sort((a, b) => held(b) - held(a) || coll.compare(a.path, b.path));
  const notCopied = rows
    .filter((r) => r.missing > 0)
    .sort((a, b) => b.missingBytes - a.missingBytes || b.missing - a.missing || coll.compare(a.path, b.path));
  return { backedUp, notCopied };
}

function notHeld(l: BackupLink): number {
  const c = l.last_check;
  return (c?.files_missing ?? 0) + (c?.files_differ ?? 0) + (c?.files_dataless_backup ?? 0);
}

/**
 * The entry the tab shows as selected: the picked one; else the one whose copy run just ended;
 * else among entries with an active link the one holding most files (first on a tie) when
 * coverages exist; else the entry of the checked active link missing fewest files; else none.
 */
export function selectEntry(
  entries: readonly BackupEntry[],
  picked: string | null,
  justRan: string | null,
  coverage: ReadonlyMap<string, EntryCoverage> | null,
  filesTotal: number,
): BackupEntry | null {
  const find = (k: string | null) => (k ? (entries.find((e) => e.key === k) ?? null) : null);
  const chosen = find(picked) ?? find(justRan);
  if (chosen) return chosen;
  const active = entries.filter((e) => e.links.some((l) => l.status === "active"));
  if (coverage && coverage.size > 0) {
    let best: BackupEntry | null = null;
    let bestLeft = Infinity;
    for (const e of active) {
      const c = coverage.get(e.key);
      if (!c) continue;
      const left = filesTotal - c.files;
      if (left < bestLeft) {
        best = e;
        bestLeft = left;
      }
    }
    if (best) return best;
  }
  let link: BackupLink | null = null;
  for (const e of entries)
    for (const l of e.links)
      if (l.status === "active" && l.last_check && (l.last_check.files_total ?? 0) > 0 && (!link || notHeld(l) < notHeld(link))) link = l;
  return link ? (entries.find((e) => e.kind === "single" && e.links[0] === link) ?? null) : null;
}

/** Folders offered as scopes of one tree: "{tree}/{folder}" and "{tree}/{folder}/{sub}", at most 200. */
export function folderOptions(tree: FileNode | null | undefined, cap = 200): string[] {
  if (!tree) return [];
  const out: string[] = [];
  const dirs = (n: FileNode) => (n.children ?? []).filter((c) => c.kind === "directory" && !c.name.startsWith("."));
  for (const a of dirs(tree)) {
    if (out.length >= cap) break;
    out.push(tree.name ? `${tree.name}/${a.name}` : a.name);
    for (const b of dirs(a)) {
      if (out.length >= cap) break;
      out.push(tree.name ? `${tree.name}/${a.name}/${b.name}` : `${a.name}/${b.name}`);
    }
  }
  return out;
}

// ---- Snapshot notes ----

export interface SideNote {
  name: string;
  live: boolean;
  unreadable: boolean;
  scannedAt: string | null;
}

function agoOf(at: string | null, now: number): string | null {
  const t = at ? Date.parse(at) : NaN;
  return Number.isFinite(t) ? snapshotAgo(Math.max(0, now - t)) : null;
}

/** One line per side not read live, then the summary line (none when every side was live). */
export function snapshotNotes(sides: readonly SideNote[], now: number): { lines: string[]; summary: string | null } {
  const stored = sides.filter((s) => !s.live);
  const lines = stored.map((s) => {
    const ago = agoOf(s.scannedAt, now);
    return s.unreadable
      ? `Couldn't read ${s.name} · from its snapshot${ago ? `, ${ago}` : ""}`
      : `${s.name} from its snapshot${ago ? `, ${ago}` : ""}`;
  });
  if (stored.length === 0) return { lines, summary: null };
  const times = stored.map((s) => (s.scannedAt ? Date.parse(s.scannedAt) : NaN)).filter(Number.isFinite);
  const oldest = times.length ? snapshotAgo(Math.max(0, now - Math.min(...times))) : null;
  const unreadable = stored.filter((s) => s.unreadable).length;
  let summary: string;
  if (unreadable > 0) {
    const n = unreadable === 1 ? "1 side" : `${unreadable} sides`;
    summary = `Read from stored snapshots. ${n} could not be read from the drive${oldest ? `, and the oldest reading is ${oldest}` : ""}.`;
  } else if (stored.length === 1) summary = `Read from a stored snapshot${oldest ? `, the oldest ${oldest}` : ""}.`;
  else summary = `Read from ${stored.length} stored snapshots${oldest ? `, the oldest ${oldest}` : ""}.`;
  return { lines, summary };
}
