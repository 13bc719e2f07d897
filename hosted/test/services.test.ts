import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { gzipSync, gunzipSync } from 'node:zlib';
import type { Hosted } from '../src/server.ts';
import { totp } from '../src/totp.ts';
import { start, signedIn, otherAccount, client, SEED_EMAIL } from './support.ts';

let h: Hosted;
before(async () => { h = await start(); });
after(async () => { await h.close(); });

test('password sign-in: a session for the seed account, invalid_credentials for a wrong password, refresh and sign-out', async () => {
  const c = client(h);
  const bad = await c.auth.signInWithPassword({ email: SEED_EMAIL, password: 'wrong-password' });
  assert.equal(bad.error?.code, 'invalid_credentials');
  const ok = await c.auth.signInWithPassword({ email: SEED_EMAIL, password: 'Fennel-Crag-Test-1!' });
  assert.equal(ok.error, null);
  assert.equal(ok.data.user!.email, SEED_EMAIL);
  const refreshed = await c.auth.refreshSession();
  assert.equal(refreshed.error, null);
  assert.notEqual(refreshed.data.session!.refresh_token, ok.data.session!.refresh_token);
  // A refresh token is used once.
  const reuse = await client(h).auth.refreshSession({ refresh_token: ok.data.session!.refresh_token });
  assert.ok(reuse.error);
  assert.equal((await c.auth.signOut({ scope: 'local' })).error, null);
  const after = await client(h).auth.refreshSession({ refresh_token: refreshed.data.session!.refresh_token });
  assert.ok(after.error, 'the ended session cannot be refreshed');
});

test('sign-up waits for the confirmation link; an existing address answers no identities', async () => {
  const c = client(h);
  const up = await c.auth.signUp({ email: 'new@fennelcrag.test', password: 'New-Account-12!', options: { data: { full_name: 'New Person', tos_version: '3.6' } } });
  assert.equal(up.error, null);
  assert.equal(up.data.session, null);
  assert.equal((await c.auth.signInWithPassword({ email: 'new@fennelcrag.test', password: 'New-Account-12!' })).error?.code, 'email_not_confirmed');
  const mail = await (await fetch(`${h.url}/_local/mail?email=new@fennelcrag.test`, { headers: { apikey: h.serviceKey } })).json() as { link: string }[];
  assert.equal(mail.length, 1);
  assert.equal((await fetch(mail[0].link)).status, 200);
  const ok = await c.auth.signInWithPassword({ email: 'new@fennelcrag.test', password: 'New-Account-12!' });
  assert.equal(ok.error, null);
  const consent = await c.from('tos_consents').select('tos_version').single();
  assert.equal(consent.data!.tos_version, '3.6');
  const again = await client(h).auth.signUp({ email: SEED_EMAIL, password: 'Whatever-123!' });
  assert.deepEqual(again.data.user!.identities, []);
});

test('provider sign-in by PKCE: the provider page redirects with a code that only the verifier can exchange', async () => {
  const store = new Map<string, string>();
  const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) };
  const { createClient } = await import('@supabase/supabase-js');
  const { default: WebSocket } = await import('ws');
  const c = createClient(h.url, h.anonKey, { auth: { flowType: 'pkce', storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never } });
  const start = await c.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: 'http://localhost:8765', skipBrowserRedirect: true } });
  assert.equal(start.error, null);
  const page = new URL(start.data.url!);
  assert.equal(page.searchParams.get('code_challenge_method'), 's256');
  // Without auto-confirm the provider page signs in existing accounts only: this one has no password.
  assert.equal((await client(h, h.serviceKey).auth.admin.createUser({ email: 'google-user@fennelcrag.test', email_confirm: true })).error, null);
  const form = new URLSearchParams({ email: 'google-user@fennelcrag.test', provider: 'google', code_challenge: page.searchParams.get('code_challenge')!,
    code_challenge_method: 's256', redirect_to: 'http://localhost:8765' });
  const consent = await fetch(`${h.url}/auth/v1/provider/consent`, { method: 'POST', body: form, redirect: 'manual' });
  assert.equal(consent.status, 303);
  const back = new URL(consent.headers.get('location')!);
  assert.equal(back.origin, 'http://localhost:8765');
  const code = back.searchParams.get('code')!;
  const ex = await c.auth.exchangeCodeForSession(code);
  assert.equal(ex.error, null);
  assert.equal(ex.data.user!.email, 'google-user@fennelcrag.test');
  assert.ok(ex.data.user!.identities!.some((i) => i.provider === 'google'));
  assert.ok((await c.auth.exchangeCodeForSession(code)).error, 'a code is used once');
  // A foreign redirect address is not accepted.
  const evil = await fetch(`${h.url}/auth/v1/provider/consent`, { method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ ...Object.fromEntries(form), redirect_to: 'https://evil.example/' }) });
  assert.equal(evil.status, 400);
});

