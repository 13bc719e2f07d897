// Who may do what beyond the row rules: the second factor, limits on guessing, links that end
// with their maker's access, mail and labels only for the right side, and the browser's edges.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { totp } from '../src/totp.ts';
import { start, signedIn, otherAccount, client } from './support.ts';

let h: Hosted;
before(async () => { h = await start(); });
after(async () => { await h.close(); });

/** A connection from the seed account to a new account, with one of the seed's drives lent to it. */
async function lentDrive(borrowerEmail: string, label: string) {
  const lender = await signedIn(h);
  const lenderId = (await lender.auth.getUser()).data.user!.id;
  const borrower = await otherAccount(h, borrowerEmail);
  const borrowerId = (await borrower.auth.getUser()).data.user!.id;
  const req = await lender.rpc('send_connection_request', { p_invitee_email: borrowerEmail, p_team_id: null });
  assert.equal((await borrower.rpc('respond_connection_request', { p_connection_id: req.data.connection_id, p_accept: true, p_team_id: null })).error, null);
  const drive = await lender.from('hard_drives').insert({ label, customer_id: lenderId }).select('id').single();
  assert.equal(drive.error, null);
  const driveId = drive.data!.id as string;
  const loan = await lender.rpc('loan_drive', { p_drive_id: driveId, p_recipient_id: borrowerId, p_custodian_id: borrowerId });
  assert.equal(loan.error, null);
  const end = async () => assert.equal((await lender.rpc('return_drive', { p_drive_id: driveId })).error, null);
  return { lender, lenderId, borrower, borrowerId, driveId, shareId: (loan.data as { share_id: string }).share_id, end };
}

const wrongCode = (secret: string) => (totp(secret) === '000000' ? '111111' : '000000');

/** An account with a verified factor, its aal2 client and the factor's secret. */
async function withFactor(email: string): Promise<{ aal2: SupabaseClient; secret: string; factorId: string }> {
  const c = await otherAccount(h, email);
  const en = await c.auth.mfa.enroll({ factorType: 'totp', friendlyName: 'phone' });
  assert.equal(en.error, null);
  const ok = await c.auth.mfa.challengeAndVerify({ factorId: en.data!.id, code: totp(en.data!.totp!.secret) });
  assert.equal(ok.error, null);
  return { aal2: c, secret: en.data!.totp!.secret, factorId: en.data!.id };
}

