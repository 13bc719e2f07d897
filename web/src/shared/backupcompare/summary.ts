// The Backups tab's headline: how much of the drive has another copy, from a live comparison
// when there is one, else from the recorded checks of its copies.
import type { SourceIndex } from "./checks";
import type { FolderRow } from "./compare";
import { backupLocale } from "./names";
import { backupSize, checkState, formatCount, isStale, nCopies, nFiles, type BackupLink } from "./status";

export type SummaryState = "no_snapshot" | "not_needed" | "none" | "unchecked" | "partial" | "complete";

export interface DriveSummary {
  state: SummaryState;
  tone: "muted" | "warn" | "bad" | "good";
  headline: string;
  /** The headline cut into words and names (copies, folders), for a view that shows names isolated. */
  headlineParts: HeadlinePart[];
  detail: string;
  filesTotal: number;
  filesCovered: number;
  filesMissing: number;
  bytesTotal: number;
  bytesCovered: number;
  bytesMissing: number;
  fraction: number;
  exact: boolean;
  copies: number;
  checked: number;
  offsite: number;
  proven: boolean;
  approximate: boolean;
  caveat: string | null;
  pathsTruncated: boolean;
}

export interface SummaryInput {
  links: readonly BackupLink[];
  notNeeded: boolean;
  hasSnapshot: boolean;
  offsite: number;
  newestScanAt: string | null;
  live: { index: SourceIndex; mask: number } | null;
  selectedName: string | null;
}

function mergedRows(checked: readonly BackupLink[]): FolderRow[] | null {
  const all = checked.map((l) => l.last_check?.folder_coverage ?? []).filter((r) => r.length > 0);
  if (all.length === 0) return null;
  const byKey = new Map<string, FolderRow>();
  const best = new Map<string, number>();
  for (const rows of all)
    for (const r of rows) {
      const k = r.other ? "\u0000other" : r.path;
      const had = byKey.get(k);
      if (!had) {
        byKey.set(k, { ...r });
        best.set(k, r.missing);
        continue;
      }
      had.files = Math.max(had.files, r.files);
      had.bytes = Math.max(had.bytes, r.bytes);
      if (r.missing < best.get(k)!) {
        best.set(k, r.missing);
        had.missing = r.missing;
        had.missingBytes = r.missingBytes;
      }
    }
  return [...byKey.values()];
}

function lastFolder(scope: string): string {
  const parts = scope.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? scope;
}

export interface HeadlinePart {
  text: string;
  name: boolean;
}

/** A headline of words and names: `headline("Every file is on ", { name: label })`. */
function headline(...pieces: (string | { name: string })[]): { headline: string; headlineParts: HeadlinePart[] } {
  const parts = pieces
    .map((p) => (typeof p === "string" ? { text: p, name: false } : { text: p.name, name: true }))
    .filter((p) => p.text !== "");
  return { headline: parts.map((p) => p.text).join(""), headlineParts: parts };
}

export function driveSummary(inp: SummaryInput): DriveSummary {
  const s = summaryOf(inp);
  return s.headlineParts.length > 0 ? s : { ...s, ...headline(s.headline) };
}

