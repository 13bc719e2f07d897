import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, otherAccount, client } from './support.ts';

let h: Hosted;
let me: SupabaseClient;
let other: SupabaseClient;
let driveId: string;

before(async () => {
  h = await start();
  me = await signedIn(h);
  other = await otherAccount(h, 'other@fennelcrag.test');
  const { data, error } = await me.from('hard_drives').insert({ label: 'A001' }).select('id, label, drive_crag_id').single();
  assert.equal(error, null);
  driveId = data!.id;
});
after(async () => { await h.close(); });

test('a scan row reads back by drive newest first, and a second insert of its id answers 23505', async () => {
  const older = { id: randomUUID(), drive_id: driveId, scanned_at: '2026-01-01T10:00:00Z', file_count: 3, verification_status: 'indexed' };
  const newer = { id: randomUUID(), drive_id: driveId, scanned_at: '2026-02-01T10:00:00Z', file_count: 5, verification_status: 'verified',
    file_tree: { name: '/', kind: 'directory', children: [] } };
  for (const row of [older, newer]) {
    const { data, error } = await me.from('drive_scans').insert(row).select('id').single();
    assert.equal(error, null);
    assert.equal(data!.id, row.id);
  }
  const { data, error } = await me.from('drive_scans').select('id, file_count, scanned_at, file_tree')
    .eq('drive_id', driveId).order('scanned_at', { ascending: false });
  assert.equal(error, null);
  assert.deepEqual(data!.map((r) => r.id), [newer.id, older.id]);
  assert.deepEqual(data![0].file_tree, newer.file_tree);

  const dup = await me.from('drive_scans').insert(older);
  assert.equal(dup.error?.code, '23505');
  assert.match(dup.error!.message, /duplicate key/);

  const big = await me.from('drive_scans').insert({ drive_id: driveId, file_tree: { name: 'x'.repeat(11 * 1024 * 1024) } });
  assert.equal(big.error?.code, '23514');
  assert.match(big.error!.message, /snapshot_too_large/);

  const one = await me.from('drive_scans').select('id').eq('drive_id', driveId).order('scanned_at').limit(1).maybeSingle();
  assert.equal(one.data!.id, older.id);
  const range = await me.from('drive_scans').select('id', { count: 'exact' }).eq('drive_id', driveId).order('scanned_at').range(1, 1);
  assert.deepEqual(range.data!.map((r) => r.id), [newer.id]);
  assert.equal(range.count, 2);
  const rpc = await me.rpc('latest_scans_for_drives', { p_drive_ids: [driveId] });
  assert.equal(rpc.error, null);
  assert.equal(rpc.data[0].id, newer.id);
});

test('filters: membership, null, not, or, and embedded relations', async () => {
  const b = await me.from('hard_drives').insert({ label: 'B002', notes: 'spare' }).select('id').single();
  const rows = await me.from('hard_drives').select('label').in('id', [driveId, b.data!.id]).order('label');
  assert.deepEqual(rows.data, [{ label: 'A001' }, { label: 'B002' }]);
  assert.deepEqual((await me.from('hard_drives').select('label').is('notes', null)).data, [{ label: 'A001' }]);
  assert.deepEqual((await me.from('hard_drives').select('label').not('notes', 'is', null)).data, [{ label: 'B002' }]);
  assert.deepEqual((await me.from('hard_drives').select('label').or('label.eq.B002,notes.eq.none')).data, [{ label: 'B002' }]);
  const n = await me.from('team_notifications').insert({ recipient_id: (await me.auth.getUser()).data.user!.id, drive_id: driveId, type: 'test' })
    .select('id, drive:hard_drives!team_notifications_drive_id_fkey(label, drive_crag_id)').single();
  assert.equal(n.error, null);
  assert.equal((n.data!.drive as unknown as { label: string }).label, 'A001');
  const custody = await me.from('v_current_custody').select('drive_id, custody_type').eq('drive_id', driveId).single();
  assert.equal(custody.data!.custody_type, 'owner');
  const upd = await me.from('hard_drives').update({ capacity_gb: 2000 }).eq('id', b.data!.id).select('capacity_gb').single();
  assert.equal(upd.data!.capacity_gb, 2000);
  const del = await me.from('hard_drives').delete().eq('id', b.data!.id);
  assert.equal(del.error, null);
  assert.equal((await me.from('hard_drives').select('id').eq('id', b.data!.id)).data!.length, 0);
});

