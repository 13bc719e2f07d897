// The stand-in of the hosted service: one HTTP server on loopback with the areas the client
// library talks to under their usual paths (/rest/v1, /auth/v1, /storage/v1, /functions/v1,
// /realtime/v1/websocket).
import { createServer, type Server, type IncomingMessage, type ServerResponse } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { AddressInfo } from 'node:net';
import { openDb, type Db, type Claims } from './db.ts';
import { loadSchema, type Schema } from './schema.ts';
import { restRequest } from './rest.ts';
import { Auth } from './auth.ts';
import { Storage } from './storage.ts';
import { Realtime } from './realtime.ts';
import { serverFunctions } from './functions.ts';
import { shareSite } from './shares.ts';
import { Carrier } from './carrier.ts';
import { ApiError, bearer, cors, isLoopbackOrigin, fromDbError, readJson, send, sendError, sendJson } from './http.ts';
import { sign, verify } from './jwt.ts';
import type { Settings } from './settings.ts';

const here = dirname(fileURLToPath(import.meta.url));

/** Server functions that take smaller bodies than the default, in bytes. */
const FUNCTION_BODY_LIMITS: Record<string, number> = { 'support-create-ticket': 1024 * 1024 };
/** Server functions a session may call before its second step. */
const SECOND_STEP_FUNCTIONS = new Set(['mfa-recover']);
export const SQL_DIR = join(here, '..', 'sql');
export const SEED_FILE = join(here, '..', 'seed', 'seed.json');

export interface Hosted {
  url: string;
  anonKey: string;
  serviceKey: string;
  db: Db;
  close(): Promise<void>;
}

interface Seed {
  users: { email: string; password: string; full_name?: string; company?: string }[];
  team?: { name: string; owner: string };
  /** Personal locations: `owner` is a seeded user's e-mail. */
  locations?: { owner: string; name: string }[];
}

async function applySchema(db: Db): Promise<void> {
  const present = await db.admin((tx) => tx.query<{ ok: boolean }>(`select exists (select 1 from pg_namespace where nspname = 'realtime') as ok`));
  if (present.rows[0].ok) return;
  for (const f of readdirSync(SQL_DIR).filter((n) => n.endsWith('.sql')).sort()) {
    try {
      await db.exec(readFileSync(join(SQL_DIR, f), 'utf8'));
    } catch (e) {
      throw new Error(`${f}: ${(e as Error).message}`);
    }
  }
}

/** Sets the stills storage of each scope: the setting's bytes for every scope, or the defaults. */
async function applyThumbQuota(db: Db, bytes: number | null): Promise<void> {
  // `bytes` is a checked safe integer (settings.ts), so it can stand in the function's text.
  const body = bytes === null ? `select case when p_scope_type = 'team' then 10737418240 else 1073741824 end::bigint` : `select ${bytes}::bigint`;
  await db.exec(`create or replace function public.scope_quota(p_scope_type text) returns bigint language sql immutable as $q$ ${body} $q$;`);
}

async function applySeed(db: Db, auth: Auth): Promise<void> {
  const seed = JSON.parse(readFileSync(SEED_FILE, 'utf8')) as Seed;
  await db.admin(async (tx) => {
    if ((await tx.query('select 1 from auth.users limit 1')).rows.length) return;
    const ids = new Map<string, string>();
    for (const u of seed.users) {
      const password = process.env.FC_HOSTED_SEED_PASSWORD ?? u.password;
      const id = await auth.createUser(tx, u.email, password, { full_name: u.full_name ?? null, tos_version: '3.6' }, true);
      await tx.query('update public.profiles set company = $2 where id = $1', [id, u.company ?? null]);
      ids.set(u.email, id);
    }
    if (seed.team) {
      const owner = ids.get(seed.team.owner);
      const t = await tx.query<{ id: string }>('insert into public.teams (name, created_by) values ($1, $2) returning id', [seed.team.name, owner]);
      await tx.query(`insert into public.team_members (team_id, member_user_id, role) values ($1, $2, 'owner')`, [t.rows[0].id, owner]);
      await tx.query('insert into public.team_settings (team_id, team_name) values ($1, $2)', [t.rows[0].id, seed.team.name]);
    }
    for (const l of seed.locations ?? []) {
      await tx.query('insert into public.locations (name, user_id) values ($1, $2)', [l.name, ids.get(l.owner)]);
    }
  });
}