function summaryOf(inp: SummaryInput): DriveSummary {
  const copies = inp.links.filter((l) => l.direction === "backed_up_by" && l.status === "active");
  const checked = copies.filter((l) => checkState(l) !== "not_checked");
  const base: DriveSummary = {
    state: "none",
    tone: "muted",
    headline: "",
    headlineParts: [],
    detail: "",
    filesTotal: 0,
    filesCovered: 0,
    filesMissing: 0,
    bytesTotal: 0,
    bytesCovered: 0,
    bytesMissing: 0,
    fraction: 0,
    exact: false,
    copies: copies.length,
    checked: checked.length,
    offsite: inp.offsite,
    proven: checked.length > 0 && checked.every((l) => checkState(l) === "verified"),
    approximate: false,
    caveat: null,
    pathsTruncated: checked.some((l) => !!l.last_check?.paths_truncated),
  };
  if (!inp.hasSnapshot)
    return {
      ...base,
      state: "no_snapshot",
      headline: "Nothing to compare yet",
      detail: "This item has never been indexed, so there is no list of what is on it. Take a snapshot first.",
    };
  if (copies.length === 0)
    return inp.notNeeded
      ? { ...base, state: "not_needed", headline: "No copy needed", detail: "Marked as not needing one." }
      : {
          ...base,
          state: "none",
          headline: "No copy recorded",
          detail: "Add the drive or LTO tape that holds your copy. Fennel Crag compares the two and says what is missing.",
        };
  if (checked.length === 0 && !inp.live)
    return {
      ...base,
      state: "unchecked",
      headline: "Not checked yet",
      detail: `${nCopies(copies.length)} recorded. Nothing has been compared, so we cannot say what is on them.`,
    };

  let filesTotal: number;
  let bytesTotal: number;
  let filesMissing: number;
  let bytesMissing: number;
  const S = inp.selectedName;
  if (inp.live) {
    const { index, mask } = inp.live;
    filesTotal = index.masks.length;
    bytesTotal = 0;
    filesMissing = 0;
    bytesMissing = 0;
    for (let i = 0; i < index.masks.length; i++) {
      bytesTotal += index.sizes[i];
      if ((index.masks[i] & mask) === 0) {
        filesMissing++;
        bytesMissing += index.sizes[i];
      }
    }
  } else {
    const rows = mergedRows(checked);
    const c = checked.map((l) => l.last_check!);
    filesTotal = Math.max(0, ...c.map((x) => x.files_total ?? 0));
    bytesTotal = Math.max(0, ...c.map((x) => x.bytes_total ?? 0), ...(rows ?? []).map((r) => r.bytes));
    if (rows) {
      filesMissing = Math.min(
        filesTotal,
        rows.reduce((a, r) => a + r.missing, 0),
      );
      bytesMissing = rows.reduce((a, r) => a + r.missingBytes, 0);
    } else {
      filesMissing = Math.min(...c.map((x) => (x.files_missing ?? 0) + (x.files_differ ?? 0) + (x.files_dataless_backup ?? 0)));
      bytesMissing = Math.min(...c.map((x) => x.bytes_missing ?? 0));
    }
  }
  const filesCovered = Math.max(0, filesTotal - filesMissing);
  const bytesCovered = Math.max(0, bytesTotal - bytesMissing);
  const fraction = bytesTotal > 0 ? bytesCovered / bytesTotal : filesTotal > 0 ? filesCovered / filesTotal : 0;
  const stale = checked.find((l) => isStale(l, inp.newestScanAt));
  const first = checked[0]?.last_check?.source_scanned_at;
  const caveat =
    stale && first
      ? `Read against the ${new Date(first).toLocaleDateString(backupLocale(), { month: "short", day: "numeric" })} snapshot. This item has been indexed since.`
      : null;
  const fig = {
    ...base,
    filesTotal,
    filesCovered,
    filesMissing,
    bytesTotal,
    bytesCovered,
    bytesMissing,
    fraction,
    exact: !!inp.live,
    approximate: !inp.live && checked.length > 1,
    caveat,
  };
  const total = nFiles(filesTotal);
  if (filesMissing > 0) {
    const tone = checked.some((l) => (l.last_check?.files_differ ?? 0) > 0) ? "bad" : "warn";
    const are = filesMissing === 1 ? "is" : "are";
    const have = filesMissing === 1 ? "has" : "have";
    const head =
      bytesMissing > 0
        ? S
          ? headline(`${backupSize(bytesMissing)} is not on `, { name: S })
          : headline(`${backupSize(bytesMissing)} has no other copy`)
        : S
          ? headline(`${nFiles(filesMissing)} ${are} not on `, { name: S })
          : headline(`${nFiles(filesMissing)} ${have} no other copy`);
    const detail =
      filesCovered === 0
        ? S
          ? `None of the ${total} on this item is on it.`
          : `None of the ${total} on this item is on a copy.`
        : S
          ? `${formatCount(filesCovered)} of ${total} are.`
          : `${formatCount(filesCovered)} of ${total} are on a copy.`;
    return { ...fig, state: "partial", tone, ...head, detail };
  }
  const sized = bytesTotal > 0 ? `, ${backupSize(bytesTotal)}` : "";
  if (!inp.live && checked.length > 0 && checked.every((l) => (l.source_path ?? "") !== "")) {
    const names = [...new Set(checked.map((l) => lastFolder(l.source_path!)))];
    const list =
      names.length === 1
        ? [{ name: names[0] }]
        : names.length === 2
          ? [{ name: names[0] }, " and ", { name: names[1] }]
          : [
              { name: names[0] },
              ", ",
              { name: names[1] },
              ` and ${names.length - 2} more ${names.length - 2 === 1 ? "folder" : "folders"}`,
            ];
    return {
      ...fig,
      state: "partial",
      tone: "warn",
      ...headline("Only ", ...list, ` ${names.length > 1 ? "are" : "is"} on `, S ? { name: S } : "a copy"),
      detail: `${total}${sized}.`,
    };
  }
  return S
    ? { ...fig, state: "complete", tone: "good", ...headline("Every file is on ", { name: S }), detail: `${total}${sized}.` }
    : {
        ...fig,
        state: "complete",
        tone: "good",
        headline: "Every file has another copy",
        detail: `${total}${sized} on ${nCopies(copies.length)}.`,
      };
}

/** The notes the tab adds under the bar. */
export function summaryNotes(s: DriveSummary, recorded: boolean): string[] {
  const out: string[] = [];
  if (s.approximate)
    out.push("Read from the last stored comparison, which judges these copies folder by folder. The shortfall may read wider than it is.");
  if (!s.exact && s.pathsTruncated) out.push("Folder totals are exact. The stored list of individual files is not complete.");
  if (!recorded) out.push("Not saved");
  return out;
}
