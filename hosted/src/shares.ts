// The share site: "/s/<token>" shows a password form; posting the password (form field
// "password") opens an active link's snapshot and counts the view. A wrong password is answered
// 403, a revoked or expired link 410 and an unknown token 404, each with a sentence and the form
// again where trying once more can help. A link whose maker has lost access to the drive is
// answered 410 too, and wrong passwords are limited per link and per client address (429).
//
// Passwords are kept as "scrypt$<N>$<r>$<p>$<salt>$<key>" (base64 salt and key). Links made
// before that carry "s256$<rounds>$<salt>$<hex>" (iterated SHA-256, checked by the database's own
// function); such a link's hash is replaced by an scrypt one the first time it opens.
import { randomBytes, scrypt as scryptCb, timingSafeEqual, type ScryptOptions } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Db } from './db.ts';
import { ApiError, readBody, send, TryLimits } from './http.ts';

const scrypt = (pw: string, salt: Buffer, len: number, o: ScryptOptions) => new Promise<Buffer>((ok, fail) =>
  scryptCb(pw, salt, len, o, (e, key) => (e ? fail(e) : ok(key))));

/** scrypt's cost: 16 MiB and some tens of milliseconds a try. */
const COST = { N: 16384, r: 8, p: 1 };

export async function sharePasswordHash(password: string): Promise<string> {
  const salt = randomBytes(16);
  const key = await scrypt(password, salt, 32, { ...COST, maxmem: 64 * 1024 * 1024 });
  return `scrypt$${COST.N}$${COST.r}$${COST.p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

/** Whether `password` is the one `stored` was made from; `legacy` when it is an older hash. */
async function passwordMatches(db: Db, password: string, stored: string | null): Promise<{ ok: boolean; legacy: boolean }> {
  const parts = (stored ?? '').split('$');
  if (parts[0] === 'scrypt' && parts.length === 6) {
    const [N, r, p] = parts.slice(1, 4).map(Number);
    if (![N, r, p].every(Number.isSafeInteger) || N > 1 << 20 || r > 32 || p > 16) return { ok: false, legacy: false };
    const want = Buffer.from(parts[5], 'base64');
    const got = await scrypt(password, Buffer.from(parts[4], 'base64'), want.length, { N, r, p, maxmem: 256 * N * r + 1024 * 1024 });
    return { ok: want.length > 0 && timingSafeEqual(want, got), legacy: false };
  }
  if (parts[0] === 's256') {
    const r = await db.admin((tx) => tx.query<{ ok: boolean }>('select public.share_password_matches($1, $2) as ok', [password, stored]));
    return { ok: r.rows[0]?.ok === true, legacy: true };
  }
  return { ok: false, legacy: false };
}

/** Wrong passwords taken per link, and per client address, before the site pauses them. */
const TRIES = { link: 10, address: 100, windowMs: 15 * 60_000 };

const esc = (s: unknown) => String(s ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const REFUSALS: Record<string, { status: number; text: string; form: boolean }> = {
  not_found: { status: 404, text: 'This share link does not exist.', form: false },
  revoked: { status: 410, text: 'This share link was revoked.', form: false },
  expired: { status: 410, text: 'This share link has expired.', form: false },
  wrong_password: { status: 403, text: 'Wrong password.', form: true },
  too_many: { status: 429, text: '', form: false },
  ended: { status: 410, text: 'This share link has ended: whoever made it no longer has access to the drive.', form: false },
};

interface Node { name?: string; kind?: string; size?: number; children?: Node[] }
interface Opened {
  error?: string;
  drive?: { label: string | null; drive_crag_id: string | null };
  scan?: { scan_label: string | null; scanned_at: string | null; file_count: number | null; folder_count: number | null;
    total_bytes: number | null; verification_status: string | null; file_tree: Node | null };
  share?: { view_count: number };
}

function page(title: string, body: string): string {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>`
    + `<meta name="robots" content="noindex"></head><body>${body}</body></html>`;
}

const form = (token: string) => `<form method="post" action="/s/${esc(token)}"><label>Password `
  + `<input type="password" name="password" autocomplete="current-password" required></label> <button type="submit">Open</button></form>`;

function snapshotPage(o: Opened): string {
  const label = o.drive?.label || o.drive?.drive_crag_id || 'Drive';
  const s = o.scan!;
  const top = s.file_tree?.kind === 'directory' ? s.file_tree.children ?? [] : s.file_tree ? [s.file_tree] : [];
  const rows = top.slice(0, 500).map((n) => `<li data-kind="${esc(n.kind)}">${esc(n.name)}${n.kind === 'directory' ? '/' : ''}</li>`).join('');
  return page(`${label} · shared snapshot`, `<h1>${esc(label)}</h1>`
    + `<p id="facts">${esc(s.file_count ?? 0)} files · ${esc(s.folder_count ?? 0)} folders · ${esc(s.total_bytes ?? 0)} bytes`
    + ` · snapshot ${esc(s.scanned_at ?? '')} · ${esc(s.verification_status ?? 'unverified')}</p>`
    + `<ul id="files">${rows}</ul>${top.length > 500 ? `<p>and ${top.length - 500} more</p>` : ''}`);
}