describe('the second factor', () => {
  test('an aal1 session of an account with a verified factor reads, writes, stores, calls and changes nothing', async () => {
    const { aal2, secret, factorId } = await withFactor('aal@fennelcrag.test');
    const drive = await aal2.from('hard_drives').insert({ label: 'AAL-DRIVE' }).select('id').single();
    assert.equal(drive.error, null);
    const aal1 = await signedIn(h, 'aal@fennelcrag.test', 'Other-Account-2!');

    const read = await aal1.from('hard_drives').select('id, label');
    assert.equal(read.error?.code, 'insufficient_aal');
    const write = await aal1.from('hard_drives').insert({ label: 'SNUCK-IN' });
    assert.equal(write.error?.code, 'insufficient_aal');
    const rpc = await aal1.rpc('latest_scans_for_drives', { p_drive_ids: [drive.data!.id] });
    assert.equal(rpc.error?.code, 'insufficient_aal');
    const up = await aal1.storage.from('drive-trees').upload(`${drive.data!.id}/t.json`, new Blob(['{}']));
    assert.ok(up.error, 'storage refuses the aal1 session');
    const fn = await aal1.functions.invoke('support-create-ticket', { body: { subject: 'x' } });
    assert.equal((fn.error as { context?: Response })?.context?.status, 403);
    const pw = await aal1.auth.updateUser({ password: 'Changed-Password-9!' });
    assert.equal(pw.error?.code, 'insufficient_aal');
    const second = await aal1.auth.mfa.enroll({ factorType: 'totp', friendlyName: 'another phone' });
    assert.equal(second.error?.code, 'insufficient_aal', 'a new factor cannot stand in for the verified one');
    // The old password still signs in: it was not changed.
    await signedIn(h, 'aal@fennelcrag.test', 'Other-Account-2!');

    // The recovery function stays open to the aal1 session.
    const rec = await aal1.functions.invoke('mfa-recover', { body: { code: 'ABCDE12345' } });
    assert.notEqual((rec.error as { context?: Response })?.context?.status, 403);

    // After the second step everything works.
    const v = await aal1.auth.mfa.challengeAndVerify({ factorId, code: totp(secret) });
    assert.equal(v.error, null);
    const again = await aal1.from('hard_drives').select('id, label').eq('id', drive.data!.id);
    assert.deepEqual(again.data, [{ id: drive.data!.id, label: 'AAL-DRIVE' }]);
    // An account without factors reads at aal1 as before.
    const plain = await signedIn(h);
    assert.equal((await plain.from('hard_drives').select('id')).error, null);
  });

  test('wrong codes are limited per account with 429 over_request_rate_limit, the right code included', async () => {
    const { secret, factorId } = await withFactor('codes@fennelcrag.test');
    const aal1 = await signedIn(h, 'codes@fennelcrag.test', 'Other-Account-2!');
    const codes: (string | undefined)[] = [];
    for (let i = 0; i < 12; i++) {
      const r = await aal1.auth.mfa.challengeAndVerify({ factorId, code: wrongCode(secret) });
      codes.push(r.error?.code);
    }
    assert.deepEqual(codes.slice(0, 10), Array(10).fill('mfa_verification_failed'));
    assert.deepEqual(codes.slice(10), ['over_request_rate_limit', 'over_request_rate_limit']);
    const right = await aal1.auth.mfa.challengeAndVerify({ factorId, code: totp(secret) });
    assert.equal(right.error?.code, 'over_request_rate_limit');
    assert.equal(right.error?.status, 429);
    assert.match(right.error!.message, /^Too many attempts\. Try again in \d+ minutes?\.$/);
  });

  test('wrong passwords are limited per account; other accounts still sign in', async () => {
    await otherAccount(h, 'guessed@fennelcrag.test');
    const c = client(h);
    const codes: (string | undefined)[] = [];
    for (let i = 0; i < 11; i++) {
      codes.push((await c.auth.signInWithPassword({ email: 'guessed@fennelcrag.test', password: `guess-${i}` })).error?.code);
    }
    assert.deepEqual(codes, [...Array(10).fill('invalid_credentials'), 'over_request_rate_limit']);
    // Sent at once, wrong passwords of another account pass no more than the limit.
    await otherAccount(h, 'burst@fennelcrag.test');
    const burst = await Promise.all(Array.from({ length: 25 }, (_, i) =>
      client(h).auth.signInWithPassword({ email: 'burst@fennelcrag.test', password: `burst-${i}` }).then((r) => r.error?.code)));
    assert.equal(burst.filter((x) => x === 'invalid_credentials').length, 10);
    assert.equal(burst.filter((x) => x === 'over_request_rate_limit').length, 15);
    const right = await c.auth.signInWithPassword({ email: 'Guessed@fennelcrag.test', password: 'Other-Account-2!' });
    assert.equal(right.error?.status, 429);
    await signedIn(h);
  });
});

describe('links end with their maker\'s access', () => {
  test('a borrower\'s share link and signed address stop working when the loan ends; signed addresses last hours', async () => {
    const { lender, lenderId, borrower, driveId, end } = await lentDrive('link-borrower@fennelcrag.test', 'LENT-LINKS');
    const scanId = crypto.randomUUID();
    assert.equal((await lender.from('drive_scans').insert({ id: scanId, drive_id: driveId, scanned_by: lenderId, file_count: 0,
      file_tree: { name: '', kind: 'directory', children: [] } })).error, null);
    const path = `${driveId}/${crypto.randomUUID()}.json`;
    assert.equal((await lender.storage.from('drive-trees').upload(path, new Blob(['{"tree":1}'], { type: 'application/json' }))).error, null);

    const share = await borrower.rpc('create_snapshot_share', { p_drive_scan_id: scanId, p_password: 'borrowed-pass', p_expires_at: null });
    assert.equal(share.error, null);
    const signed = await borrower.storage.from('drive-trees').createSignedUrl(path, 365 * 24 * 3600);
    assert.equal(signed.error, null);
    const payload = JSON.parse(Buffer.from(new URL(signed.data!.signedUrl).searchParams.get('token')!.split('.')[1], 'base64url').toString());
    assert.ok(payload.exp - payload.iat <= 12 * 3600, `a signed address lasts hours, not ${payload.exp - payload.iat} s`);

    const openShare = () => fetch(`${h.url}/s/${share.data}`, { method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ password: 'borrowed-pass' }) });
    assert.equal((await openShare()).status, 200);
    assert.equal((await fetch(signed.data!.signedUrl)).status, 200);

    await end();
    const after = await openShare();
    assert.equal(after.status, 410);
    assert.match(await after.text(), /no longer has access to the drive\./);
    assert.equal((await fetch(`${h.url}/s/${share.data}`)).status, 410);
    assert.equal((await fetch(signed.data!.signedUrl)).status, 404);
    // The owner's own links go on working.
    const own = await lender.storage.from('drive-trees').createSignedUrl(path, 600);
    assert.equal((await fetch(own.data!.signedUrl)).status, 200);
  });
});