test("another account's rows are invisible and cannot be changed", async () => {
  const seen = await other.from('hard_drives').select('id').eq('id', driveId);
  assert.deepEqual(seen.data, []);
  assert.deepEqual((await other.from('drive_scans').select('id').eq('drive_id', driveId)).data, []);
  await other.from('hard_drives').update({ label: 'stolen' }).eq('id', driveId);
  await other.from('hard_drives').delete().eq('id', driveId);
  const mine = await me.from('hard_drives').select('label').eq('id', driveId).single();
  assert.equal(mine.data!.label, 'A001');
  const ins = await other.from('drive_scans').insert({ drive_id: driveId });
  assert.equal(ins.error?.code, '42501');
  // Nor can a drive be handed to another account, or a notice be sent to a stranger.
  const otherId = (await other.auth.getUser()).data.user!.id;
  assert.equal((await me.from('hard_drives').update({ customer_id: otherId }).eq('id', driveId)).error?.code, '42501');
  assert.equal((await me.from('team_notifications').insert({ recipient_id: otherId, type: 'drive_shared' })).error?.code, '42501');
  const anon = await client(h).from('hard_drives').select('id');
  assert.deepEqual(anon.data ?? [], []);
});

test('a procedure acts only as the caller, never for a user it is told about', async () => {
  const myId = (await me.auth.getUser()).data.user!.id;
  const otherId = (await other.auth.getUser()).data.user!.id;
  const theirDrive = await other.from('hard_drives').insert({ label: 'THEIRS' }).select('id').single();
  // Naming another actor is refused, also for one's own drive.
  const named = await me.rpc('commit_checkout', { p_drive_ids: [driveId], p_actor_id: otherId });
  assert.equal(named.error?.code, '42501');
  // Acting on someone else's drive is refused.
  const foreign = await me.rpc('commit_checkout', { p_drive_ids: [theirDrive.data!.id], p_actor_id: myId });
  assert.equal(foreign.error?.code, '42501');
  const note = await me.rpc('log_custody_annotation', { p_drive_id: theirDrive.data!.id, p_event_type: 'scan_verified' });
  assert.equal(note.error?.code, '42501');
  assert.deepEqual((await other.from('drive_custody_events').select('id').eq('drive_id', theirDrive.data!.id)).data, []);
  // The event written for one's own drive names the caller as actor.
  const ok = await me.rpc('log_custody_annotation', { p_drive_id: driveId, p_event_type: 'scan_verified', p_description: '', p_metadata: { source: 'mhl_import' } });
  assert.equal(ok.error, null);
  const ev = await me.from('drive_custody_events').select('actor_id, event_type, drive_snapshot').eq('drive_id', driveId).single();
  assert.equal(ev.data!.actor_id, myId);
  assert.equal((ev.data!.drive_snapshot as { label: string }).label, 'A001');
});

test('SQL in a filter value, an unknown column or a bad operator is answered with an error and changes nothing', async () => {
  const before = (await me.from('hard_drives').select('id, label')).data;
  const cases = [
    me.from('hard_drives').select('id').eq('label', "x'; delete from hard_drives; --"),
    me.from('hard_drives').select('id').eq('id', "1' or '1'='1"),
    me.from('hard_drives').select('id, secret_column'),
    me.from('hard_drives').select('id').eq('label; drop table hard_drives', 'x'),
    me.from('hard_drives').select('id').order('label; drop table hard_drives'),
    me.from('hard_drives').update({ 'label = null; --': 'x' }).eq('id', driveId),
    me.from('hard_drives').insert({ no_such_column: 1 }),
    me.from('no_such_table').select('*'),
    me.from('hard_drives').select('id').eq('nothing.label', 'x'),
    me.rpc('latest_scans_for_drives', { p_drive_ids: [driveId], p_extra: 1 }),
  ];
  const answers = await Promise.all(cases);
  assert.deepEqual(answers[0].data, []); // a value is only ever a value
  for (const a of answers.slice(1)) assert.ok(a.error, `expected an error, got ${JSON.stringify(a.data)}`);
  assert.equal(answers[6].error!.code, 'PGRST204');
  assert.equal(answers[9].error!.code, 'PGRST202');
  assert.deepEqual((await me.from('hard_drives').select('id, label')).data, before);
});