interface ShareRow {
  id: string; created_by: string; drive_id: string; drive_scan_id: string; label: string | null;
  expires_at: Date | string | null; revoked_at: unknown; password_hash: string | null; view_count: number;
}

/**
 * A link lasts only as long as its maker's access to the drive: a borrower's link ends with the
 * loan, a team mate's when they leave the team.
 */
async function makerStillSees(db: Db, s: ShareRow): Promise<boolean> {
  const r = await db.as({ role: 'authenticated', sub: s.created_by }, (tx) => tx.query<{ ok: boolean }>(
    'select public.drive_visible($1) as ok', [s.drive_id]));
  return r.rows[0]?.ok === true;
}

/** The share site of one server: its try counts live as long as the server does. */
export function shareSite(db: Db) {
  const tries = new TryLimits(TRIES.link, TRIES.address, TRIES.windowMs);

  /** The state of the link, the password checked last; a match opens it and counts the view. */
  async function open(token: string, password: string | null, address: string): Promise<Opened & { refusal?: string }> {
    const s = (await db.admin((tx) => tx.query<ShareRow>(
      `select id, created_by, drive_id, drive_scan_id, label, expires_at, revoked_at, password_hash, view_count
       from public.snapshot_shares where token = $1`, [token]))).rows[0];
    if (!s) return { error: 'not_found' };
    if (s.revoked_at != null) return { error: 'revoked' };
    if (s.expires_at != null && new Date(s.expires_at).getTime() <= Date.now()) return { error: 'expired' };
    if (!(await makerStillSees(db, s))) return { error: 'ended' };
    if (password === null) return {};
    let right: () => void;
    try {
      right = tries.begin(token, address);
    } catch (e) {
      if (e instanceof ApiError) return { error: 'too_many', refusal: e.message };
      throw e;
    }
    const m = await passwordMatches(db, password, s.password_hash);
    if (!m.ok) return { error: 'wrong_password' };
    right();
    const stretched = m.legacy ? await sharePasswordHash(password) : null;
    return db.admin(async (tx) => {
      await tx.query(`update public.snapshot_shares set view_count = view_count + 1, last_viewed_at = now(),
                        password_hash = coalesce($2, password_hash) where id = $1`, [s.id, stretched]);
      const r = (await tx.query<Required<Pick<Opened, 'drive' | 'scan'>>>(
        `select jsonb_build_object('label', h.label, 'drive_crag_id', h.drive_crag_id) as drive,
                jsonb_build_object('scan_label', sc.scan_label, 'scanned_at', sc.scanned_at, 'file_count', sc.file_count,
                  'folder_count', sc.folder_count, 'total_bytes', sc.total_bytes, 'verification_status', sc.verification_status,
                  'file_tree', sc.file_tree) as scan
         from public.drive_scans sc join public.hard_drives h on h.id = sc.drive_id where sc.id = $1`, [s.drive_scan_id])).rows[0];
      if (!r) return { error: 'not_found' };
      return { ...r, share: { view_count: s.view_count + 1 } };
    });
  }

  /** Replaces the hash the database made for a new link with the slow one. */
  async function stretch(token: string, password: string): Promise<void> {
    const hash = await sharePasswordHash(password);
    await db.admin((tx) => tx.query(`update public.snapshot_shares set password_hash = $2 where token = $1 and password_hash like 's256$%'`, [token, hash]));
  }

  /** Answers a request under "/s/"; `token` is what follows it. */
  async function handle(req: IncomingMessage, res: ServerResponse, token: string): Promise<void> {
    const headers = {
      'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store', 'referrer-policy': 'no-referrer',
      // No other site may show a link's page inside its own (a password typed into a frame).
      'content-security-policy': "frame-ancestors 'none'", 'x-frame-options': 'DENY', 'x-content-type-options': 'nosniff',
    };
    if (!/^[0-9a-f]{32,128}$/.test(token)) return send(res, 404, page('Not found', `<p>${REFUSALS.not_found.text}</p>`), headers);
    if (req.method !== 'GET' && req.method !== 'HEAD' && req.method !== 'POST') {
      return send(res, 405, page('Not allowed', '<p>Open the link in a browser.</p>'), headers);
    }
    const password = req.method === 'POST'
      ? new URLSearchParams((await readBody(req, 64 * 1024)).toString('utf8')).get('password') ?? '' : null;
    const o = await open(token, password, req.socket.remoteAddress ?? '');
    if (o.error === 'not_found') return send(res, 404, page('Not found', `<p>${REFUSALS.not_found.text}</p>`), headers);
    const refusal = o.error ? REFUSALS[o.error] ?? REFUSALS.not_found : null;
    if (refusal) {
      const text = o.refusal ?? refusal.text;
      return send(res, refusal.status, page('Shared snapshot', `<p id="refusal">${esc(text)}</p>${refusal.form ? form(token) : ''}`), headers);
    }
    if (password === null) return send(res, 200, page('Shared snapshot', `<h1>Shared snapshot</h1>${form(token)}`), headers);
    return send(res, 200, snapshotPage(o), headers);
  }

  return { handle, stretch };
}
