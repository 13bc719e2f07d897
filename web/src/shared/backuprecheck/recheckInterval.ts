// The backup re-check interval in months: a column of the user's hosted profile, read once per
// user and kept in memory. Missing or not a number reads 12; below 1 reads 0 (never); else its
// whole part. A failed read answers 12 and is not kept.
import { hosted } from "../hosted";
import { toHostedError } from "../hosted/errors";

export const DEFAULT_RECHECK_MONTHS = 12;
const kept = new Map<string, number>();

export function recheckMonthsOf(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n)) return DEFAULT_RECHECK_MONTHS;
  if (n < 1) return 0;
  return Math.trunc(n);
}

export async function fetchRecheckMonths(userId: string): Promise<number> {
  const had = kept.get(userId);
  if (had !== undefined) return had;
  try {
    const { data, error } = await hosted().from("profiles").select("backup_recheck_months").eq("id", userId).maybeSingle();
    if (error) return DEFAULT_RECHECK_MONTHS;
    const months = recheckMonthsOf((data as { backup_recheck_months?: unknown } | null)?.backup_recheck_months);
    kept.set(userId, months);
    return months;
  } catch {
    return DEFAULT_RECHECK_MONTHS;
  }
}

/** Stores the interval; raises the service's message, or "Couldn't save the interval." when no row changed. */
export async function saveRecheckMonths(userId: string, months: number): Promise<void> {
  const { data, error } = await hosted().from("profiles").update({ backup_recheck_months: months }).eq("id", userId).select("id");
  if (error) throw toHostedError(error);
  if (!Array.isArray(data) || data.length === 0) throw new Error("Couldn't save the interval.");
  kept.set(userId, months);
}
