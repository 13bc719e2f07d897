// What a finished copy says: the timing line, the outcome sentences, and the checksums it
// read for each side (the "copyreads-" entries).
import type { CopyTimings } from "./estimate";
import type { FileNode } from "../verify/tree";
import { csvField, csvRow } from "../frame/csv";
import { KEEPS_FREE_TEXT } from "../backupcompare/status";

export interface CopiedEntry {
  rel: string;
  dest: string;
  size: number;
  checksum: string;
  verified_against_source?: boolean;
  src_mtime_ms?: number | null;
  dest_mtime_ms?: number | null;
  /** False when the time set on the copy did not hold on the drive. */
  time_kept?: boolean;
}

export interface CopyReport {
  copied: CopiedEntry[];
  replaced: { rel: string; dest: string; size: number; superseded_to: string }[];
  skipped: { rel: string; reason: string }[];
  failed?: { rel: string; reason: string }[];
  unverified: { rel: string; reason: string }[];
  bytes_copied: number;
  cancelled: boolean;
  free_bytes_before?: number;
  skipped_for_space: number;
  read_back: boolean;
  skipped_placeholders: number;
  /** False when a copy's modification time did not hold: the drive keeps the time of the copy. */
  times_kept?: boolean;
  timings?: CopyTimings | null;
}

export function cancelledReport(): CopyReport {
  return {
    copied: [],
    replaced: [],
    skipped: [],
    failed: [],
    unverified: [],
    bytes_copied: 0,
    cancelled: true,
    skipped_for_space: 0,
    read_back: false,
    skipped_placeholders: 0,
  };
}

const STEP_LABELS: [keyof CopyTimings, string][] = [
  ["read_ms", "read"],
  ["write_ms", "write"],
  ["hash_ms", "hash"],
  ["file_sync_ms", "fsync"],
  ["batch_sync_ms", "sync"],
  ["read_back_ms", "read-back"],
  ["open_ms", "open"],
  ["rename_ms", "rename"],
  ["metadata_ms", "metadata"],
  ["emit_ms", "progress"],
  ["plan_ms", "plan"],
];

/** "{files} files · {GB} GB in {s}s = {MB/s} MB/s · {workers} workers — steps of 1 s or more". */
export function timingSummary(t: CopyTimings): string {
  const files = t.files ?? 0;
  const bytes = t.bytes ?? 0;
  const secs = Math.round(Math.max(t.wall_ms ?? 0, 1) / 1000);
  const mbps = secs > 0 ? Math.round(bytes / 1e6 / secs) : Math.round(bytes / 1e6 / (Math.max(t.wall_ms ?? 0, 1) / 1000));
  const workers = t.workers ?? 1;
  let line = `${files} ${files === 1 ? "file" : "files"} · ${(bytes / 1e9).toFixed(1)} GB in ${secs}s = ${mbps} MB/s · ${workers} ${workers === 1 ? "worker" : "workers"}`;
  const steps = STEP_LABELS.map(([k, label]) => [label, Number(t[k] ?? 0)] as const)
    .filter(([, ms]) => ms >= 1000)
    .sort((a, b) => b[1] - a[1]);
  if (steps.length) line += " — " + steps.map(([label, ms]) => `${label} ${Math.floor(ms / 1000)}s`).join(", ");
  return line;
}

const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

export const TIMES_NOT_KEPT_TEXT = "times not kept on this drive";

/** The single copy's outcome sentences (without the re-arrangement notes), joined and ended with ".". */
export function outcomeSentences(r: CopyReport, o: { readBack: boolean; didNotFit?: number }): string[] {
  const out: string[] = [`Copied ${n(r.copied.length, "file", "files")}`];
  const failedRels = new Set((r.failed ?? []).map((f) => f.rel));
  const skipped = r.skipped.filter((s) => !failedRels.has(s.rel)).length - r.skipped_for_space - r.skipped_placeholders;
  if (skipped > 0) out.push(`${skipped} skipped, already there${r.failed ? "" : " or unreadable"}`);
  if (r.skipped_placeholders > 0) out.push(`${n(r.skipped_placeholders, "cloud placeholder", "cloud placeholders")} not copied`);
  if (r.replaced.length > 0) out.push(`${r.replaced.length} replaced an older version, kept in .fennelcrag-superseded`);
  if (r.unverified.length > 0) out.push(`${r.unverified.length} could not be verified and were kept as .unverified`);
  if (!o.readBack) out.push("not read back");
  if (r.times_kept === false && r.copied.length > 0) out.push(TIMES_NOT_KEPT_TEXT);
  const fit = o.didNotFit ?? r.skipped_for_space;
  if (fit > 0) out.push(`${fit} did not fit: the drive ${KEEPS_FREE_TEXT}`);
  if (r.cancelled) out.push("stopped early");
  return out;
}

export function joinSentences(parts: readonly string[]): string {
  return parts.filter((p) => p !== "").join(". ") + ".";
}

export interface SideReading {
  path: string;
  size: number;
  checksum: string;
  mtime: number;
}

const HEX16 = /^[0-9a-fA-F]{16}$/;

