// The share site: "/s/<token>" shows a password form; posting the password (form field
// "password") opens an active link's snapshot and counts the view. A wrong password is answered
// 403, a revoked or expired link 410 and an unknown token 404, each with a sentence and the form
// again where trying once more can help.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Db } from './db.ts';
import { readBody, send } from './http.ts';

const esc = (s: unknown) => String(s ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const REFUSALS: Record<string, { status: number; text: string; form: boolean }> = {
  not_found: { status: 404, text: 'This share link does not exist.', form: false },
  revoked: { status: 410, text: 'This share link was revoked.', form: false },
  expired: { status: 410, text: 'This share link has expired.', form: false },
  wrong_password: { status: 403, text: 'Wrong password.', form: true },
  ended: { status: 410, text: 'This share link has ended: whoever made it no longer has access to the drive.', form: false },
};

/**
 * A link lasts only as long as its maker's access to the drive: a borrower's link ends with the
 * loan, a team mate's when they leave the team. Null for an unknown token.
 */
async function makerStillSees(db: Db, token: string): Promise<boolean | null> {
  const s = (await db.admin((tx) => tx.query<{ created_by: string; drive_id: string }>(
    'select created_by, drive_id from public.snapshot_shares where token = $1', [token]))).rows[0];
  if (!s) return null;
  const r = await db.as({ role: 'authenticated', sub: s.created_by }, (tx) => tx.query<{ ok: boolean }>(
    'select public.drive_visible($1) as ok', [s.drive_id]));
  return r.rows[0]?.ok === true;
}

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

/** Answers a request under "/s/"; `token` is what follows it. */
export async function shareSite(db: Db, req: IncomingMessage, res: ServerResponse, token: string): Promise<void> {
  const headers = { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store', 'referrer-policy': 'no-referrer' };
  if (!/^[0-9a-f]{32,128}$/.test(token)) return send(res, 404, page('Not found', `<p>${REFUSALS.not_found.text}</p>`), headers);
  if (req.method !== 'GET' && req.method !== 'HEAD' && req.method !== 'POST') {
    return send(res, 405, page('Not allowed', '<p>Open the link in a browser.</p>'), headers);
  }
  const sees = await makerStillSees(db, token);
  if (sees === null) return send(res, 404, page('Not found', `<p>${REFUSALS.not_found.text}</p>`), headers);
  if (!sees) return send(res, REFUSALS.ended.status, page('Shared snapshot', `<p id="refusal">${REFUSALS.ended.text}</p>`), headers);
  if (req.method === 'GET' || req.method === 'HEAD') {
    return send(res, 200, page('Shared snapshot', `<h1>Shared snapshot</h1>${form(token)}`), headers);
  }
  const password = new URLSearchParams((await readBody(req, 64 * 1024)).toString('utf8')).get('password') ?? '';
  const r = await db.admin((tx) => tx.query<{ o: Opened }>('select public.open_snapshot_share($1, $2) as o', [token, password]));
  const o = r.rows[0].o;
  const refusal = o.error ? REFUSALS[o.error] ?? REFUSALS.not_found : null;
  if (refusal) return send(res, refusal.status, page('Shared snapshot', `<p id="refusal">${refusal.text}</p>${refusal.form ? form(token) : ''}`), headers);
  return send(res, 200, snapshotPage(o), headers);
}
