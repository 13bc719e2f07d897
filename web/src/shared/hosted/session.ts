// Sign-in and the session: password sign-in, sign-up, the confirmation resend, provider sign-in
// by PKCE, the code exchange, session reads and changes, sign-out on this Mac only, and the
// TOTP factor calls.
import type { Session, AuthChangeEvent, Factor } from "@supabase/supabase-js";
import { hosted } from "./client";
import { HostedError, toHostedError } from "./errors";

/** The signed-in user as the pages use it, or null. */
export interface SessionInfo {
  userId: string;
  email: string | null;
  accessToken: string;
}

export function sessionInfo(s: Session | null): SessionInfo | null {
  if (!s) return null;
  return { userId: s.user.id, email: s.user.email ?? null, accessToken: s.access_token };
}

export async function currentSession(): Promise<Session | null> {
  const { data, error } = await hosted().auth.getSession();
  if (error) throw toHostedError(error);
  return data.session;
}

/** Calls `onChange` on every sign-in, sign-out, refresh and two-factor step; answers its removal. */
export function onSessionChange(onChange: (event: AuthChangeEvent, session: Session | null) => void): () => void {
  const { data } = hosted().auth.onAuthStateChange(onChange);
  return () => data.subscription.unsubscribe();
}

export async function signInWithPassword(email: string, password: string): Promise<Session> {
  const { data, error } = await hosted().auth.signInWithPassword({ email, password });
  if (error) throw toHostedError(error);
  return data.session;
}

export interface SignUpOutcome {
  session: Session | null;
  alreadyRegistered: boolean;
}

export async function signUp(
  email: string,
  password: string,
  confirmRedirect: string,
  metadata: Record<string, unknown>,
): Promise<SignUpOutcome> {
  const { data, error } = await hosted().auth.signUp({ email, password, options: { emailRedirectTo: confirmRedirect, data: metadata } });
  if (error) throw toHostedError(error);
  return { session: data.session, alreadyRegistered: !!data.user && (data.user.identities ?? []).length === 0 };
}

export async function resendSignupConfirmation(email: string, confirmRedirect: string): Promise<void> {
  const { error } = await hosted().auth.resend({ type: "signup", email, options: { emailRedirectTo: confirmRedirect } });
  if (error) throw toHostedError(error);
}

/** The provider sign-in address to open in the browser; the verifier stays in the shared storage. */
export async function providerSignInUrl(provider: "google" | "apple", redirectTo: string): Promise<string> {
  const { data, error } = await hosted().auth.signInWithOAuth({ provider, options: { redirectTo, skipBrowserRedirect: true } });
  if (error) throw toHostedError(error);
  if (!data.url) throw new HostedError(`Could not start ${provider === "apple" ? "Apple" : "Google"} sign-in.`);
  return data.url;
}

export async function exchangeCode(code: string): Promise<Session> {
  const { data, error } = await hosted().auth.exchangeCodeForSession(code);
  if (error) throw toHostedError(error);
  return data.session;
}

export async function refreshSession(): Promise<Session | null> {
  const { data, error } = await hosted().auth.refreshSession();
  if (error) throw toHostedError(error);
  return data.session;
}

/** Ends the session on this Mac only. */
export async function signOut(): Promise<void> {
  const { error } = await hosted().auth.signOut({ scope: "local" });
  if (error) throw toHostedError(error);
}

export async function listTotpFactors(): Promise<Factor[]> {
  const { data, error } = await hosted().auth.mfa.listFactors();
  if (error) throw toHostedError(error);
  return data.totp;
}

/** Challenges and verifies a factor with a 6-digit code; success raises the session to aal2. */
export async function verifyTotp(factorId: string, code: string): Promise<void> {
  const { error } = await hosted().auth.mfa.challengeAndVerify({ factorId, code });
  if (error) throw toHostedError(error);
}
