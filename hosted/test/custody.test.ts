// The chain of custody as evidence: running loans are drive_shares rows that end by deletion,
// events carry the chain's types with the caller as actor and snapshots from the profiles,
// retried commits write nothing twice, due dates open scheduled returns, and the chain and the
// loans can only be changed through the procedures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, otherAccount } from './support.ts';

let h: Hosted;
let owner: SupabaseClient;
let borrower: SupabaseClient;
let ownerId: string;
let borrowerId: string;

before(async () => {
  h = await start();
  owner = await signedIn(h);
  borrower = await otherAccount(h, 'lender-peer@fennelcrag.test');
  ownerId = (await owner.auth.getUser()).data.user!.id;
  borrowerId = (await borrower.auth.getUser()).data.user!.id;
  assert.equal((await borrower.from('profiles').update({ full_name: 'Pat Peer', company: 'Peer Co' }).eq('id', borrowerId)).error, null);
  const req = await owner.rpc('send_connection_request', { p_invitee_email: 'lender-peer@fennelcrag.test', p_team_id: null });
  assert.equal((await borrower.rpc('respond_connection_request', { p_connection_id: req.data.connection_id, p_accept: true, p_team_id: null })).error, null);
});
after(async () => { await h.close(); });

async function drive(label: string): Promise<string> {
  const d = await owner.from('hard_drives').insert({ label }).select('id').single();
  assert.equal(d.error, null);
  return d.data!.id;
}
async function chain(id: string) {
  const r = await owner.from('drive_custody_events').select('event_type, actor_id, actor_snapshot, recipient_snapshot, metadata, signature_url')
    .eq('drive_id', id).order('event_seq');
  assert.equal(r.error, null);
  return r.data!;
}
const shares = async (id: string) => (await owner.from('drive_shares').select('id').eq('drive_id', id)).data!;

test('a connection loan with a signature, then a check-in: chain types, snapshots from profiles, the share deleted', async () => {
  const d = await drive('SIG1');
  const path = `${d}/1700000000000.png`;
  const loan = await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: borrowerId, p_custodian_id: borrowerId, p_signature_url: path,
    p_signed_by: 'Pat Peer', p_due_date: '2030-01-02', p_notify: true,
    // A forged snapshot is not what the chain keeps.
    p_actor_snapshot: { full_name: 'Somebody Else', email: 'x@y.z', company: null } });
  assert.equal(loan.error, null);
  const open = await owner.from('scheduled_returns').select('due_date, returned_at').eq('drive_id', d).single();
  assert.deepEqual(open.data, { due_date: '2030-01-02', returned_at: null });

  assert.equal((await owner.rpc('commit_checkin', { p_drives: [{ drive_id: d, borrower_name: 'Pat Peer' }], p_actor_id: ownerId, p_owner_name: 'Test User' })).error, null);
  // Sent again after a lost answer: nothing more is written.
  assert.equal((await owner.rpc('commit_checkin', { p_drives: [{ drive_id: d }], p_actor_id: ownerId, p_owner_name: 'Test User' })).error, null);

  const events = await chain(d);
  assert.deepEqual(events.map((e) => e.event_type), ['connection_loaned', 'connection_unloaned']);
  for (const e of events) {
    assert.equal(e.actor_id, ownerId);
    assert.deepEqual(e.actor_snapshot, { full_name: 'Test User', email: 'test@fennelcrag.test', company: 'Fennel Crag Test' });
    assert.deepEqual(e.recipient_snapshot, { full_name: 'Pat Peer', email: 'lender-peer@fennelcrag.test', company: 'Peer Co' });
  }
  assert.equal(events[0].signature_url, path);
  assert.equal((events[0].metadata as { signature_url: string }).signature_url, path);
  assert.deepEqual(await shares(d), []);
  const closed = await owner.from('scheduled_returns').select('returned_at').eq('drive_id', d).single();
  assert.notEqual(closed.data!.returned_at, null);
  assert.equal((await owner.from('v_current_custody').select('custody_type').eq('drive_id', d).single()).data!.custody_type, 'owner');
  // The borrower no longer sees the drive.
  assert.deepEqual((await borrower.from('hard_drives').select('id').eq('id', d)).data, []);
});

test('a signature path outside the drive\'s own folder is refused', async () => {
  const d = await drive('SIG2');
  for (const bad of ['https://elsewhere.example/x.png', `${d}/../other.png`, 'data:image/png;base64,AAAA']) {
    const r = await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: borrowerId, p_signature_url: bad });
    assert.equal(r.error?.code, '22023', bad);
  }
  assert.deepEqual(await shares(d), []);
});

