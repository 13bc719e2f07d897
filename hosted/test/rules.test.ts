// The access rules the pages rely on, through the real client library: loans act only for the
// caller, a request nobody answered opens no profile, a drive changes owner only by a transfer,
// a borrower writes only what the loan allows, helpers answer nobody else's records, public
// assets are changed only by their owner, notices go only as the kinds users send, and stills
// count as the bucket holds them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, otherAccount, client } from './support.ts';

let h: Hosted & { jwtSecret: string };
let owner: SupabaseClient;
let borrower: SupabaseClient;
let stranger: SupabaseClient;
let pending: SupabaseClient;
let member: SupabaseClient;
let ownerId: string;
let borrowerId: string;
let strangerId: string;
let memberId: string;
let team: string;

const uid = async (c: SupabaseClient) => (await c.auth.getUser()).data.user!.id;
const admin = <T,>(sql: string, params: unknown[] = []) => h.db.admin(async (tx) => (await tx.query<T>(sql, params)).rows);

before(async () => {
  h = await start({ FC_HOSTED_THUMB_QUOTA_BYTES: '1000' });
  owner = await signedIn(h);
  borrower = await otherAccount(h, 'borrower@fennelcrag.test');
  stranger = await otherAccount(h, 'stranger@fennelcrag.test');
  pending = await otherAccount(h, 'pending@fennelcrag.test');
  member = await otherAccount(h, 'member@fennelcrag.test');
  [ownerId, borrowerId, strangerId, memberId] = await Promise.all([owner, borrower, stranger, member].map(uid));
  team = (await owner.from('teams').select('id').single()).data!.id;
  await admin(`update public.profiles set address_line1 = '1 Secret Lane', city = 'Hidden' where id = $1`, [ownerId]);
  await admin(`insert into public.connections (requester_id, recipient_id, status) values ($1, $2, 'accepted')`, [ownerId, borrowerId]);
  await admin(`insert into public.team_members (team_id, member_user_id, status) values ($1, $2, 'active')`, [team, memberId]);
  // The pending account asks to connect; the owner never answers.
  const asked = await pending.rpc('send_connection_request', { p_invitee_email: 'test@fennelcrag.test' });
  assert.equal(asked.error, null);
});
after(async () => { await h.close(); });

async function drive(label: string, c: SupabaseClient = owner, teamId: string | null = null): Promise<string> {
  const r = await c.from('hard_drives').insert({ label, team_id: teamId }).select('id').single();
  assert.equal(r.error, null);
  return r.data!.id;
}
async function lend(d: string, rights: boolean, due: string | null = null): Promise<void> {
  const r = await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: borrowerId, p_custodian_id: borrowerId,
    p_can_snapshot: rights, p_can_edit_details: rights, p_due_date: due });
  assert.equal(r.error, null);
}
const chain = async (d: string) => (await admin<{ event_type: string; actor_id: string }>(
  'select event_type, actor_id from public.drive_custody_events where drive_id = $1 order by event_seq', [d]));

test('the loan helpers cannot be called, and nobody ends or starts a loan in another\'s name', async () => {
  const d = await drive('LENT-1');
  await lend(d, true);
  const before = await chain(d);
  for (const c of [stranger, borrower]) {
    const ended = await c.rpc('end_loan', { me: ownerId, d, p_actor_team_id: null, p_share_id: null, p_description: 'Returned to owner', p_metadata: null });
    assert.ok(ended.error, 'end_loan answered');
    const ended2 = await c.rpc('end_loan', { d, p_actor_team_id: null, p_share_id: null, p_description: 'Returned to owner', p_metadata: null });
    assert.ok(ended2.error, 'end_loan answered');
    const started = await c.rpc('start_loan', { d, p_actor_team_id: null, p_recipient_id: strangerId, p_recipient_team_id: null,
      p_contact_id: null, p_custodian_id: strangerId, p_can_snapshot: true, p_can_edit_details: true, p_due_date: null,
      p_description: 'x', p_notify: false, p_notify_team_id: null, p_notify_message: null, p_metadata: null, p_signature_url: null });
    assert.ok(started.error, 'start_loan answered');
  }
  // A stranger's check-in of the owner's drive is refused too.
  assert.equal((await stranger.rpc('commit_checkin', { p_drives: [d] })).error?.code, '42501');
  assert.equal((await stranger.rpc('return_drive', { p_drive_id: d })).data?.error, 'not_found');
  assert.deepEqual(await chain(d), before);
  assert.equal((await admin('select 1 from public.drive_shares where drive_id = $1', [d])).length, 1);
  // The borrower still sees the drive; the owner ends the loan as themselves.
  assert.equal((await borrower.from('hard_drives').select('id').eq('id', d)).data?.length, 1);
  assert.equal((await owner.rpc('return_drive', { p_drive_id: d })).error, null);
  assert.deepEqual((await chain(d)).at(-1), { event_type: 'connection_unloaned', actor_id: ownerId });
});