/** The public client key and the service key: fixed tokens signed with the secret. */
export function keysFor(secret: string): { anonKey: string; serviceKey: string } {
  const key = (role: string) => sign({ iss: 'fennel-crag-hosted', role, iat: 1_700_000_000, exp: 4_102_444_800 }, secret);
  return { anonKey: key('anon'), serviceKey: key('service_role') };
}

export async function startHosted(s: Settings): Promise<Hosted> {
  const db = await openDb({ url: s.databaseUrl, dataDir: s.dataDir });
  await applySchema(db);
  await applyThumbQuota(db, s.thumbQuotaBytes);
  const schema: Schema = await loadSchema(db);
  const auth = new Auth(db, s);
  if (s.seed) await applySeed(db, auth);
  // Everything that reads or writes records as the caller goes through `asCaller`: a session of
  // an account with a verified factor gets there only at aal2.
  const asCaller: Db = {
    admin: (fn) => db.admin(fn),
    as: async (claims, fn) => { await auth.requireSecondFactor(claims); return db.as(claims, fn); },
    exec: (sql) => db.exec(sql),
    close: () => db.close(),
  };
  const storage = new Storage(asCaller, s);
  const carrier = new Carrier(asCaller, s, storage);
  const fns = serverFunctions(asCaller, auth, carrier);
  const shares = shareSite(db);

  const { anonKey, serviceKey } = keysFor(s.jwtSecret);

  const claimsOf = (token: string | null): Claims | null => {
    if (!token) return null;
    const p = verify(token, s.jwtSecret);
    if (!p || !['anon', 'authenticated', 'service_role'].includes(String(p.role))) return null;
    return p as Claims;
  };
  const realtime = new Realtime(asCaller, () => schema, claimsOf);

  /** The caller: a valid API key is required; a bearer token, when given, must be valid too. */
  const callerOf = (req: IncomingMessage, url: URL): Claims => {
    const key = (req.headers.apikey as string | undefined) ?? url.searchParams.get('apikey');
    if (!key) throw new ApiError(401, null, 'No API key found in request', 'No `apikey` request header or url param was found.');
    const keyClaims = claimsOf(key);
    if (!keyClaims) throw new ApiError(401, null, 'Invalid API key', 'Double check your project API key.');
    const tok = bearer(req);
    if (tok) {
      const c = claimsOf(tok);
      if (!c) throw new ApiError(401, 'PGRST301', 'JWT expired or invalid', null);
      return c;
    }
    return keyClaims;
  };

  const siteOrigin = (() => { try { return s.siteUrl ? new URL(s.siteUrl).origin : null; } catch { return null; } })();
  const pageOrigin = (origin: string) => isLoopbackOrigin(origin) || origin === siteOrigin || s.allowedOrigins.includes(origin);

  const handle = async (req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = url.pathname;
    let area: 'rest' | 'auth' | 'storage' | 'functions' = 'rest';
    cors(res, req, pageOrigin);
    if (req.method === 'OPTIONS') return send(res, 204);
    try {
      if (path.startsWith('/auth/v1/')) {
        area = 'auth';
        const sub = path.slice('/auth/v1/'.length);
        // Pages the browser opens (provider page, confirmation link) carry no API key.
        const open = (req.method === 'GET' && (sub === 'authorize' || sub === 'verify')) || sub === 'provider/consent';
        const claims = open ? null : callerOf(req, url);
        return await auth.handle(req, res, sub, url, claims);
      }
      if (path.startsWith('/rest/v1/')) {
        const claims = callerOf(req, url);
        const body = req.method === 'GET' || req.method === 'HEAD' ? undefined : await readJson(req);
        const answer = await asCaller.as(claims, (tx) => restRequest(tx, schema, {
          method: req.method ?? 'GET', path: decodeURIComponent(path.slice('/rest/v1/'.length)), search: url.searchParams,
          headers: req.headers, body,
        })).catch((e) => { throw fromDbError(e, claims.role !== 'anon'); });
        if (req.method !== 'GET' && req.method !== 'HEAD') void realtime.drain();
        // A new share link's password is kept under the slow hash the database cannot make.
        if (req.method === 'POST' && path === '/rest/v1/rpc/create_snapshot_share' && answer.status < 300 && typeof answer.body === 'string') {
          const b = (body ?? {}) as Record<string, unknown>;
          const token = JSON.parse(answer.body) as unknown;
          if (typeof token === 'string' && typeof b.p_password === 'string') await shares.stretch(token, b.p_password);
        }
        return send(res, answer.status, answer.body, answer.headers);
      }
      if (path.startsWith('/storage/v1/')) {
        area = 'storage';
        const sub = path.slice('/storage/v1/'.length);
        const signedGet = req.method === 'GET' && (sub.startsWith('object/sign/') || sub.startsWith('object/public/'));
        const claims = signedGet ? { role: 'anon' as const } : callerOf(req, url);
        return await storage.handle(req, res, sub, url, claims).catch((e) => { throw fromDbError(e, claims.role !== 'anon'); });
      }
      if (path.startsWith('/functions/v1/')) {
        area = 'functions';
        const name = decodeURIComponent(path.slice('/functions/v1/'.length));
        const fn = fns.get(name);
        if (!fn) throw new ApiError(404, 'not_found', 'Function not found');
        if (req.method !== 'POST') throw new ApiError(405, 'method_not_allowed', 'Server functions take a POST');
        const claims = callerOf(req, url);
        // A recovery code is the way out for a session that cannot finish the second step.
        if (!SECOND_STEP_FUNCTIONS.has(name)) await auth.requireSecondFactor(claims);
        const body = await readJson(req, FUNCTION_BODY_LIMITS[name] ?? undefined);
        const out = await fn((body && typeof body === 'object' ? body : {}) as Record<string, unknown>, claims);
        void realtime.drain();
        return sendJson(res, out.status, out.body);
      }
      if (path === '/_local/mail' && req.method === 'GET') {
        const claims = callerOf(req, url);
        if (claims.role !== 'service_role') throw new ApiError(403, null, 'The local mailbox needs the service key.');
        const r = await db.admin((tx) => tx.query(
          `select email, kind, link, created_at from auth.outbox where $1::text is null or lower(email) = lower($1) order by id`, [url.searchParams.get('email')]));
        return sendJson(res, 200, r.rows);
      }
      // The share site: opened in a browser, so it takes no API key.
      if (path.startsWith('/s/')) return await shares.handle(req, res, path.slice('/s/'.length));
      if (path === '/_local/carrier' && req.method === 'POST') {
        const claims = callerOf(req, url);
        if (claims.role !== 'service_role') throw new ApiError(403, null, 'The local carrier needs the service key.');
        const out = await carrier.local(((await readJson(req)) ?? {}) as Record<string, unknown>);
        void realtime.drain();
        return sendJson(res, out.status, out.body);
      }
      if (path.startsWith('/pay/v1/')) {
        await carrier.pay(req, res, path.slice('/pay/v1/'.length), url);
        void realtime.drain();
        return;
      }
      if (path.startsWith('/carrier/track/') && req.method === 'GET') return carrier.track(res, decodeURIComponent(path.slice('/carrier/track/'.length)));
      if (path === '/' || path === '/health') return sendJson(res, 200, { service: 'fennel-crag-hosted', ok: true });
      throw new ApiError(404, null, `Not found: ${path}`);
    } catch (e) {
      const err = e instanceof ApiError ? e : fromDbError(e, true);
      if (err.status >= 500) console.error(`[hosted] ${req.method} ${path}: ${(e as Error).stack ?? e}`);
      if (!res.headersSent) sendError(res, err, area);
      else res.end();
    }
  };

  const server: Server = createServer((req, res) => { void handle(req, res); });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (url.pathname === '/realtime/v1/websocket') realtime.upgrade(req, socket, head, url);
    else socket.destroy();
  });
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(s.port, s.host, () => resolve());
  });
  const port = (server.address() as AddressInfo).port;
  s.publicUrl = `http://${s.host}:${port}`;
  const poll = setInterval(() => void realtime.drain(), 500);
  return {
    url: s.publicUrl,
    anonKey,
    serviceKey,
    db,
    async close() {
      clearInterval(poll);
      carrier.close();
      realtime.close();
      server.closeAllConnections();
      await new Promise<void>((r) => server.close(() => r()));
      await db.close();
    },
  };
}