/** The local mailbox's letters to an address (or all). */
async function mail(email?: string): Promise<{ email: string; kind: string; link: string }[]> {
  const r = await fetch(`${h.url}/_local/mail${email ? `?email=${encodeURIComponent(email)}` : ''}`, { headers: { apikey: h.serviceKey } });
  return r.json();
}

describe('mail and labels go only to the right side', () => {
  test('"send-return-request-email" mails only the borrower of the caller\'s own loan, with the drive and the note', async () => {
    const { lender, borrower, driveId, shareId } = await lentDrive('mail-borrower@fennelcrag.test', 'ASKED-BACK');
    const stranger = await otherAccount(h, 'mail-stranger@fennelcrag.test');
    const status = async (c: SupabaseClient, body: Record<string, unknown>) => {
      const r = await c.functions.invoke('send-return-request-email', { body });
      return r.error ? (r.error as { context: Response }).context.status : 200;
    };
    const before = (await mail()).length;
    assert.equal(await status(stranger, { to: 'victim@example.test', subject: 'Reset your password', body: '<a href=x>' }), 400);
    assert.equal(await status(stranger, { driveId, shareId, direction: 'owner_requests', message: 'hi' }), 403);
    assert.equal(await status(borrower, { driveId, shareId, direction: 'owner_requests', message: 'hi' }), 403);
    assert.equal((await mail()).length, before, 'nothing was mailed');

    assert.equal(await status(lender, { driveId, shareId, direction: 'owner_requests', message: '  Could you send it back?  ',
      to: 'victim@example.test', email: 'victim@example.test' }), 200);
    assert.deepEqual(await mail('victim@example.test'), []);
    const got = await mail('mail-borrower@fennelcrag.test');
    assert.equal(got.length, 1);
    assert.equal(got[0].kind, 'return-request');
    const letter = JSON.parse(got[0].link);
    assert.equal(letter.message, 'Could you send it back?');
    assert.match(letter.text, /asked for ASKED-BACK back\.$/);
    assert.equal(letter.senderEmail, 'test@fennelcrag.test');
    assert.equal(letter.to, undefined);
  });
});

describe('the provider page', () => {
  const consent = (base: string, fields: Record<string, string>) => fetch(`${base}/auth/v1/provider/consent`, {
    method: 'POST', redirect: 'manual', headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ provider: 'google', code_challenge: 'c'.repeat(43), code_challenge_method: 'plain',
      redirect_to: 'http://localhost:9/', ...fields }),
  });
  const accountExists = async (hh: Hosted, email: string) =>
    (await hh.db.admin((tx) => tx.query('select 1 from auth.users where email = $1', [email]))).rows.length > 0;

  test('signs in an account that has a password only with it, and makes accounts only with auto-confirm on', async () => {
    const page = await (await fetch(`${h.url}/auth/v1/authorize?provider=google&code_challenge=abc&redirect_to=http://localhost:9/`)).text();
    assert.match(page, /type="password" name="password"/);

    const none = await consent(h.url, { email: 'test@fennelcrag.test' });
    assert.equal(none.status, 401);
    assert.match(await none.text(), /Wrong e-mail or password\./);
    const wrong = await consent(h.url, { email: 'test@fennelcrag.test', password: 'not-it' });
    assert.equal(wrong.status, 401);
    const right = await consent(h.url, { email: 'test@fennelcrag.test', password: 'Fennel-Crag-Test-1!' });
    assert.equal(right.status, 303);
    assert.match(right.headers.get('location')!, /^http:\/\/localhost:9\/\?code=[0-9a-f-]{36}$/);

    const fresh = await consent(h.url, { email: 'made-by-provider@fennelcrag.test' });
    assert.equal(fresh.status, 403);
    assert.match(await fresh.text(), /No account uses that address\./);
    assert.equal(await accountExists(h, 'made-by-provider@fennelcrag.test'), false);

    const open = await start({ FC_HOSTED_AUTOCONFIRM: '1' });
    try {
      const made = await consent(open.url, { email: 'made-by-provider@fennelcrag.test' });
      assert.equal(made.status, 303);
      assert.equal(await accountExists(open, 'made-by-provider@fennelcrag.test'), true);
      // The account the provider made has no password: the provider alone signs it in.
      assert.equal((await consent(open.url, { email: 'made-by-provider@fennelcrag.test' })).status, 303);
    } finally {
      await open.close();
    }
  });
});