test('a TOTP factor raises the session to aal2', async () => {
  const c = await otherAccount(h, 'mfa@fennelcrag.test');
  const en = await c.auth.mfa.enroll({ factorType: 'totp', friendlyName: 'phone' });
  assert.equal(en.error, null);
  const secret = en.data!.totp!.secret;
  const wrong = await c.auth.mfa.challengeAndVerify({ factorId: en.data!.id, code: totp(secret) === '000000' ? '111111' : '000000' });
  assert.match(wrong.error!.message, /invalid/i);
  const ok = await c.auth.mfa.challengeAndVerify({ factorId: en.data!.id, code: totp(secret) });
  assert.equal(ok.error, null);
  const aal = await c.auth.mfa.getAuthenticatorAssuranceLevel();
  assert.equal(aal.data!.currentLevel, 'aal2');
  const factors = await c.auth.mfa.listFactors();
  assert.equal(factors.data!.totp[0].status, 'verified');
  // A fresh sign-in starts at aal1 with aal2 due.
  const again = await signedIn(h, 'mfa@fennelcrag.test', 'Other-Account-2!');
  const next = await again.auth.mfa.getAuthenticatorAssuranceLevel();
  assert.deepEqual([next.data!.currentLevel, next.data!.nextLevel], ['aal1', 'aal2']);
});

test('storage: a gzip tree uploads to drive-trees and downloads whole, signed addresses work, strangers are refused', async () => {
  const me = await signedIn(h);
  const other = await otherAccount(h, 'stranger@fennelcrag.test');
  const drive = await me.from('hard_drives').insert({ label: 'TREES' }).select('id').single();
  const path = `${drive.data!.id}/${crypto.randomUUID()}.json.gz`;
  const tree = { name: '/', kind: 'directory', children: Array.from({ length: 2000 }, (_, i) => ({ name: `f${i}.mov`, kind: 'file', size: i })) };
  const gz = gzipSync(JSON.stringify(tree));
  const up = await me.storage.from('drive-trees').upload(path, gz, { contentType: 'application/gzip', upsert: true });
  assert.equal(up.error, null);
  assert.equal((await me.storage.from('drive-trees').upload(path, gz, { contentType: 'application/gzip', upsert: true })).error, null);
  assert.ok((await me.storage.from('drive-trees').upload(path, gz, { contentType: 'application/gzip', upsert: false })).error);
  const down = await me.storage.from('drive-trees').download(path);
  assert.equal(down.error, null);
  const bytes = Buffer.from(await down.data!.arrayBuffer());
  assert.deepEqual(bytes.subarray(0, 2), Buffer.from([0x1f, 0x8b]));
  assert.deepEqual(JSON.parse(gunzipSync(bytes).toString()), tree);

  const signed = await me.storage.from('drive-trees').createSignedUrl(path, 60);
  assert.equal(signed.error, null);
  const viaLink = Buffer.from(await (await fetch(signed.data!.signedUrl)).arrayBuffer());
  assert.deepEqual(viaLink, gz);
  const tampered = signed.data!.signedUrl.replace(path, `${drive.data!.id}/other.json.gz`);
  assert.equal((await fetch(tampered)).status, 400);

  assert.ok((await other.storage.from('drive-trees').download(path)).error);
  assert.ok((await other.storage.from('drive-trees').upload(`${drive.data!.id}/x.json.gz`, gz)).error);
  const listed = await me.storage.from('drive-trees').list(drive.data!.id);
  assert.deepEqual(listed.data!.map((o) => o.name), [path.split('/')[1]]);
  assert.equal((await me.storage.from('drive-trees').remove([path])).data!.length, 1);

  const uid = (await me.auth.getUser()).data.user!.id;
  const photo = `location-photos/${uid}/1.jpg`;
  assert.equal((await me.storage.from('assets').upload(photo, Buffer.from('jpeg'), { contentType: 'image/jpeg' })).error, null);
  const pub = me.storage.from('assets').getPublicUrl(photo).data.publicUrl;
  assert.equal(await (await fetch(pub)).text(), 'jpeg');
  assert.ok((await other.storage.from('assets').upload(photo, Buffer.from('x'), { upsert: true })).error);
});

