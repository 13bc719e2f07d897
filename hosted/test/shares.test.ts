import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, otherAccount } from './support.ts';

let h: Hosted;
let me: SupabaseClient;
let stranger: SupabaseClient;
let driveId: string;
let scanId: string;

before(async () => {
  h = await start();
  me = await signedIn(h);
  stranger = await otherAccount(h, 'share-stranger@fennelcrag.test');
  const user = (await me.auth.getUser()).data.user!;
  const drive = await me.from('hard_drives').insert({ label: 'SHARE <A>', customer_id: user.id }).select('id').single();
  assert.equal(drive.error, null);
  driveId = drive.data!.id;
  scanId = crypto.randomUUID();
  const scan = await me.from('drive_scans').insert({
    id: scanId, drive_id: driveId, scanned_by: user.id, file_count: 2, folder_count: 1, total_bytes: 30,
    file_tree: { name: '', kind: 'directory', children: [{ name: 'A001', kind: 'directory', children: [] }, { name: '<b>x</b>.mov', kind: 'file', size: 30 }] },
  });
  assert.equal(scan.error, null);
});
after(async () => { await h.close(); });

const open = (token: string, password?: string) => fetch(`${h.url}/s/${token}`, password === undefined ? {} : {
  method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ password }),
});

async function create(password: string, expiresAt: string | null = null): Promise<string> {
  const r = await me.rpc('create_snapshot_share', { p_drive_scan_id: scanId, p_password: password, p_expires_at: expiresAt });
  assert.equal(r.error, null);
  return r.data as string;
}

test('a link opens only with its password, counts views and escapes what it shows', async () => {
  const token = await create('hunter22');
  assert.match(token, /^[0-9a-f]{64}$/, 'token of two random UUIDs (244 random bits)');
  assert.notEqual(token, await create('hunter22'));

  const form = await open(token);
  assert.equal(form.status, 200);
  assert.match(await form.text(), /type="password" name="password"/);

  const wrong = await open(token, 'hunter2');
  assert.equal(wrong.status, 403);
  assert.match(await wrong.text(), /Wrong password\./);

  const ok = await open(token, 'hunter22');
  assert.equal(ok.status, 200);
  const html = await ok.text();
  assert.match(html, /SHARE &#60;A&#62;/);
  assert.match(html, /&#60;b&#62;x&#60;\/b&#62;\.mov/);
  assert.doesNotMatch(html, /<b>x/);
  await open(token, 'hunter22');

  const rows = await me.from('snapshot_shares').select('token, drive_id, drive_scan_id, view_count, last_viewed_at').eq('token', token).single();
  assert.equal(rows.data!.drive_id, driveId);
  assert.equal(rows.data!.view_count, 2, 'wrong passwords count no view');
  assert.ok(rows.data!.last_viewed_at);
});

test('revoked, expired and unknown links are refused, whatever the password', async () => {
  const revoked = await create('secret-1');
  const expired = await create('secret-1', new Date(Date.now() - 1000).toISOString());
  await h.db.admin((tx) => tx.query('update public.snapshot_shares set revoked_at = now() where token = $1', [revoked]));
  for (const [token, status, text] of [[revoked, 410, /revoked/], [expired, 410, /expired/], ['0'.repeat(64), 404, /does not exist/],
    ['..%2Fetc', 404, /does not exist/]] as const) {
    const r = await open(token, 'secret-1');
    assert.equal(r.status, status, token);
    assert.match(await r.text(), text);
  }
  const future = await create('secret-1', new Date(Date.now() + 86_400_000).toISOString());
  assert.equal((await open(future, 'secret-1')).status, 200);
});

test('no page reads the password hash or writes a link directly', async () => {
  await create('pass-word');
  const hash = await me.from('snapshot_shares').select('password_hash').eq('drive_id', driveId);
  assert.ok(hash.error, 'password_hash is not selectable');
  const insert = await me.from('snapshot_shares').insert({ drive_scan_id: scanId, drive_id: driveId });
  assert.ok(insert.error);
  const stored = await h.db.admin((tx) => tx.query<{ password_hash: string }>('select password_hash from public.snapshot_shares limit 1'));
  assert.match(stored.rows[0].password_hash, /^scrypt\$16384\$8\$1\$[A-Za-z0-9+/=]{24}\$[A-Za-z0-9+/=]{44}$/);
  assert.doesNotMatch(stored.rows[0].password_hash, /pass-word/);
  assert.ok((await me.rpc('open_snapshot_share', { p_token: 'x', p_password: 'y' })).error, 'the open is the service\'s own');
});

test('creating needs a visible snapshot and a password of 4 characters; only the creator or owner lists and deletes', async () => {
  const short = await me.rpc('create_snapshot_share', { p_drive_scan_id: scanId, p_password: 'abc', p_expires_at: null });
  assert.match(short.error!.message, /at least 4 characters/);
  const foreign = await stranger.rpc('create_snapshot_share', { p_drive_scan_id: scanId, p_password: 'abcd', p_expires_at: null });
  assert.match(foreign.error!.message, /not in your account/);

  const token = await create('delete-me');
  const row = await me.from('snapshot_shares').select('id').eq('token', token).single();
  const theirs = await stranger.from('snapshot_shares').select('id').eq('drive_id', driveId);
  assert.deepEqual(theirs.data, []);
  const refused = await stranger.rpc('delete_snapshot_share', { p_share_id: row.data!.id });
  assert.match(refused.error!.message, /not found/);
  assert.equal((await open(token, 'delete-me')).status, 200);

  const listed = await me.from('snapshot_shares').select('id, created_at').eq('drive_id', driveId).order('created_at', { ascending: false });
  assert.ok(listed.data!.some((r) => r.id === row.data!.id));
  assert.equal((await me.rpc('delete_snapshot_share', { p_share_id: row.data!.id })).error, null);
  assert.equal((await open(token, 'delete-me')).status, 404);
});

test('"issue-report" issues FC-DR ids and refuses notes over 2,000 characters with 400', async () => {
  const ok = await me.functions.invoke('issue-report', { body: { kind: 'drive', driveId, timeZone: 'UTC', notes: 'n'.repeat(2000), listInAccount: false } });
  assert.equal(ok.error, null);
  assert.match(ok.data.report_id, /^FC-DR-\d{8}-[0-9A-F]{8}$/);
  const long = await me.functions.invoke('issue-report', { body: { kind: 'drive', driveId, timeZone: 'UTC', notes: 'n'.repeat(2001), listInAccount: false } });
  const res = (long.error as { context: Response }).context;
  assert.equal(res.status, 400);
  assert.match((await res.json()).error, /at most 2,000 characters/);
});