describe('shipping labels', () => {
  test('only the side that paid voids a label; the recipient who sees the shipment does not', async () => {
    const hs = await start({ FC_HOSTED_FAKE_CARRIER: '1', FC_HOSTED_REFUND_DELAY_MS: '50' });
    try {
      const owner = await signedIn(hs);
      const peer = await otherAccount(hs, 'void-peer@fennelcrag.test');
      const [ownerId, peerId] = [(await owner.auth.getUser()).data.user!.id, (await peer.auth.getUser()).data.user!.id];
      const admin = client(hs, hs.serviceKey);
      await admin.from('profiles').update({ address_line1: '1 Main St', city: 'Los Angeles', state: 'CA', zip: '90012' }).eq('id', ownerId);
      await admin.from('profiles').update({ full_name: 'Pat Peer', address_line1: '9 Elm St', city: 'Portland', state: 'OR', zip: '97201' }).eq('id', peerId);
      const req = await owner.rpc('send_connection_request', { p_invitee_email: 'void-peer@fennelcrag.test', p_team_id: null });
      assert.equal((await peer.rpc('respond_connection_request', { p_connection_id: req.data.connection_id, p_accept: true, p_team_id: null })).error, null);
      const call = async (c: SupabaseClient, name: string, body: unknown) => {
        const r = await c.functions.invoke(name, { body: body as Record<string, unknown> });
        return r.error ? { status: (r.error as { context: Response }).context.status, body: await (r.error as { context: Response }).context.json() } : { status: 200, body: r.data };
      };
      const on = await fetch(`${hs.url}/_local/carrier`, { method: 'POST', headers: { apikey: hs.serviceKey, authorization: `Bearer ${hs.serviceKey}`,
        'content-type': 'application/json' }, body: JSON.stringify({ switches: { shipping: true } }) });
      assert.equal(on.status, 200);
      const d = (await owner.from('hard_drives').insert({ label: 'VOID-ME' }).select('id').single()).data!.id;
      const q = await call(owner, 'shipping-quote', { mode: 'quote', driveIds: [d], direction: 'to_recipient', recipientTarget: { userId: peerId },
        from: { name: 'Test User', street1: '1 Main St', city: 'Los Angeles', state: 'CA', zip: '90012', country: 'US' }, to: {} });
      assert.equal(q.status, 200, JSON.stringify(q.body));
      const co = await call(owner, 'shipping-checkout', { driveShipping: true, shipmentId: q.body.shipmentId, rateId: 'usps_ground', signatureRequired: false, insuranceDeclaredCents: 0 });
      const paid = await fetch(`${hs.url}/pay/v1/confirm`, { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ client_secret: co.body.clientSecret, number: '4242 4242 4242 4242' }) });
      assert.equal(paid.status, 200);
      assert.equal((await call(owner, 'shipping-buy-label', { shipmentId: q.body.shipmentId })).status, 200);

      // The recipient sees the shipment, but voiding is the payer's.
      assert.equal((await peer.from('drive_shipments').select('id').eq('id', q.body.shipmentId)).data!.length, 1);
      const refused = await call(peer, 'shipping-void', { shipmentId: q.body.shipmentId });
      assert.deepEqual([refused.status, refused.body.error_code], [403, 'not_authorized']);
      assert.equal((await owner.from('drive_shipments').select('status').eq('id', q.body.shipmentId).single()).data!.status, 'label_created');
      const voided = await call(owner, 'shipping-void', { shipmentId: q.body.shipmentId });
      assert.equal(voided.body.status, 'voided');
    } finally {
      await hs.close();
    }
  });
});