test('a connection request nobody accepted opens no profile; an accepted one opens it', async () => {
  const seen = await pending.from('profiles').select('id,address_line1').eq('id', ownerId);
  assert.deepEqual(seen.data, []);
  // Nor does it make the requester a related account: no notices, no ownership offers.
  const pendingId = await uid(pending);
  assert.equal((await pending.rpc('lookup_account_by_email', { p_email: 'test@fennelcrag.test' })).data, ownerId);
  // The one asked sees who asks, to answer the request.
  assert.equal((await owner.from('profiles').select('id').eq('id', pendingId)).data?.length, 1);
  const offer = await owner.rpc('offer_drive_ownership', { p_drive_id: await drive('OFFER'), p_recipient_id: pendingId });
  assert.equal(offer.data?.error, 'not_connected');
  const declined = await h.db.admin((tx) => tx.query(`update public.connections set status = 'declined' where requester_id = $1`, [pendingId]));
  assert.ok(declined);
  assert.deepEqual((await pending.from('profiles').select('id').eq('id', ownerId)).data, []);
  assert.deepEqual((await borrower.from('profiles').select('id,address_line1').eq('id', ownerId)).data, [{ id: ownerId, address_line1: '1 Secret Lane' }]);
});

test('a team drive changes owner only by a transfer: a member cannot move it into a team of their own', async () => {
  const d = await drive('TEAM-1', owner, team);
  const [{ id: mine }] = await admin<{ id: string }>(`insert into public.teams (name, created_by) values ('Mine', $1) returning id`, [memberId]);
  const moved = await member.from('hard_drives').update({ team_id: mine }).eq('id', d);
  assert.equal(moved.error?.code, '42501');
  const personal = await member.from('hard_drives').update({ team_id: null, customer_id: memberId }).eq('id', d);
  assert.equal(personal.error?.code, '42501');
  // The owner's side cannot move it outside a transfer either, and nothing of it changed.
  const own = await drive('PERSONAL-1');
  assert.equal((await owner.from('hard_drives').update({ team_id: team }).eq('id', own)).error?.code, '42501');
  assert.deepEqual(await admin('select team_id, customer_id from public.hard_drives where id = $1', [d]), [{ team_id: team, customer_id: ownerId }]);
  // Only the team's creator may offer it away.
  assert.equal((await member.rpc('offer_drive_ownership', { p_drive_id: d, p_recipient_id: ownerId })).data?.error, 'not_authorized_for_drive');
  assert.equal((await member.from('hard_drives').update({ label: 'RENAMED' }).eq('id', d).select('id')).data?.length, 1);
});

