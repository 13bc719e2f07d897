// Starts a fresh stand-in (clean in-memory database, random signing secret, random port) and
// makes clients of the real client library against it.
import { randomBytes } from 'node:crypto';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { settingsFromEnv } from '../src/settings.ts';
import { startHosted, type Hosted } from '../src/server.ts';

export const SEED_EMAIL = 'test@fennelcrag.test';
export const SEED_PASSWORD = 'Fennel-Crag-Test-1!';

export async function start(): Promise<Hosted> {
  const s = settingsFromEnv({ FC_HOSTED_PORT: '0', FC_HOSTED_JWT_SECRET: randomBytes(32).toString('hex') });
  return startHosted(s);
}

export function client(h: Hosted, key = h.anonKey): SupabaseClient {
  return createClient(h.url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, flowType: 'pkce' },
    realtime: { transport: WebSocket as never },
  });
}

export async function signedIn(h: Hosted, email = SEED_EMAIL, password = SEED_PASSWORD): Promise<SupabaseClient> {
  const c = client(h);
  const { error } = await c.auth.signInWithPassword({ email, password });
  if (error) throw error;
  return c;
}

/** A second confirmed account, made with the service key. */
export async function otherAccount(h: Hosted, email: string): Promise<SupabaseClient> {
  const admin = client(h, h.serviceKey);
  const { error } = await admin.auth.admin.createUser({ email, password: 'Other-Account-2!', email_confirm: true });
  if (error) throw error;
  return signedIn(h, email, 'Other-Account-2!');
}
