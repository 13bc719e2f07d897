// What the Backups tab says: each link's status, the drive's summary, the room bar of a copy,
// re-read reminders, snapshot ages and the CSV of missing files.
import type { FolderRow } from "./compare";
import { backupLocale } from "./names";
import { csvField, csvRow } from "../frame/csv";

export interface BackupCheck {
  files_total?: number | null;
  files_matched?: number | null;
  files_missing?: number | null;
  files_differ?: number | null;
  files_dataless_backup?: number | null;
  bytes_total?: number | null;
  bytes_missing?: number | null;
  method?: string | null;
  paths_truncated?: boolean | null;
  missing_paths?: string[] | null;
  folder_coverage?: FolderRow[] | null;
  source_scanned_at?: string | null;
  backup_scanned_at?: string | null;
}

export interface BackupLink {
  id: string;
  direction: "backed_up_by" | "backs_up";
  status: "active" | "pending" | "declined" | "ended";
  other_drive_id: string | null;
  other_drive_label?: string | null;
  other_account_name?: string | null;
  other_media_kind?: string | null;
  cross_account?: boolean | null;
  source_path?: string | null;
  backup_path?: string | null;
  ignored_paths?: string[] | null;
  group_id?: string | null;
  group_label?: string | null;
  copy_last_read_at?: string | null;
  last_check?: BackupCheck | null;
}

const nf = () => new Intl.NumberFormat(backupLocale());

/** A count with the locale's grouping. */
export function formatCount(n: number): string {
  return nf().format(n);
}

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

/** Sizes in powers of 1000, whole numbers with one decimal below 10 (not for bytes, ".0" dropped). */
export function backupSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "—";
  if (bytes <= 0) return "0 B";
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < UNITS.length - 1) {
    v /= 1000;
    i++;
  }
  if (i === 0) return `${Math.round(v)} B`;
  let text = v < 10 ? v.toFixed(1).replace(/\.0$/, "") : String(Math.round(v));
  if (text === "1000" && i < UNITS.length - 1) {
    i++;
    text = "1";
  }
  return `${text} ${UNITS[i]}`;
}

export function nFiles(n: number): string {
  return n === 1 ? "1 file" : `${formatCount(n)} files`;
}

export function nCopies(n: number): string {
  return n === 1 ? "1 copy" : `${formatCount(n)} copies`;
}

export function linkName(link: BackupLink): string {
  const label = (link.other_drive_label ?? "").trim();
  if (label) return label;
  const owner = (link.other_account_name ?? "").trim();
  if (owner) return owner;
  return link.status === "pending" ? "someone else" : "a deleted item";
}

export type CheckState = "not_checked" | "files_differ" | "files_missing" | "placeholders" | "files_match" | "verified";

export function checkState(link: BackupLink): CheckState {
  const c = link.last_check;
  if (!c || !((c.files_total ?? 0) > 0)) return "not_checked";
  if ((c.files_differ ?? 0) > 0) return "files_differ";
  if ((c.files_missing ?? 0) > 0) return "files_missing";
  if ((c.files_dataless_backup ?? 0) > 0) return "placeholders";
  if (c.method === "name_size") return "files_match";
  return "verified";
}

/** A recorded check is stale when it read an older scan than the drive's newest. */
export function isStale(link: BackupLink, newestScanAt: string | null | undefined): boolean {
  const at = link.last_check?.source_scanned_at;
  if (!at || !newestScanAt) return false;
  return Date.parse(at) < Date.parse(newestScanAt);
}

export type Tone = "muted" | "warn" | "bad" | "good" | "info";

export interface LinkStatus {
  name: string;
  held: number;
  total: number;
  fraction: number;
  note: string | null;
  complete: boolean;
  count: string;
  tone: Tone;
}