test('an insert into desktop_jobs reaches a subscriber of desktop-jobs-agent within a second, and only its owner', async () => {
  const me = await signedIn(h);
  const other = await otherAccount(h, 'watcher@fennelcrag.test');
  const listen = (c: typeof me, seen: unknown[]) => new Promise<void>((resolve, reject) => {
    c.realtime.setAuth((c as unknown as { rest: { headers: Record<string, string> } }).rest.headers['Authorization']?.slice(7) ?? null);
    c.channel('desktop-jobs-agent')
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'desktop_jobs' }, (p) => seen.push(p.new))
      .subscribe((status, err) => { if (status === 'SUBSCRIBED') resolve(); else if (err) reject(err); });
  });
  const mine: Record<string, unknown>[] = [];
  const theirs: unknown[] = [];
  await listen(me, mine);
  await listen(other, theirs);
  const drive = await me.from('hard_drives').insert({ label: 'JOBS' }).select('id').single();
  const t0 = Date.now();
  const job = await me.from('desktop_jobs').insert({ drive_id: drive.data!.id, action: 'snapshot' }).select('id').single();
  assert.equal(job.error, null);
  while (mine.length === 0 && Date.now() - t0 < 1000) await new Promise((r) => setTimeout(r, 20));
  assert.equal(mine.length, 1, 'notice within a second');
  assert.equal(mine[0].id, job.data!.id);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(theirs, []);

  const claimed = await me.rpc('claim_desktop_job', { p_agent_id: crypto.randomUUID(), p_drive_ids: [drive.data!.id], p_only_print: false });
  assert.equal(claimed.data.id, job.data!.id);
  assert.equal(claimed.data.status, 'claimed');
  const none = await me.rpc('claim_desktop_job', { p_agent_id: crypto.randomUUID(), p_drive_ids: [drive.data!.id], p_only_print: false });
  assert.equal(none.data, null);
  await me.removeAllChannels();
  await other.removeAllChannels();
});

test('server functions answer JSON as the caller', async () => {
  const me = await signedIn(h);
  const drive = await me.from('hard_drives').insert({ label: 'REPORT' }).select('id').single();
  const rep = await me.functions.invoke('issue-report', { body: { kind: 'drive', driveId: drive.data!.id, timeZone: 'Europe/Berlin', notes: null, listInAccount: false } });
  assert.equal(rep.error, null);
  assert.match(Buffer.from(rep.data.pdf_base64, 'base64').subarray(0, 5).toString(), /%PDF-/);
  const t = await me.functions.invoke('support-create-ticket', { body: { message: 'help' } });
  assert.match(t.data.shortId, /^FC-\d+$/);
  const big = await me.functions.invoke('support-create-ticket', { body: { message: 'x'.repeat(1024 * 1024) } });
  const bigRes = (big.error as { context: Response }).context;
  assert.equal(bigRes.status, 413);
  assert.match((await bigRes.json()).error, /larger than 1024 KiB/);
  const stranger = await otherAccount(h, 'fn@fennelcrag.test');
  const refused = await stranger.functions.invoke('issue-report', { body: { kind: 'drive', driveId: drive.data!.id } });
  assert.equal((refused.error as { context?: Response }).context?.status, 404);
  const rec = await stranger.functions.invoke('mfa-recover', { body: { code: 'ABCDE12345' } });
  assert.equal(await (rec.error as { context: Response }).context.json().then((b) => b.reason), 'no_codes');
});

