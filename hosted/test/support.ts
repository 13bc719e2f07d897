// Starts a fresh stand-in (clean in-memory database, random signing secret, random port) and
// makes clients of the real client library against it.
import { randomBytes } from 'node:crypto';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import pg from 'pg';
import { settingsFromEnv } from '../src/settings.ts';
import { startHosted, type Hosted } from '../src/server.ts';

export const SEED_EMAIL = 'test@fennelcrag.test';
export const SEED_PASSWORD = 'Fennel-Crag-Test-1!';

/**
 * With FC_HOSTED_TEST_DATABASE_URL (a PostgreSQL server the tests may create databases on), each
 * start gets a database of its own, dropped at close; otherwise a fresh in-memory PGlite.
 */
export async function start(extra: Record<string, string> = {}): Promise<Hosted & { jwtSecret: string; databaseName?: string }> {
  const jwtSecret = randomBytes(32).toString('hex');
  const env: Record<string, string> = { FC_HOSTED_PORT: '0', FC_HOSTED_JWT_SECRET: jwtSecret, FC_HOSTED_REFRESH_REUSE_SECONDS: '0', ...extra };
  const server = process.env.FC_HOSTED_TEST_DATABASE_URL;
  if (!server) return { ...(await startHosted(settingsFromEnv(env))), jwtSecret };
  const name = `fc_test_${randomBytes(6).toString('hex')}`;
  const admin = new pg.Client({ connectionString: server });
  await admin.connect();
  await admin.query(`create database ${name}`);
  await admin.end();
  const url = new URL(server);
  url.pathname = `/${name}`;
  const h = await startHosted(settingsFromEnv({ ...env, FC_HOSTED_DATABASE_URL: url.toString() }));
  const close = h.close.bind(h);
  h.close = async () => {
    await close();
    const c = new pg.Client({ connectionString: server });
    await c.connect();
    await c.query(`drop database ${name} with (force)`);
    await c.end();
  };
  return Object.assign(h, { jwtSecret, databaseName: name });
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