test('a borrower without the loan\'s rights reads the owner\'s records but changes none of them', async () => {
  const d = await drive('LOOK-ONLY');
  const scan = (await owner.from('drive_scans').insert({ drive_id: d, scan_label: 'S1', file_tree: { name: 'root', children: [{ name: 'a' }] },
    verification_status: 'unverified' }).select('id').single()).data!.id;
  await lend(d, false, '2030-01-01');
  assert.equal((await borrower.from('drive_scans').select('id').eq('id', scan)).data?.length, 1);
  const before = await admin('select file_tree, verification_status from public.drive_scans where id = $1', [scan]);
  assert.deepEqual((await borrower.from('drive_scans').update({ verification_status: 'verified', file_tree: {} }).eq('id', scan).select('id')).data ?? [], []);
  assert.equal((await borrower.from('drive_scans').insert({ drive_id: d, scan_label: 'baseline', baseline: true, scanned_by: borrowerId })).error?.code, '42501');
  assert.equal((await borrower.from('drive_custody').insert({ drive_id: d, custody_type: 'owner' })).error?.code, '42501');
  assert.equal((await borrower.from('drive_custody').update({ custodian_user_id: borrowerId }).eq('drive_id', d)).error?.code, '42501');
  assert.equal((await borrower.from('scheduled_returns').delete().eq('drive_id', d)).error?.code, '42501');
  assert.deepEqual((await borrower.from('hard_drives').update({ label: 'MINE NOW' }).eq('id', d).select('id')).data ?? [], []);
  // Annotations take only the annotation kinds, and each needs its right.
  const checkIn = await borrower.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'checked_in', p_description: 'Returned to owner' });
  assert.equal(checkIn.data?.error, 'event_type_not_allowed');
  assert.equal((await borrower.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'scan_verified' })).error?.code, '42501');
  assert.equal((await borrower.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'details_edited' })).error?.code, '42501');
  const tree = await borrower.storage.from('drive-trees').upload(`${d}/${scan}.json.gz`, new Blob(['{}']), { upsert: true });
  assert.ok(tree.error, 'the tree upload was taken');
  assert.deepEqual(await admin('select file_tree, verification_status from public.drive_scans where id = $1', [scan]), before);
  assert.equal((await admin('select 1 from public.scheduled_returns where drive_id = $1 and returned_at is null', [d])).length, 1);
  assert.deepEqual((await chain(d)).map((e) => e.event_type), ['connection_loaned']);
  // A return request and a receipt are a borrower's own annotations.
  assert.equal((await borrower.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'connection_return_req', p_recipient_id: ownerId })).error, null);
});

test('a borrower with the loan\'s rights adds scans and edits details; the owner keeps the record', async () => {
  const d = await drive('WITH-RIGHTS');
  await lend(d, true);
  const scan = await borrower.from('drive_scans').insert({ drive_id: d, scan_label: 'S', scanned_by: borrowerId }).select('id').single();
  assert.equal(scan.error, null);
  assert.equal((await borrower.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'scan_verified', p_metadata: { source: 'desktop' } })).error, null);
  assert.equal((await borrower.from('hard_drives').update({ notes: 'On the shelf' }).eq('id', d).select('id')).data?.length, 1);
  assert.equal((await borrower.from('hard_drives').update({ customer_id: borrowerId }).eq('id', d)).error?.code, '42501');
  assert.equal((await borrower.storage.from('drive-trees').upload(`${d}/${scan.data!.id}.json.gz`, new Blob(['{}']))).error, null);
});

test('helpers answer nothing about other accounts, and the rules\' own helpers only about the caller', async () => {
  const d = await drive('HELPERS');
  for (const [name, args] of [['person_snapshot', { u: ownerId }], ['drive_snapshot', { d }], ['contact_snapshot', { c: d }],
    ['may_transfer_drive', { d }], ['account_by_email', { p_email: 'test@fennelcrag.test' }]] as const) {
    const r = await stranger.rpc(name, args);
    assert.equal(r.error?.code, 'PGRST202', `${name} answered ${JSON.stringify(r.data)}`);
  }
  assert.equal((await stranger.rpc('lookup_account_by_email', { p_email: 'test@fennelcrag.test' })).data, null);
  assert.equal((await borrower.rpc('lookup_account_by_email', { p_email: 'TEST@fennelcrag.test' })).data, ownerId);
  assert.equal((await stranger.rpc('drive_owned_by_me', { d })).data, false);
  assert.equal((await stranger.rpc('team_owner_of', { t: team })).data, null);
  assert.equal((await member.rpc('team_owner_of', { t: team })).data, ownerId);
});

