// Verdict rules of a scan, its list of problem files and the one-line summary, and the deferred
// verdict of a verify that was saved before its reference could be read.
import { compareTrees } from "./compare";
import { type FileNode, forEachFile, hasAnyChecksum } from "./tree";

export type Verification = "indexed" | "verified" | "unverified" | "mismatch";
export type ProblemKind = "corrupt" | "truncated" | "unreadable" | "online_only";
export interface ProblemFile {
  path: string;
  kind: ProblemKind;
}

export const PROBLEM_LIMIT = 200;

export interface VerdictInput {
  deep: boolean;
  corruptionCount: number;
  truncatedCount: number;
  unreadableCount?: number;
  unreadableFolders?: number;
  onlineOnlyCount?: number;
}
export interface Verdict {
  verification: Verification;
  mismatchCount: number;
  unreadableCount: number;
}

export function snapshotVerdict(i: VerdictInput): Verdict {
  if (!i.deep) return { verification: "indexed", mismatchCount: 0, unreadableCount: 0 };
  const unreadable = (i.unreadableCount ?? 0) + (i.unreadableFolders ?? 0);
  const bad = i.corruptionCount + i.truncatedCount + unreadable;
  if (bad > 0) return { verification: "mismatch", mismatchCount: bad, unreadableCount: unreadable };
  return { verification: (i.onlineOnlyCount ?? 0) > 0 ? "unverified" : "verified", mismatchCount: 0, unreadableCount: unreadable };
}