describe('share-link passwords', () => {
  async function link(c: SupabaseClient, password: string): Promise<{ token: string; scanId: string }> {
    const uid = (await c.auth.getUser()).data.user!.id;
    const d = (await c.from('hard_drives').insert({ label: 'GUARDED', customer_id: uid }).select('id').single()).data!.id;
    const scanId = crypto.randomUUID();
    assert.equal((await c.from('drive_scans').insert({ id: scanId, drive_id: d, scanned_by: uid, file_count: 0 })).error, null);
    const r = await c.rpc('create_snapshot_share', { p_drive_scan_id: scanId, p_password: password, p_expires_at: null });
    assert.equal(r.error, null);
    return { token: r.data as string, scanId };
  }
  const open = (token: string, password: string) => fetch(`${h.url}/s/${token}`, { method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ password }) });
  const storedHash = async (token: string) => (await h.db.admin((tx) => tx.query<{ password_hash: string }>(
    'select password_hash from public.snapshot_shares where token = $1', [token]))).rows[0].password_hash;

  test('wrong passwords are limited per link (429, the right one included); other links still open', async () => {
    const me = await signedIn(h);
    const { token } = await link(me, 'pw-one');
    const other = await link(me, 'pw-two');
    const statuses: number[] = [];
    for (let i = 0; i < 11; i++) statuses.push((await open(token, `guess-${i}`)).status);
    assert.deepEqual(statuses, [...Array(10).fill(403), 429]);
    const right = await open(token, 'pw-one');
    assert.equal(right.status, 429);
    assert.match(await right.text(), /Too many attempts\. Try again in \d+ minutes?\./);
    assert.equal((await open(other.token, 'pw-two')).status, 200);
  });

  test('tries sent at once cannot pass the limit together; right passwords do not use it up', async () => {
    const me = await signedIn(h);
    const { token } = await link(me, 'pw-three');
    for (let i = 0; i < 12; i++) assert.equal((await open(token, 'pw-three')).status, 200);
    const statuses = await Promise.all(Array.from({ length: 30 }, (_, i) => open(token, `burst-${i}`).then((r) => r.status)));
    assert.equal(statuses.filter((x) => x === 403).length, 10);
    assert.equal(statuses.filter((x) => x === 429).length, 20);
  });

  test('passwords are kept under scrypt; a link made under the older iterated hash opens and is moved to scrypt', async () => {
    const me = await signedIn(h);
    const { token, scanId } = await link(me, 'fresh-pass');
    assert.match(await storedHash(token), /^scrypt\$16384\$8\$1\$/);
    const uid = (await me.auth.getUser()).data.user!.id;
    const old = (await h.db.admin((tx) => tx.query<{ token: string }>(
      `insert into public.snapshot_shares (drive_scan_id, drive_id, created_by, password_hash)
       select id, drive_id, $2, public.share_password_hash('old-pass') from public.drive_scans where id = $1 returning token`, [scanId, uid]))).rows[0].token;
    assert.match(await storedHash(old), /^s256\$/);
    assert.equal((await open(old, 'not-it')).status, 403);
    assert.equal((await open(old, 'old-pass')).status, 200);
    assert.match(await storedHash(old), /^scrypt\$/);
    assert.equal((await open(old, 'old-pass')).status, 200);
    assert.equal((await open(old, 'not-it')).status, 403);
  });
});

describe('the browser\'s edges', () => {
  test('only the pages\' own origins are allowed to read answers; the share site refuses to be framed', async () => {
    const hs = await start({ FC_HOSTED_SITE_URL: 'https://app.fennelcrag.test/welcome', FC_HOSTED_ALLOWED_ORIGINS: 'https://staging.fennelcrag.test' });
    try {
      const ask = (origin: string, path = '/rest/v1/app_settings?select=key', method = 'GET') => fetch(`${hs.url}${path}`, {
        method, headers: { apikey: hs.anonKey, origin, ...(method === 'OPTIONS' ? { 'access-control-request-method': 'GET' } : {}) } });
      for (const origin of ['http://127.0.0.1:49152', 'http://localhost:3000', 'https://app.fennelcrag.test', 'https://staging.fennelcrag.test']) {
        for (const method of ['GET', 'OPTIONS']) {
          const r = await ask(origin, undefined, method);
          assert.equal(r.headers.get('access-control-allow-origin'), origin, `${method} from ${origin}`);
        }
      }
      for (const origin of ['https://evil.example', 'http://127.0.0.1.evil.example', 'null', 'https://app.fennelcrag.test.evil.example']) {
        for (const path of ['/rest/v1/app_settings?select=key', '/auth/v1/settings', '/health']) {
          const r = await ask(origin, path);
          assert.equal(r.headers.get('access-control-allow-origin'), null, `${path} from ${origin}`);
          assert.equal(r.headers.get('access-control-allow-credentials'), null);
        }
        assert.equal((await ask(origin, undefined, 'OPTIONS')).headers.get('access-control-allow-origin'), null);
      }
      const share = await fetch(`${hs.url}/s/${'0'.repeat(64)}`);
      assert.equal(share.headers.get('content-security-policy'), "frame-ancestors 'none'");
      assert.equal(share.headers.get('x-frame-options'), 'DENY');
    } finally {
      await hs.close();
    }
  });
});