test('public assets: anyone reads by address; only the owner of the folder lists, replaces or deletes', async () => {
  const path = `location-photos/${ownerId}/1.jpg`;
  assert.equal((await owner.storage.from('assets').upload(path, new Blob(['jpeg']), { upsert: true })).error, null);
  assert.equal((await fetch(`${h.url}/storage/v1/object/public/assets/${path}`)).status, 200);
  const removed = await stranger.storage.from('assets').remove([path]);
  assert.deepEqual(removed.data ?? [], []);
  assert.ok((await stranger.storage.from('assets').upload(path, new Blob(['other']), { upsert: true })).error);
  assert.deepEqual((await client(h).storage.from('assets').list(`location-photos/${ownerId}`)).data ?? [], []);
  assert.deepEqual((await client(h).storage.from('assets').list('location-photos')).data ?? [], []);
  assert.equal((await admin(`select 1 from storage.objects where bucket_id = 'assets' and name = $1`, [path])).length, 1);
  assert.equal((await owner.storage.from('assets').list(`location-photos/${ownerId}`)).data?.length, 1);
});

test('notices go as the kinds users send, to accepted connections; one-sided requests send nothing', async () => {
  const bad = await pending.from('team_notifications').insert({ recipient_id: ownerId, actor_id: await uid(pending),
    type: 'connection_drive_loaned', message: 'Click here', action_required: true });
  assert.equal(bad.error?.code, '42501');
  const ok = await pending.from('team_notifications').insert({ recipient_id: ownerId, actor_id: await uid(pending),
    type: 'connection_return_acknowledged', action_required: false });
  assert.equal(ok.error?.code, '42501');
  // Between accepted connections, only the kinds a page sends itself.
  assert.equal((await borrower.from('team_notifications').insert({ recipient_id: ownerId, actor_id: borrowerId, type: 'drive_ownership_offered', action_required: true })).error?.code, '42501');
  assert.equal((await borrower.from('team_notifications').insert({ recipient_id: ownerId, actor_id: borrowerId, type: 'connection_return_acknowledged' })).error, null);
});

test('stills count as the bucket holds them, whatever the manifest says', async () => {
  // The stand-in's quota is 1,000 bytes per scope here.
  const d = await drive('STILLS');
  const put = (name: string, n: number) => owner.storage.from('drive-thumbnails').upload(`${d}/cap/${name}`, new Blob([new Uint8Array(n)]), { upsert: true });
  assert.equal((await put('straight.webp', 600)).error, null);
  const status = await owner.rpc('thumbnail_quota_status', { p_drive_id: d });
  assert.equal(status.data.bytes_used, 600);
  // A second upload straight to the bucket past the quota is refused.
  assert.ok((await put('more.webp', 600)).error, 'an upload past the quota was taken');
  // The manifest's announced size does not stand in for the stored one.
  const rec = await owner.rpc('record_thumbnails', { p_drive_id: d, p_scan_id: null, p_capture_id: 'cap',
    p_items: [{ tree_path: '/a.mov', clip_key: 'a', frame: 0, storage_path: `${d}/cap/straight.webp`, bytes: 1, meta: {} }] });
  assert.equal(rec.error, null);
  assert.equal((await owner.rpc('thumbnail_quota_status', { p_drive_id: d })).data.bytes_used, 600);
  const usage = await owner.rpc('my_thumbnail_usage');
  assert.equal(usage.data.find((u: { scope_type: string }) => u.scope_type === 'user').bytes_used, 600);
  // A reservation counts until its object arrives; then the object's size counts.
  const res = await owner.rpc('record_thumbnails', { p_drive_id: d, p_scan_id: null, p_capture_id: 'cap',
    p_items: [{ tree_path: '/b.mov', clip_key: 'b', frame: 0, storage_path: `${d}/cap/b.webp`, bytes: 300, meta: {} }] });
  assert.equal(res.data.skipped, 0);
  assert.equal((await owner.rpc('thumbnail_quota_status', { p_drive_id: d })).data.bytes_used, 900);
  assert.ok((await put('b.webp', 500)).error, 'an object larger than the room left was taken');
  assert.equal((await put('b.webp', 350)).error, null);
  assert.equal((await owner.rpc('thumbnail_quota_status', { p_drive_id: d })).data.bytes_used, 950);
});
