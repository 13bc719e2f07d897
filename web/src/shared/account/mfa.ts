// The two-factor rules: the session's assurance level, the account's verified authenticator,
// whether a code is due, verifying a code and using a recovery code. The module works on the
// client given to `setMfaClient` (the page's hosted client).
import type { Factor, Session, SupabaseClient } from "@supabase/supabase-js";
import { HostedError, toHostedError } from "../hosted/errors";
import { invokeFunction } from "../hosted/functions";
import { refreshSession } from "../hosted/session";

export interface FactorLike {
  id: string;
  factor_type?: string;
  status?: string;
  created_at?: string;
}

let client: SupabaseClient | null = null;
export function setMfaClient(c: SupabaseClient | null): void {
  client = c;
}
function mfaClient(): SupabaseClient {
  if (!client) throw new Error("mfaActions: setMfaClient() was not called");
  return client;
}

function base64UrlJson(part: string): unknown {
  const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
}

/** "aal2" when the access token's claims say so, else "aal1" (also when it cannot be read). */
export function sessionAal(session: Pick<Session, "access_token"> | null | undefined): "aal1" | "aal2" {
  const parts = (session?.access_token ?? "").split(".");
  if (parts.length < 2) return "aal1";
  try {
    const claims = base64UrlJson(parts[1]) as { aal?: unknown } | null;
    return claims && claims.aal === "aal2" ? "aal2" : "aal1";
  } catch {
    return "aal1";
  }
}

/** The oldest verified TOTP factor, or null. */
export function firstVerifiedTotp<F extends FactorLike>(factors: readonly F[] | null | undefined): F | null {
  let best: F | null = null;
  for (const f of factors ?? []) {
    if (f.factor_type !== "totp" || f.status !== "verified") continue;
    if (best === null || (f.created_at ?? "") < (best.created_at ?? "")) best = f;
  }
  return best;
}

/** Whether a code is due: an aal1 session whose user lists a verified factor, or the server says yes. */
export function needsSecondFactor(
  session: (Pick<Session, "access_token"> & { user?: { factors?: FactorLike[] } }) | null | undefined,
  serverAnswer: boolean | null,
): boolean {
  if (!session || sessionAal(session) !== "aal1") return false;
  return firstVerifiedTotp(session.user?.factors) !== null || serverAnswer === true;
}

let factorCache: { userId: string; has: boolean } | null = null;

/** Whether the server lists a verified factor for the user: yes, no, or null (no answer). */
export async function serverHasFactor(userId: string): Promise<boolean | null> {
  if (factorCache && factorCache.userId === userId) return factorCache.has;
  try {
    const { data, error } = await mfaClient().auth.mfa.listFactors();
    if (error || !data) return null;
    const has = firstVerifiedTotp(data.totp as FactorLike[]) !== null;
    factorCache = { userId, has };
    return has;
  } catch {
    return null;
  }
}

export function clearFactorCache(): void {
  factorCache = null;
}

/** Verifies a 6-digit code against the account's authenticator; raises on failure. */
export async function verifyTotpCode(code: string): Promise<void> {
  const c = mfaClient();
  const { data, error } = await c.auth.mfa.listFactors();
  if (error) throw toHostedError(error);
  const factor = firstVerifiedTotp((data?.totp ?? []) as Factor[]);
  if (!factor) throw new Error("No authenticator is set up for this account.");
  const v = await c.auth.mfa.challengeAndVerify({ factorId: factor.id, code });
  if (v.error) throw toHostedError(v.error);
}

export function mfaErrorText(message: string | null | undefined): string {
  const m = (message ?? "").toLowerCase();
  if (m.includes("rate limit") || m.includes("too many")) return "Too many attempts. Wait a minute, then try again.";
  if (m.includes("invalid") || m.includes("expired"))
    return "That code did not work. Check the time on your phone and try the newest code.";
  return message ? message : "Something went wrong. Try again.";
}

/** Upper case, only A-Z and 0-9. */
export function normaliseRecoveryCode(typed: string): string {
  return typed.toUpperCase().replace(/[^A-Z0-9]/g, "");
}

/** Minutes to wait after a "locked" answer: the larger of 1 and the seconds (900 when absent) / 60, rounded up. */
export function recoveryLockMinutes(retryAfterSeconds: unknown): number {
  const s = typeof retryAfterSeconds === "number" && Number.isFinite(retryAfterSeconds) ? retryAfterSeconds : 900;
  return Math.max(1, Math.ceil(s / 60));
}

export interface RecoveryAnswer {
  ok?: unknown;
  reason?: unknown;
  retryAfterSeconds?: unknown;
}

export type RecoveryOutcome = { ok: true } | { ok: false; text: string };

/** The sentence for a refused recovery answer. */
export function recoveryRefusalText(answer: RecoveryAnswer, support: string): string {
  if (answer.reason === "locked") {
    const n = recoveryLockMinutes(answer.retryAfterSeconds);
    return `Too many attempts. Try again in ${n} minute${n === 1 ? "" : "s"}.`;
  }
  if (answer.reason === "no_codes") return `This account has no recovery codes left. Contact ${support} to regain access.`;
  return "That recovery code did not work. Codes are one-time; check for a used one.";
}

/** Uses a recovery code ("mfa-recover"); on success the session is refreshed. */
export async function useRecoveryCode(code: string, support: string): Promise<RecoveryOutcome> {
  mfaClient();
  let answer: RecoveryAnswer | null = null;
  let failure: unknown = null;
  try {
    answer = await invokeFunction<RecoveryAnswer>("mfa-recover", { code: normaliseRecoveryCode(code) });
  } catch (e) {
    failure = e;
    const body = e instanceof HostedError ? e.body : null;
    if (body && typeof body === "object" && !Array.isArray(body)) answer = body as RecoveryAnswer;
  }
  if (!answer || typeof answer !== "object") {
    const msg = failure instanceof Error ? failure.message : "";
    return { ok: false, text: msg || "Could not reach the server. Try again." };
  }
  if (answer.ok === true) {
    clearFactorCache();
    await refreshSession().catch(() => null);
    return { ok: true };
  }
  return { ok: false, text: recoveryRefusalText(answer, support) };
}