test('a check-out batch sent twice lends once; the owner check-out and check-in carry their own types', async () => {
  const [a, b] = [await drive('BATCH1'), await drive('BATCH2')];
  const args = { p_drive_ids: [a, b], p_actor_id: ownerId, p_recipient_id: borrowerId, p_custodian_id: borrowerId, p_notify: true, p_description: 'Loaned to Pat via QR scan' };
  assert.equal((await owner.rpc('commit_checkout', args)).error, null);
  assert.equal((await owner.rpc('commit_checkout', args)).error, null);
  for (const d of [a, b]) {
    assert.deepEqual((await chain(d)).map((e) => e.event_type), ['connection_loaned']);
    assert.equal((await shares(d)).length, 1);
  }
  const notices = await borrower.from('team_notifications').select('id').in('drive_id', [a, b]);
  assert.equal(notices.data!.length, 2);
  // The same drive to someone else is still refused.
  assert.equal((await owner.rpc('commit_checkout', { ...args, p_recipient_id: null, p_custodian_id: null })).error?.code, '23505');

  const self = await drive('SELF1');
  assert.equal((await owner.rpc('commit_checkout', { p_drive_ids: [self], p_actor_id: ownerId })).error, null);
  assert.equal((await owner.rpc('return_drive', { p_drive_id: self, p_description: 'Drive returned by borrower', p_notify: true })).error, null);
  assert.deepEqual((await chain(self)).map((e) => e.event_type), ['owner_checked_out', 'owner_checked_in']);
  assert.equal((await owner.rpc('return_drive', { p_drive_id: self })).data.error, 'not_found');
});

test('a reassignment ends the old loan and records both holders; the due date moves with it', async () => {
  const d = await drive('MOVE1');
  const contact = await owner.from('contacts').insert({ name: 'Casey Contact', email: 'casey@fennelcrag.test' }).select('id').single();
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d, p_contact_id: contact.data!.id, p_custodian_id: ownerId, p_due_date: '2031-05-06' })).error, null);
  const [s] = await shares(d);
  const r = await owner.rpc('reassign_drive_loan', { p_share_id: s.id, p_new_recipient_id: borrowerId, p_new_custodian_id: borrowerId,
    p_old_holder_name: 'Casey Contact', p_new_holder_name: 'Pat Peer' });
  assert.equal(r.error, null);
  assert.equal(r.data, null);
  const events = await chain(d);
  assert.deepEqual(events.map((e) => e.event_type), ['loaned', 'custody_reassigned']);
  assert.equal((events[0].recipient_snapshot as { full_name: string }).full_name, 'Casey Contact');
  const meta = events[1].metadata as Record<string, string>;
  assert.equal(meta.old_holder_name, 'Casey Contact');
  assert.equal(meta.new_holder_name, 'Pat Peer');
  const now = await shares(d);
  assert.equal(now.length, 1);
  assert.notEqual(now[0].id, s.id);
  const sr = await owner.from('scheduled_returns').select('share_id, returned_at').eq('drive_id', d).single();
  assert.deepEqual(sr.data, { share_id: now[0].id, returned_at: null });
  const custody = await owner.from('v_current_custody').select('custody_type, custodian_user_id').eq('drive_id', d).single();
  assert.deepEqual(custody.data, { custody_type: 'connection_loan', custodian_user_id: borrowerId });
});

test('pages change only a loan\'s request columns, from either side; events cannot be written, changed or removed directly', async () => {
  const d = await drive('REQ1');
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: borrowerId, p_custodian_id: borrowerId })).error, null);
  const [s] = await shares(d);
  const request = { return_requested: true, return_request_message: null, return_requested_at: new Date().toISOString(), return_direction: 'borrower_returns' };
  const asked = await borrower.from('drive_shares').update(request).eq('id', s.id).select('return_direction');
  assert.equal(asked.error, null);
  assert.deepEqual(asked.data, [{ return_direction: 'borrower_returns' }]);
  assert.equal((await owner.from('drive_shares').update({ return_direction: 'owner_requests' }).eq('id', s.id)).error, null);
  for (const c of [owner, borrower]) {
    assert.equal((await c.from('drive_shares').update({ recipient_id: ownerId }).eq('id', s.id)).error?.code, '42501');
    assert.equal((await c.from('drive_shares').delete().eq('id', s.id)).error?.code, '42501');
    assert.equal((await c.from('drive_shares').insert({ drive_id: d, owner_id: ownerId })).error?.code, '42501');
  }
  const [ev] = await chain(d);
  const evId = (await owner.from('drive_custody_events').select('id').eq('drive_id', d).single()).data!.id;
  assert.equal((await owner.from('drive_custody_events').update({ description: 'rewritten' }).eq('id', evId)).error?.code, '42501');
  assert.equal((await owner.from('drive_custody_events').delete().eq('id', evId)).error?.code, '42501');
  assert.equal((await owner.from('drive_custody_events').insert({ drive_id: d, event_type: 'note', actor_id: borrowerId })).error?.code, '42501');
  assert.equal((await chain(d)).length, 1);
  assert.equal(ev.event_type, 'connection_loaned');
  // The annotation call names the caller whatever snapshot it is given.
  assert.equal((await owner.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'scan_verified', p_actor_snapshot: { full_name: 'Not Me' } })).error, null);
  const stranger = await otherAccount(h, 'stranger@fennelcrag.test');
  const theirTeam = await h.db.admin(async (tx) => (await tx.query<{ id: string }>(
    'insert into public.teams (name, created_by) values ($1, (select id from auth.users where email = $2)) returning id', ['Theirs', 'stranger@fennelcrag.test'])).rows[0].id);
  assert.equal((await owner.rpc('log_custody_annotation', { p_drive_id: d, p_event_type: 'scan_verified', p_actor_team_id: theirTeam })).error?.code, '42501');
  assert.ok(stranger);
  const note = (await chain(d))[1];
  assert.equal(note.actor_id, ownerId);
  assert.equal((note.actor_snapshot as { full_name: string }).full_name, 'Test User');
});
