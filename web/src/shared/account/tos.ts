// The terms gate's rules: which recorded consent still counts, reading the newest consent of a
// user and recording a new one.
import { hosted } from "../hosted";
import { toHostedError } from "../hosted/errors";
import { realClock, type Clock } from "../frame/clock";

/** The version of the terms this build asks for and records. */
export const TOS_VERSION = "3.6";
/** The lowest version that counts as consent for good. */
export const TOS_MIN_VERSION = "3.0";
/** Consent to an older version counts only before this moment. */
export const TOS_GRACE_UNTIL = Date.parse("2026-09-18T00:00:00Z");

/** Major and minor of a "M.N" text; anything else counts as 0.0. */
function majorMinor(v: string): [number, number] {
  const m = /^(\d+)\.(\d+)$/.exec(v.trim());
  return m ? [Number(m[1]), Number(m[2])] : [0, 0];
}

function atLeast(v: string, min: string): boolean {
  const [a, b] = majorMinor(v);
  const [c, d] = majorMinor(min);
  return a !== c ? a > c : b >= d;
}

export function tosConsentCurrent(version: string | null | undefined, now: number): boolean {
  if (version === null || version === undefined) return false;
  if (atLeast(version, TOS_MIN_VERSION)) return true;
  return now < TOS_GRACE_UNTIL;
}

/** Whether the user's newest consent counts; a failed read lets the user through. */
export async function hasTosConsent(userId: string, clock: Clock = realClock): Promise<boolean> {
  try {
    const { data, error } = await hosted()
      .from("tos_consents")
      .select("tos_version")
      .eq("user_id", userId)
      .order("agreed_at", { ascending: false })
      .limit(1);
    if (error) throw toHostedError(error);
    const row = (data as { tos_version?: unknown }[] | null)?.[0];
    return tosConsentCurrent(typeof row?.tos_version === "string" ? row.tos_version : null, clock.now());
  } catch (e) {
    console.warn("hasTosConsent: read failed, assuming present:", e);
    return true;
  }
}

/** Records the user's agreement to `version` now; answers the error, or null. */
export async function recordTosConsent(userId: string, version: string, clock: Clock = realClock): Promise<Error | null> {
  try {
    const { error } = await hosted()
      .from("tos_consents")
      .insert({ user_id: userId, agreed_at: new Date(clock.now()).toISOString(), tos_version: version });
    return error ? toHostedError(error) : null;
  } catch (e) {
    return e instanceof Error ? e : new Error(String(e));
  }
}