test('a loan to a connected account lets the borrower see the drive until it is returned', async () => {
  const lender = await signedIn(h);
  const borrower = await otherAccount(h, 'borrower@fennelcrag.test');
  const borrowerId = (await borrower.auth.getUser()).data.user!.id;
  const req = await lender.rpc('send_connection_request', { p_invitee_email: 'BORROWER@fennelcrag.test', p_team_id: null });
  assert.equal(req.data.existing_user, true);
  assert.equal((await borrower.rpc('respond_connection_request', { p_connection_id: req.data.connection_id, p_accept: true, p_team_id: null })).data, null);
  const drive = await lender.from('hard_drives').insert({ label: 'LOAN1' }).select('id').single();
  const loan = await lender.rpc('loan_drive', { p_drive_id: drive.data!.id, p_recipient_id: borrowerId, p_custodian_id: borrowerId,
    p_description: 'Loaned to Borrower', p_notify: true, p_actor_snapshot: { full_name: 'Test User', email: 'test@fennelcrag.test', company: null } });
  assert.equal(loan.error, null);
  assert.equal((await borrower.from('hard_drives').select('label').eq('id', drive.data!.id).single()).data!.label, 'LOAN1');
  const custody = await lender.from('v_current_custody').select('custody_type, custodian_user_id').eq('drive_id', drive.data!.id).single();
  assert.deepEqual(custody.data, { custody_type: 'connection_loan', custodian_user_id: borrowerId });
  const notice = await borrower.from('team_notifications').select('type, action_required').eq('drive_id', drive.data!.id).single();
  assert.deepEqual(notice.data, { type: 'connection_drive_loaned', action_required: true });
  // A second loan of a drive that is out is refused.
  assert.equal((await lender.rpc('loan_drive', { p_drive_id: drive.data!.id, p_recipient_id: borrowerId })).error?.code, '23505');

  assert.equal((await lender.rpc('return_drive', { p_drive_id: drive.data!.id, p_description: 'Drive returned by Borrower', p_notify: true })).error, null);
  assert.deepEqual((await borrower.from('hard_drives').select('id').eq('id', drive.data!.id)).data, []);
  const back = await lender.from('v_current_custody').select('custody_type').eq('drive_id', drive.data!.id).single();
  assert.equal(back.data!.custody_type, 'owner');
  const chain = await lender.from('drive_custody_events').select('event_type').eq('drive_id', drive.data!.id).order('event_seq');
  assert.deepEqual(chain.data!.map((e) => e.event_type), ['connection_loaned', 'connection_unloaned']);
});

test('team drives: members see them, a drive id is assigned when none is given', async () => {
  const owner = await signedIn(h);
  const team = await owner.from('teams').select('id').single();
  const d = await owner.from('hard_drives').insert({ label: 'TEAM1', team_id: team.data!.id, customer_id: null, drive_crag_id: '' })
    .select('drive_crag_id, customer_id').single();
  assert.equal(d.error, null);
  assert.match(d.data!.drive_crag_id, /^[A-Z0-9]{4}-\d{3,6}$/);
  const outsider = await otherAccount(h, 'outsider@fennelcrag.test');
  assert.equal((await outsider.from('hard_drives').insert({ label: 'X', team_id: team.data!.id, customer_id: null })).error?.code, '42501');
});