export function linkStatus(link: BackupLink): LinkStatus {
  const name = linkName(link);
  const base = { name, held: 0, total: 0, fraction: 0, complete: false };
  if (link.status === "declined") return { ...base, note: "They do not have it", count: "none", tone: "warn" };
  if (link.status === "ended") return { ...base, note: "This copy is gone", count: "none", tone: "warn" };
  if (link.status === "pending") return { ...base, note: "Waiting for them to confirm", count: "pending", tone: "muted" };
  const c = link.last_check;
  if (!c) return { ...base, note: "Not checked yet", count: "not checked", tone: "muted" };
  const missing = c.files_missing ?? 0;
  const differ = c.files_differ ?? 0;
  const dataless = c.files_dataless_backup ?? 0;
  const parts: string[] = [];
  if (missing > 0) parts.push(`${formatCount(missing)} missing`);
  if (differ > 0) parts.push(`${formatCount(differ)} different`);
  if (dataless > 0) parts.push(`${formatCount(dataless)} not downloaded`);
  const note = parts.length > 0 ? parts.join(", ") : null;
  const held = c.files_matched ?? 0;
  const total = c.files_total ?? 0;
  const bytesTotal = c.bytes_total ?? 0;
  const bytesHeld = bytesTotal - (c.bytes_missing ?? 0);
  const fraction = bytesTotal > 0 ? bytesHeld / bytesTotal : total > 0 ? held / total : 0;
  let count: string;
  if (held <= 0) count = bytesTotal > 0 ? `none of ${backupSize(bytesTotal)}` : total > 0 ? `none of ${formatCount(total)}` : "none";
  else if (held >= total) count = `all ${formatCount(total)}`;
  else count = bytesTotal > 0 ? `${backupSize(bytesHeld)} of ${backupSize(bytesTotal)}` : `${formatCount(held)} of ${formatCount(total)}`;
  const tone: Tone = differ > 0 ? "bad" : note ? "warn" : c.method === "name_size" ? "info" : "good";
  return { name, held, total, fraction, note, complete: !note && total > 0 && held >= total, count, tone };
}

// ---- Room bar ----

export interface RoomBar {
  drivePct: number;
  backedPct: number;
  addPct: number;
  otherPct: number;
  overPct: number;
  used: number;
  backed: number;
  fitting: number;
  short: number;
  left: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The bytes a copy leaves free on its destination, whatever it copies. */
export const COPY_KEEP_FREE = 2_147_483_648;
/** How the drive's reserve reads in the views. */
export const KEEPS_FREE_TEXT = "keeps 2 GB free";

/** What a copy may write to a destination with `free` bytes free: the free space less the reserve, at least 0. */
export function copyBudget(free: number): number {
  return Number.isFinite(free) ? Math.max(0, free - COPY_KEEP_FREE) : 0;
}

export interface CopyFit {
  files: number;
  bytes: number;
  /** Files, in order, that the copy would leave out for space. */
  short: number;
  shortBytes: number;
}

/**
 * Which of the files, taken in order, the copy's plan takes within the budget of a destination
 * with `free` bytes free: each counts at whole blocks plus 4096 bytes, as the copy counts them.
 */
export function copyFit(sizes: Iterable<number>, free: number, blockSize = 4096): CopyFit {
  let budget = copyBudget(free);
  const block = Math.max(1, blockSize);
  const out: CopyFit = { files: 0, bytes: 0, short: 0, shortBytes: 0 };
  for (const size of sizes) {
    const need = Math.ceil(Math.max(0, size) / block) * block + 4096;
    if (need > budget) {
      out.short++;
      out.shortBytes += size;
      continue;
    }
    budget -= need;
    out.files++;
    out.bytes += size;
  }
  return out;
}

/** The offer's sentence for the files a copy leaves out for space, or null when all fit. */
export function copyShortText(fit: CopyFit, drive: string): string | null {
  if (fit.short === 0) return null;
  if (fit.files === 0) return `Nothing fits on ${drive}: a copy ${KEEPS_FREE_TEXT} on the drive.`;
  return `${fit.short === 1 ? "1 file does" : `${fit.short} files do`} not fit (${backupSize(fit.shortBytes)}): a copy ${KEEPS_FREE_TEXT} on ${drive}.`;
}

export function roomBar(total: number, free: number, add: number, alreadyOn: number): RoomBar {
  const fr = clamp(free, 0, Math.max(0, total));
  const used = Math.max(0, total) - fr;
  const backed = clamp(alreadyOn, 0, used);
  const other = used - backed;
  const fitting = Math.min(Math.max(0, add), copyBudget(fr));
  const short = Math.max(0, add) - fitting;
  const left = short > 0 ? 0 : fr - fitting;
  if (total <= 0) return { drivePct: 100, backedPct: 0, addPct: 0, otherPct: 0, overPct: 0, used, backed, fitting, short, left };
  const overPct = short > 0 ? Math.max(6, (short / (total + short)) * 100) : 0;
  const drivePct = 100 - overPct;
  const addPct = fitting > 0 ? Math.max(1.5, (fitting / total) * 100) : 0;
  const backedPct = backed > 0 ? Math.min(100 - addPct, Math.max(1.5, (backed / total) * 100)) : 0;
  const otherPct = clamp((other / total) * 100, 0, Math.max(0, 100 - addPct - backedPct));
  return { drivePct, backedPct, addPct, otherPct, overPct, used, backed, fitting, short, left };
}

/** The line under the bar. */
export function roomLine(bar: RoomBar, withBar = true, free = 0): string[] {
  if (bar.short > 0) return [`${backupSize(bar.short)} short`, `the drive ${KEEPS_FREE_TEXT}`];
  return [`+${backupSize(bar.fitting)}`, withBar ? `leaves ${backupSize(bar.left)}` : `of ${backupSize(free)} free`];
}

export function freeSpaceFailure(name: string): string {
  return `Couldn\u2019t read the free space on ${name}. The copy stops when the drive is full and says what did not fit.`;
}

// ---- Re-read reminders ----

const MONTH_MS = (365.25 / 12) * 24 * 3600 * 1000;

/** Whole months since the copy was last read, or null when it is not due (or cannot be). */
export function dueMonths(link: BackupLink, intervalMonths: number, now: number): number | null {
  if (intervalMonths <= 0 || link.status !== "active" || !link.last_check) return null;
  if (link.cross_account && link.direction === "backed_up_by") return null;
  const at = link.copy_last_read_at ? Date.parse(link.copy_last_read_at) : NaN;
  if (!Number.isFinite(at)) return null;
  const months = Math.floor((now - at) / MONTH_MS);
  return months >= intervalMonths ? months : null;
}

export function lastReadText(months: number): string {
  if (months >= 24) return `Last read ${Math.floor(months / 12)} years ago`;
  return `Last read ${months} ${months === 1 ? "month" : "months"} ago`;
}

// ---- Snapshot notes ----

export function snapshotAgo(ms: number): string {
  const min = Math.floor(ms / 60_000);
  if (min < 2) return "just now";
  if (min < 60) return `${min} minutes ago`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} ${h === 1 ? "hour" : "hours"} ago`;
  const d = Math.floor(h / 24);
  return `${d} ${d === 1 ? "day" : "days"} ago`;
}

/** "indexed {when}" of a candidate's latest scan. */
export function indexedWhen(scannedAt: string | null | undefined, now: number): string {
  if (!scannedAt) return "never indexed";
  const t = Date.parse(scannedAt);
  if (!Number.isFinite(t)) return "indexed at some point";
  const days = Math.floor((now - t) / 86_400_000);
  if (days <= 0) return "indexed today";
  if (days === 1) return "indexed yesterday";
  if (days < 30) return `indexed ${days} days ago`;
  if (days < 365) return `indexed ${Math.floor(days / 30)} months ago`;
  if (days < 730) return "indexed a year ago";
  return `indexed ${Math.floor(days / 365)} years ago`;
}

// ---- Export of missing files ----

export { csvField };

export function missingCsv(paths: readonly string[], source: string, backup: string, cut?: { total: number } | null): string {
  const lines = ["path,source,backup", ...paths.map((p) => csvRow([p, source, backup]))];
  if (cut) lines.push(csvField(`# ${paths.length} of ${cut.total} listed`));
  return lines.join("\n") + "\n";
}