function relTo(root: string, path: string): string | null {
  const r = root.replace(/\/+$/, "");
  return path.startsWith(r + "/") ? path.slice(r.length + 1) : null;
}

/**
 * The readings of a copy for both sides: source paths relative to `sourceRoot` (the item's
 * `source` is looked up by `rel`), backup paths relative to `destRoot` (with read-back only).
 */
export function copyReadings(
  r: CopyReport,
  items: ReadonlyMap<string, { source: string }>,
  sourceRoot: string,
  destRoot: string,
): { source: SideReading[]; backup: SideReading[] } {
  const source: SideReading[] = [];
  const backup: SideReading[] = [];
  if (r.cancelled && r.copied.length === 0) return { source, backup };
  for (const c of r.copied) {
    if (!HEX16.test(c.checksum ?? "")) continue;
    const sum = c.checksum.toLowerCase();
    const src = items.get(c.rel)?.source;
    const sp = src ? relTo(sourceRoot, src) : null;
    if (sp && typeof c.src_mtime_ms === "number" && Number.isFinite(c.src_mtime_ms) && c.src_mtime_ms > 0)
      source.push({ path: sp, size: c.size, checksum: sum, mtime: c.src_mtime_ms });
    const dp = relTo(destRoot, c.dest);
    if (r.read_back && dp && typeof c.dest_mtime_ms === "number" && Number.isFinite(c.dest_mtime_ms) && c.dest_mtime_ms > 0)
      backup.push({ path: dp, size: c.size, checksum: sum, mtime: c.dest_mtime_ms });
  }
  return { source, backup };
}

/** A "copyreads-" payload with the new readings merged over the old (newer wins per path). */
export function mergeReadingsText(old: string | null, add: readonly SideReading[], now: number): string {
  const rows = new Map<string, unknown[]>();
  try {
    const doc = old ? JSON.parse(old) : null;
    if (doc?.v === 2 && Array.isArray(doc.files))
      for (const row of doc.files) if (Array.isArray(row) && typeof row[0] === "string") rows.set(row[0], row);
  } catch {
    // an unreadable entry is replaced
  }
  for (const a of add) rows.set(a.path, [a.path, a.size, a.checksum, now, a.mtime]);
  return JSON.stringify({ v: 2, files: [...rows.values()] });
}

// ---- A backup set's file list ----

// eslint-disable-next-line no-control-regex -- control characters are what this replaces
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/g;

/** The set list's file name: control characters and runs of reserved characters turned into "_". */
export function setCsvName(setName: string): string {
  const s = setName
    .replace(CONTROL_CHARS, "_")
    .replace(/[/\\:*?"<>|]+/g, "_")
    .trim();
  return `${s || "Set"}.csv`;
}

const field = csvField;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** The CSV of a whole set written to one of its drives (`thisDrive`). */
export function setCsv(o: {
  setName: string;
  source: string;
  drives: readonly string[];
  thisDrive: string;
  files: readonly { path: string; size: number; drives: readonly string[] }[];
  sizeText: (bytes: number) => string;
  date: Date;
}): string {
  const count = (d: string) => o.files.filter((f) => f.drives.includes(d)).length;
  const others = o.drives.filter((d) => d !== o.thisDrive).sort((a, b) => a.localeCompare(b));
  const nf = (k: number) => `${k} ${k === 1 ? "file" : "files"}`;
  const lines = [
    field(o.setName),
    field(`A backup of ${o.source}, split across ${o.drives.length} ${o.drives.length === 1 ? "drive" : "drives"}.`),
    "",
  ];
  lines.push(`${field(`This drive (${o.thisDrive})`)},${nf(count(o.thisDrive))}`);
  for (const d of others) lines.push(`${field(d)},${nf(count(d))}`);
  const none = o.files.filter((f) => f.drives.length === 0).length;
  if (none) lines.push(`Not copied yet,${nf(none)}`);
  lines.push("", `Fennel Crag · ${MONTHS[o.date.getMonth()]} ${o.date.getDate()}, ${o.date.getFullYear()}`, "", "Path,Size,Drive");
  for (const d of [o.thisDrive, ...others])
    for (const f of o.files) if (f.drives.includes(d)) lines.push(csvRow([f.path, o.sizeText(f.size), d]));
  return lines.join("\n") + "\n";
}

/**
 * Writes a side's readings into a stored tree: a file at the reading's path (below the tree's
 * root; the reading's first component is the volume's name), of the same size and modification
 * time and without a checksum, takes the reading's. Answers how many files changed.
 */
export function applyReadingsToTree(tree: FileNode, readings: readonly SideReading[]): number {
  let changed = 0;
  for (const r of readings) {
    const parts = r.path.split("/").slice(1);
    let node: FileNode | undefined = tree;
    for (const p of parts) node = node?.children?.find((c) => c.name === p);
    if (!node || node.kind !== "file" || node.checksum || node.size !== r.size) continue;
    if (node.lastModified === undefined || Math.floor(node.lastModified) !== Math.floor(r.mtime)) continue;
    node.checksum = r.checksum;
    node.algo = "xxhash64";
    changed++;
  }
  return changed;
}
