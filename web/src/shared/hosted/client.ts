// The hosted-service client of a page: made once at page load from the two settings (project
// address and public client key). The session lives in the pages' shared storage, so both
// windows share one sign-in; only the popover refreshes tokens; provider sign-in uses PKCE; a
// session is never read from the page address.
import { createClient, type SupabaseClient, type SupportedStorage } from "@supabase/supabase-js";

export type PageKind = "popover" | "library";

export interface HostedSettings {
  /** Project address, for example "https://abc.example.co" or the local stand-in's "http://127.0.0.1:54321". */
  url: string;
  /** Public client key of the project. */
  anonKey: string;
}

export interface HostedOptions {
  page: PageKind;
  settings?: HostedSettings;
  /** Storage shared by both pages; the page's local storage unless given. */
  storage?: SupportedStorage;
  /** WebSocket constructor for realtime where the runtime has none (tests under Node). */
  transport?: unknown;
}

/** Storage key of the persisted session (and of the PKCE verifier beside it). */
export const SESSION_STORAGE_KEY = "fc.hosted.auth";

let current: SupabaseClient | null = null;

/** The settings built into the front end (Vite variables), or an error naming what is missing. */
export function builtInSettings(): HostedSettings {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
  const url = env.VITE_FC_HOSTED_URL ?? "";
  const anonKey = env.VITE_FC_HOSTED_KEY ?? "";
  if (!url || !anonKey) {
    throw new Error("The hosted service is not configured (VITE_FC_HOSTED_URL and VITE_FC_HOSTED_KEY).");
  }
  return { url, anonKey };
}

/** Makes the page's client; a second call answers the first client unchanged. */
export function initHosted(opts: HostedOptions): SupabaseClient {
  if (current) return current;
  const settings = opts.settings ?? builtInSettings();
  const storage = opts.storage ?? globalThis.localStorage;
  current = createClient(settings.url, settings.anonKey, {
    auth: {
      storage,
      storageKey: SESSION_STORAGE_KEY,
      persistSession: true,
      autoRefreshToken: opts.page === "popover",
      detectSessionInUrl: false,
      flowType: "pkce",
    },
    realtime: opts.transport ? { transport: opts.transport as never } : undefined,
  });
  return current;
}

/** The page's client; fails when the page has not made it yet. */
export function hosted(): SupabaseClient {
  if (!current) throw new Error("hosted: initHosted() was not called");
  return current;
}

/** Drops the page's client (tests and sign-out of the page's life only). */
export function resetHostedForTests(): void {
  current = null;
}