export function missingCsvName(label: string | null | undefined, cragId: string | null | undefined): string {
  const base = (label ?? "").trim() || (cragId ?? "").trim() || "drive";
  return `${base.replace(/[^\p{L}\p{N}_-]+/gu, "_")}_missing.csv`;
}

// ---- Leftovers sentence ----

export interface LeftoverSideInfo {
  drive: string;
  files: number;
  bytes: number;
}

export function leftoverSentence(sides: readonly LeftoverSideInfo[]): string | null {
  const with_ = sides.filter((s) => s.files > 0);
  if (with_.length === 0) return null;
  const [first, ...rest] = with_;
  const head =
    first.files === 1
      ? `1 leftover file from an interrupted copy is on ${first.drive} (${backupSize(first.bytes)})`
      : `${formatCount(first.files)} leftover files from an interrupted copy are on ${first.drive} (${backupSize(first.bytes)})`;
  return (
    [head, ...rest.map((s) => `${formatCount(s.files)} on ${s.drive} (${backupSize(s.bytes)})`)].join(" and ") +
    ". They are not counted above."
  );
}

const GONE = /os error 2(?![0-9A-Za-z])|no such file/i;

/** The report after "Remove them": failures saying the file is already gone count as removed. */
export function leftoverRemovalText(removed: number, bytesFreed: number, failures: readonly string[]): string {
  const real = failures.filter((f) => !GONE.test(f));
  const count = removed + (failures.length - real.length);
  let out = `Removed ${count === 1 ? "1 leftover file" : `${formatCount(count)} leftover files`}${bytesFreed > 0 ? `, ${backupSize(bytesFreed)} freed` : ""}.`;
  if (real.length > 0) out += ` ${nFiles(real.length)} could not be removed: ${real[0]}`;
  return out;
}
