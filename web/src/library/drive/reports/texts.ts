// The texts of the Reports tab's "Verify integrity" card: the receipt of the newest
// verification and the short lines of the earlier ones.
import { fileCount, mismatchText, num, problemNames } from "../../../shared/verify";

export interface VerificationRow {
  verification_status: string | null;
  file_count: number | null;
  mismatch_count: number | null;
  unreadable_count: number | null;
  baseline: boolean | null;
  /** Online-only files of an "unverified" verification. */
  online_only?: number | null;
  /** The verification's problem files, named in a mismatch's receipt. */
  problem_files?: { path?: string | null; kind?: string | null }[] | null;
}

const onlineOnly = (t: number, long: boolean) =>
  t >= 200 ? num(t) + "+" + (long ? " files" : "") : num(t) + (long ? (t === 1 ? " file" : " files") : "");

/** The receipt's text; `ok` says whether it gets the check mark. */
export function receiptText(r: VerificationRow): { text: string; ok: boolean } {
  const n = r.file_count ?? 0;
  if (r.verification_status === "mismatch") {
    const named = problemNames(r.problem_files);
    return { text: mismatchText(r.mismatch_count ?? 0, r.unreadable_count) + (named ? ": " + named : ""), ok: false };
  }
  if (r.verification_status === "unverified") return { text: onlineOnly(r.online_only ?? 0, true) + " online-only, not read", ok: false };
  if (r.baseline) return { text: "Baseline recorded · " + fileCount(n), ok: true };
  return { text: "Verified intact — " + num(n) + " files", ok: true };
}

/** An earlier verification's short text; `amber` for "mismatch" and "unverified". */
export function earlierText(r: VerificationRow): { text: string; amber: boolean } {
  const n = r.file_count ?? 0;
  if (r.verification_status === "mismatch") {
    const m = r.mismatch_count ?? 0;
    const u = r.unreadable_count;
    if (u === null || u === undefined) return { text: num(m) + " failed", amber: true };
    const rr = Math.min(u, m);
    const c = m - rr;
    if (c > 0 && rr > 0) return { text: num(c) + " changed, " + num(rr) + " unreadable", amber: true };
    if (rr > 0) return { text: fileCount(rr) + " could not be read", amber: true };
    return { text: fileCount(c) + " changed", amber: true };
  }
  if (r.verification_status === "unverified") return { text: onlineOnly(r.online_only ?? 0, false) + " online-only", amber: true };
  if (r.baseline) return { text: "Baseline recorded", amber: false };
  return { text: num(n) + " files intact", amber: false };
}

export const WHEN_NOTE = "Now takes minutes to hours. Tonight runs 10pm to 6am, while your Mac is idle.";
