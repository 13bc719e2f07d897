// Provider sign-in (Google, Apple) in the default browser, ended by the loopback listener's
// "oauth://callback".
import type { Session } from "@supabase/supabase-js";
import { invoke, listen } from "../shell";
import { errorText } from "../shell/errorText";
import { exchangeCode, providerSignInUrl } from "../hosted/session";
import { invokeFunction } from "../hosted/functions";
import { openInBrowser } from "../frame/site";

export type Provider = "google" | "apple";
export const OAUTH_CALLBACK = "oauth://callback";
export const OAUTH_WAIT_MS = 300_000;

interface OAuthCallback {
  code: string | null;
  error: string | null;
}

/** The provider of the sign-in: the identity signed in last, else the user's app metadata. */
export function signInProvider(session: Session): string | null {
  const ids = session.user.identities ?? [];
  let best: { provider: string; last_sign_in_at?: string } | null = null;
  for (const i of ids) if (best === null || (i.last_sign_in_at ?? "") > (best.last_sign_in_at ?? "")) best = i;
  if (best) return best.provider;
  const p = (session.user.app_metadata as { provider?: unknown } | undefined)?.provider;
  return typeof p === "string" ? p : null;
}

/** The loopback address the hosted service sends the browser back to, with this attempt's state. */
export function oauthRedirect(port: number, state: string): string {
  return `http://localhost:${port}/?state=${encodeURIComponent(state)}`;
}

/** Runs a provider sign-in; answers null on success or the error text. Never throws. */
export async function startOAuthSignIn(provider: Provider): Promise<string | null> {
  try {
    const state = crypto.randomUUID();
    let port: number;
    try {
      port = await invoke<number>("oauth_listen", { state });
    } catch (e) {
      return errorText(e);
    }
    let settle: (p: OAuthCallback) => void = () => {};
    const wait = new Promise<OAuthCallback>((r) => (settle = r));
    let unlisten: (() => Promise<void>) | null = null;
    let done = false;
    const finish = (p: OAuthCallback) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      void unlisten?.();
      settle(p);
    };
    const timer = setTimeout(() => finish({ code: null, error: "Sign-in timed out. Please try again." }), OAUTH_WAIT_MS);
    unlisten = await listen<OAuthCallback>(OAUTH_CALLBACK, (e) => finish(e.payload ?? { code: null, error: null }));
    if (done) void unlisten();

    let url: string;
    try {
      // The state rides in the redirect address and comes back with the code: the listener
      // takes no callback without it, so no other page can end this attempt.
      url = await providerSignInUrl(provider, oauthRedirect(port, state));
    } catch (e) {
      finish({ code: null, error: null });
      const msg = e instanceof Error ? e.message : "";
      return msg || `Could not start ${provider === "apple" ? "Apple" : "Google"} sign-in.`;
    }
    await openInBrowser(url);
    const cb = await wait;
    if (cb.error) return cb.error;
    if (!cb.code) return "No authorization code returned.";
    let session: Session;
    try {
      session = await exchangeCode(cb.code);
    } catch (e) {
      return errorText(e);
    }
    if (session.provider_refresh_token && signInProvider(session) === "apple") {
      invokeFunction("apple-token", { refresh_token: session.provider_refresh_token, source: "mac" }).catch(() => {});
    }
    return null;
  } catch (e) {
    return errorText(e);
  }
}
