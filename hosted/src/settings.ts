// The service's settings, from the environment. The signing secret is never built in: it is read
// from FC_HOSTED_JWT_SECRET, else from a file in the state folder that is made (mode 0600) with a
// random secret at first run.
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, renameSync, existsSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

export interface Settings {
  host: string;
  port: number;
  publicUrl: string; // set once listening
  siteUrl: string | null;
  /** Page origins besides loopback ones and the site's that may call from a browser. */
  allowedOrigins: string[];
  databaseUrl?: string;
  dataDir?: string;
  jwtSecret: string;
  jwtExpirySeconds: number;
  /** A used refresh token still answers within this many seconds (both windows may refresh at once). */
  refreshReuseSeconds: number;
  autoConfirm: boolean;
  seed: boolean;
  /** Storage granted to each stills scope (user or team) in bytes; null: 1 GiB per user, 10 GiB per team. */
  thumbQuotaBytes: number | null;
  /** The local fake carrier and card processor answer the shipping functions (off: they refuse). */
  fakeCarrier: boolean;
  /** How long a shipping quote's rates hold, in seconds. */
  quoteTtlSeconds: number;
  /** How long after a void the fake processor records the refund, in milliseconds. */
  refundDelayMs: number;
}

function stateSecret(dir: string): string {
  const file = join(dir, 'jwt-secret');
  if (existsSync(file)) return readFileSync(file, 'utf8').trim();
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const secret = randomBytes(32).toString('base64url');
  const tmp = `${file}.${process.pid}.tmp`;
  writeFileSync(tmp, secret + '\n', { mode: 0o600 });
  renameSync(tmp, file);
  return secret;
}

function quotaFromEnv(v: string | undefined): number | null {
  if (v === undefined || v === '') return null;
  const n = Number(v);
  if (!Number.isSafeInteger(n) || n < 0) throw new Error(`FC_HOSTED_THUMB_QUOTA_BYTES is not a byte count: ${v}`);
  return n;
}

function originsFromEnv(v: string | undefined): string[] {
  const out: string[] = [];
  for (const part of (v ?? '').split(',').map((x) => x.trim()).filter(Boolean)) {
    let u: URL;
    try { u = new URL(part); } catch { throw new Error(`FC_HOSTED_ALLOWED_ORIGINS holds an address that is not an origin: ${part}`); }
    out.push(u.origin);
  }
  return out;
}

export function settingsFromEnv(env = process.env): Settings {
  const port = env.FC_HOSTED_PORT !== undefined ? Number(env.FC_HOSTED_PORT) : 54321;
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`FC_HOSTED_PORT is not a port number: ${env.FC_HOSTED_PORT}`);
  const stateDir = env.FC_HOSTED_STATE_DIR ?? join(env.XDG_STATE_HOME ?? join(homedir(), '.local', 'state'), 'fennel-crag-hosted');
  const secret = env.FC_HOSTED_JWT_SECRET ?? stateSecret(stateDir);
  if (secret.length < 32) throw new Error('FC_HOSTED_JWT_SECRET must be at least 32 characters.');
  return {
    host: '127.0.0.1',
    port,
    publicUrl: '',
    siteUrl: env.FC_HOSTED_SITE_URL ?? null,
    allowedOrigins: originsFromEnv(env.FC_HOSTED_ALLOWED_ORIGINS),
    databaseUrl: env.FC_HOSTED_DATABASE_URL || undefined,
    dataDir: env.FC_HOSTED_DATA_DIR || undefined,
    jwtSecret: secret,
    jwtExpirySeconds: Number(env.FC_HOSTED_JWT_EXPIRY ?? 3600),
    refreshReuseSeconds: Number(env.FC_HOSTED_REFRESH_REUSE_SECONDS ?? 10),
    autoConfirm: env.FC_HOSTED_AUTOCONFIRM === '1',
    seed: env.FC_HOSTED_SEED !== '0',
    thumbQuotaBytes: quotaFromEnv(env.FC_HOSTED_THUMB_QUOTA_BYTES),
    fakeCarrier: env.FC_HOSTED_FAKE_CARRIER === '1',
    quoteTtlSeconds: Number(env.FC_HOSTED_QUOTE_TTL_SECONDS ?? 900),
    refundDelayMs: Number(env.FC_HOSTED_REFUND_DELAY_MS ?? 2000),
  };
}