test('both windows refreshing with the same token at once both get a session', async () => {
  const { randomBytes } = await import('node:crypto');
  const { settingsFromEnv } = await import('../src/settings.ts');
  const { startHosted } = await import('../src/server.ts');
  const h2 = await startHosted(settingsFromEnv({ FC_HOSTED_PORT: '0', FC_HOSTED_JWT_SECRET: randomBytes(32).toString('hex') }));
  try {
    const s = await signedIn(h2);
    const token = (await s.auth.getSession()).data.session!.refresh_token;
    const [a, b] = await Promise.all([client(h2).auth.refreshSession({ refresh_token: token }), client(h2).auth.refreshSession({ refresh_token: token })]);
    assert.deepEqual([a.error, b.error], [null, null]);
  } finally {
    await h2.close();
  }
});

test('needs-response hears every change of the user\'s own notices, filtered by recipient', async () => {
  const me = await signedIn(h);
  const uid = (await me.auth.getUser()).data.user!.id;
  const kinds: string[] = [];
  await new Promise<void>((resolve, reject) => {
    me.channel('needs-response')
      .on('postgres_changes', { event: '*', schema: 'public', table: 'team_notifications', filter: `recipient_id=eq.${uid}` },
        (p) => kinds.push(p.eventType))
      .subscribe((status, err) => { if (status === 'SUBSCRIBED') resolve(); else if (err) reject(err); });
  });
  const n = await me.from('team_notifications').insert({ recipient_id: uid, type: 'drive_shared', action_required: true }).select('id').single();
  await me.from('team_notifications').update({ read: true, action_required: false }).eq('id', n.data!.id).eq('recipient_id', uid);
  await me.from('team_notifications').delete().eq('id', n.data!.id);
  const t0 = Date.now();
  while (kinds.length < 3 && Date.now() - t0 < 2000) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(kinds, ['INSERT', 'UPDATE', 'DELETE']);
  await me.removeAllChannels();
});

test('backup links: active within one account, checks keep the status, a live read stamps copy_last_read_at, risk rows say cross_account', async () => {
  const me = await signedIn(h);
  const card = (await me.from('hard_drives').insert({ label: 'BK-CARD' }).select('id').single()).data!.id as string;
  const bk = (await me.from('hard_drives').insert({ label: 'BK-COPY' }).select('id').single()).data!.id as string;
  const add = await me.rpc('add_drive_backup', { p_source_drive_id: card, p_backup_drive_id: bk, p_source_path: null, p_backup_path: null });
  assert.equal(add.error, null);
  const links = (await me.rpc('get_drive_backups', { p_drive_id: card })).data as { id: string; status: string; copy_last_read_at: string | null }[];
  assert.equal(links[0].status, 'active');
  assert.equal(links[0].copy_last_read_at, null);
  const rec = await me.rpc('record_backup_check', { p_backup_id: add.data, p_method: 'name_size', p_files_total: 10, p_files_matched: 8, p_files_missing: 2 });
  assert.deepEqual(rec.data, { ok: true, status: 'active' });
  const after = (await me.rpc('get_drive_backups', { p_drive_id: card })).data as { status: string; copy_last_read_at: string | null; last_check: { files_missing: number } }[];
  assert.equal(after[0].status, 'active');
  assert.equal(after[0].last_check.files_missing, 2);
  assert.ok(after[0].copy_last_read_at);
  const risk = (await me.rpc('get_backup_risk', { p_drive_ids: [card] })).data as { cross_account: boolean; backup_drive_id: string }[];
  assert.equal(risk[0].backup_drive_id, bk);
  assert.equal(risk[0].cross_account, false);
  const other = await otherAccount(h, 'bk-other@fennelcrag.test');
  const theirs = await other.rpc('record_backup_check', { p_backup_id: add.data, p_files_total: 1 });
  assert.deepEqual(theirs.data, { error: 'not_found' });
});