test('cloud stills: reservations count against the quota, a replace lists the objects it drops', async () => {
  const item = (clip: string, frame: number, bytes = 1000) =>
    ({ tree_path: `/A/${clip}.mov`, clip_key: clip, frame, storage_path: `${driveId}/cap1/${clip}_${frame}.webp`, bytes, meta: { codec: 'prores' } });
  const first = await me.rpc('record_thumbnails', { p_drive_id: driveId, p_scan_id: null, p_capture_id: 'cap1',
    p_items: [item('c1', 0), item('c1', 12), item('c2', 0), { ...item('c3', 0), storage_path: 'elsewhere/c3_0.webp' }] });
  assert.equal(first.error, null);
  assert.equal(first.data.accepted.length, 3);
  assert.equal(first.data.skipped, 1, 'an object outside the drive folder is refused');
  const quota = await me.rpc('thumbnail_quota_status', { p_drive_id: driveId });
  assert.equal(quota.data.bytes_quota - quota.data.bytes_remaining, 3000);
  const replaced = await me.rpc('record_thumbnails', { p_drive_id: driveId, p_scan_id: null, p_capture_id: 'cap1', p_items: [item('c1', 24)], p_replace: true });
  assert.deepEqual(replaced.data.replaced_storage_paths.sort(), [`${driveId}/cap1/c1_0.webp`, `${driveId}/cap1/c1_12.webp`]);
  // The capture's listing names the bucket's objects, not the manifest's rows.
  const bucket = me.storage.from('drive-thumbnails');
  for (const name of ['c1_24.webp', 'extra_0.webp']) {
    assert.equal((await bucket.upload(`${driveId}/cap1/${name}`, new Uint8Array([1, 2, 3]), { contentType: 'image/webp', upsert: true })).error, null);
  }
  assert.equal((await bucket.upload(`${driveId}/cap10/c9_0.webp`, new Uint8Array([1]), { contentType: 'image/webp' })).error, null);
  const objects = await me.rpc('thumbnail_capture_objects', { p_drive_id: driveId, p_capture_id: 'cap1' });
  assert.deepEqual(objects.data, [`${driveId}/cap1/c1_24.webp`, `${driveId}/cap1/extra_0.webp`]);
  assert.equal((await other.rpc('thumbnail_capture_objects', { p_drive_id: driveId, p_capture_id: 'cap1' })).error?.code, '42501');
  const over = await me.rpc('record_thumbnails', { p_drive_id: driveId, p_scan_id: null, p_capture_id: 'cap1', p_items: [item('big', 0, 2 ** 40)] });
  assert.equal(over.data.skipped, 1);
  const usage = await me.rpc('my_thumbnail_usage');
  // Stored objects count at their size (c1_24 and extra_0 of 3 bytes, c9_0 of 1), reservations
  // not uploaded yet (c2_0) at their announced size.
  assert.equal(usage.data.find((u: { scope_type: string }) => u.scope_type === 'user').bytes_used, 1007);
  assert.ok((await other.rpc('record_thumbnails', { p_drive_id: driveId, p_scan_id: null, p_capture_id: 'x', p_items: [] })).error);
});

test('cloud stills: a bucket size limit set with the service key refuses larger uploads, and below one byte every upload', async () => {
  const admin = client(h, h.serviceKey);
  const bucket = me.storage.from('drive-thumbnails');
  const put = (n: number) => bucket.upload(`${driveId}/limit/f_${n}.webp`, new Uint8Array(n), { contentType: 'image/webp', upsert: true });
  assert.ok((await me.storage.updateBucket('drive-thumbnails', { public: false, fileSizeLimit: 10 })).error, 'a user may not change the bucket');
  for (const [limit, size, ok] of [[10, 10, true], [10, 11, false], [0, 1, false], [null, 5000, true]] as const) {
    assert.equal((await admin.storage.updateBucket('drive-thumbnails', { public: false, fileSizeLimit: limit })).error, null);
    const r = await put(size);
    assert.equal(r.error === null, ok, `limit ${limit}, ${size} bytes`);
    if (!ok) assert.match(r.error!.message, /maximum allowed size/);
  }
});

test('cloud stills: the per-scope quota comes from the setting', async () => {
  const small = await start({ FC_HOSTED_THUMB_QUOTA_BYTES: '2500' });
  try {
    const c = await signedIn(small);
    const d = await c.from('hard_drives').insert({ label: 'Q1' }).select('id').single();
    const item = (frame: number) => ({ tree_path: '/A/c.mov', clip_key: 'c', frame, storage_path: `${d.data!.id}/k/c_${frame}.webp`, bytes: 1000, meta: null });
    const r = await c.rpc('record_thumbnails', { p_drive_id: d.data!.id, p_scan_id: null, p_capture_id: 'k', p_items: [0, 1, 2].map(item) });
    assert.equal(r.data.accepted.length, 2);
    assert.equal(r.data.skipped, 1);
    const q = await c.rpc('thumbnail_quota_status', { p_drive_id: d.data!.id });
    assert.deepEqual([q.data.bytes_quota, q.data.bytes_remaining], [2500, 500]);
  } finally {
    await small.close();
  }
});