/** A path without its first component (the tree's root name). */
export function dropRoot(path: string): string {
  const i = path.indexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

/** Placeholder files of a tree, depth-first in child order, at most `limit`. */
export function onlineOnlyPaths(tree: FileNode | null | undefined, limit = PROBLEM_LIMIT): string[] {
  const out: string[] = [];
  forEachFile(tree, (p, n) => {
    if (n.dataless && out.length < limit) out.push(p);
  });
  return out;
}

export interface ProblemInput {
  verification: Verification;
  corruption: string[];
  truncated: string[];
  unreadable?: string[];
  unreadableFolderPaths?: string[];
  tree?: FileNode | null;
}

export function buildProblemFiles(i: ProblemInput): ProblemFile[] {
  const out: ProblemFile[] = [];
  const add = (paths: string[] | undefined, kind: ProblemKind, strip: boolean) => {
    for (const p of paths ?? []) {
      if (out.length >= PROBLEM_LIMIT) return;
      out.push({ path: strip ? dropRoot(p) : p.replace(/^\/+/, ""), kind });
    }
  };
  add(i.corruption, "corrupt", true);
  add(i.truncated, "truncated", true);
  add(i.unreadable, "unreadable", false);
  add(i.unreadableFolderPaths, "unreadable", false);
  if (out.length === 0 && i.verification === "unverified") {
    for (const p of onlineOnlyPaths(i.tree)) out.push({ path: p, kind: "online_only" });
  }
  return out;
}

const nf = new Intl.NumberFormat();
export const num = (n: number) => nf.format(n);
/** "1 file", "2 files", with digit grouping. */
export function fileCount(n: number): string {
  return num(n) + (n === 1 ? " file" : " files");
}

/** The names of a verification's damaged files: up to `most`, then "and n more"; "" when none are listed. */
export function problemNames(problems: readonly { path?: string | null; kind?: string | null }[] | null | undefined, most = 3): string {
  const names = (problems ?? [])
    .filter((p) => p && p.kind !== "online_only" && typeof p.path === "string" && p.path !== "")
    .map((p) => p.path!.replace(/\/+$/, "").slice(p.path!.replace(/\/+$/, "").lastIndexOf("/") + 1));
  if (names.length === 0) return "";
  return names.length <= most ? names.join(", ") : `${names.slice(0, most).join(", ")} and ${names.length - most} more`;
}

/** "n file(s) changed unexpectedly" and its kin, for a mismatch with or without an unreadable count. */
export function mismatchText(m: number, u: number | null | undefined): string {
  if (u === null || u === undefined) return fileCount(m) + " failed verification";
  const k = Math.min(u, m);
  const c = m - k;
  if (c > 0 && k > 0) return fileCount(c) + " changed, " + num(k) + " could not be read";
  if (k > 0) return fileCount(k) + " could not be read";
  return fileCount(c) + " changed unexpectedly";
}

export interface SummaryInput {
  verification: Verification;
  fileCount: number;
  mismatchCount: number;
  unreadableCount?: number | null;
  comparePending?: boolean;
  baseline?: boolean;
  datalessCount?: number;
  changes?: { added: number; removed: number; edited: number; moved: number } | null;
  changedCount?: number;
  removedCount?: number;
  resumedCount?: number;
  /** The damaged files, named after a mismatch. */
  problems?: readonly { path?: string | null; kind?: string | null }[] | null;
}

export function summaryText(s: SummaryInput): string {
  const N = num(s.fileCount);
  const placeholders = s.datalessCount ?? 0;
  let head: string;
  if (s.verification === "indexed") head = N + " files recorded";
  else if (s.verification === "mismatch") {
    const named = problemNames(s.problems);
    head = mismatchText(s.mismatchCount, s.unreadableCount) + (named ? ": " + named : "");
  } else if (s.comparePending) head = N + " files read, compared when it syncs";
  else if (s.verification === "unverified") head = num(placeholders) + (placeholders === 1 ? " file" : " files") + " online-only, not read";
  else if (s.baseline) head = N + " files read and checksummed, baseline recorded";
  else {
    const ch = s.changes;
    const any = !!ch && ch.added + ch.removed + ch.edited + ch.moved > 0;
    head = N + (any ? " files verified, no damage found" : " files verified, unchanged since the last verify");
  }
  const extras: string[] = [];
  if (s.verification === "verified" && !s.baseline && !s.comparePending && s.changes) {
    const c = s.changes;
    const parts = (
      [
        ["added", c.added],
        ["removed", c.removed],
        ["edited", c.edited],
        ["moved", c.moved],
      ] as const
    )
      .filter(([, n]) => n > 0)
      .map(([w, n]) => num(n) + " " + w);
    if (parts.length > 0) extras.push(parts.join(", ") + " since the last verify");
  }
  if (s.verification !== "unverified" && placeholders > 0) {
    extras.push(num(placeholders) + (s.verification === "indexed" ? " online-only" : " online-only, not read"));
  }
  if (s.verification !== "indexed") {
    if (s.changedCount) extras.push(num(s.changedCount) + " changed during check");
    if (s.removedCount) extras.push(num(s.removedCount) + " removed during check");
    if (s.resumedCount) extras.push(num(s.resumedCount) + " read before the restart");
  }
  return extras.length > 0 ? head + " (" + extras.join(", ") + ")" : head;
}

export const COMPARE_PENDING = "__fc_compare_pending";

/**
 * Rewrites a queued row's verdict fields against the reference tree now that it could be read,
 * and drops the compare marker.
 */
export function settleQueuedVerify(row: Record<string, unknown>, referenceTree: FileNode | null | undefined): void {
  delete row[COMPARE_PENDING];
  const tree = (row.file_tree ?? null) as FileNode | null;
  const diff = referenceTree && tree ? compareTrees(referenceTree, tree) : null;
  const corrupt = (diff?.corruption ?? []).map(dropRoot);
  const truncated = (diff?.truncated ?? []).map(dropRoot);
  const unreadable = typeof row.unreadable_count === "number" ? row.unreadable_count : 0;
  const bad = corrupt.length + truncated.length + unreadable;
  const status: Verification = bad > 0 ? "mismatch" : row.verification_status === "unverified" ? "unverified" : "verified";
  const earlier = Array.isArray(row.problem_files) ? (row.problem_files as ProblemFile[]) : [];
  const problems: ProblemFile[] = [
    ...corrupt.map((path) => ({ path, kind: "corrupt" as const })),
    ...truncated.map((path) => ({ path, kind: "truncated" as const })),
    ...earlier.filter((p) => p.kind === "unreadable"),
    ...(status === "unverified" ? earlier.filter((p) => p.kind === "online_only") : []),
  ].slice(0, PROBLEM_LIMIT);
  row.verification_status = status;
  row.problem_files = problems;
  row.mismatch_count = bad;
  row.baseline = !hasAnyChecksum(referenceTree);
}
