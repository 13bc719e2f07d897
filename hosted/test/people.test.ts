// People between accounts: connection requests and their notices, team invites written for the
// team's owner, the invitation mail's sender, ownership offers and a denied loan.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, otherAccount } from './support.ts';

let h: Hosted;
let owner: SupabaseClient;
let peer: SupabaseClient;
let ownerId: string;
let peerId: string;
let connectionId: string;

const mails = async (email: string) => (await h.db.admin((tx) => tx.query<{ kind: string; link: string }>(
  'select kind, link from auth.outbox where lower(email) = lower($1) order by id', [email]))).rows;

before(async () => {
  h = await start();
  owner = await signedIn(h);
  peer = await otherAccount(h, 'people-peer@fennelcrag.test');
  ownerId = (await owner.auth.getUser()).data.user!.id;
  peerId = (await peer.auth.getUser()).data.user!.id;
});
after(async () => { await h.close(); });

test('a connection request notice carries the connection id; a second answer reads already_answered', async () => {
  const req = await owner.rpc('send_connection_request', { p_invitee_email: 'People-Peer@fennelcrag.test', p_team_id: null });
  assert.equal(req.error, null);
  assert.equal(req.data.existing_user, true);
  connectionId = req.data.connection_id;
  const notes = await peer.from('team_notifications').select('type, message, actor_id, action_required, read').eq('recipient_id', peerId);
  assert.deepEqual(notes.data, [{ type: 'connection_request_received', message: connectionId, actor_id: ownerId, action_required: true, read: false }]);

  // The request's own mail goes out; a forged request for someone else's connection does not.
  const sent = await owner.functions.invoke('send-connection-invite', { body: { inviteeEmail: 'people-peer@fennelcrag.test', token: null, existingUser: true, senderName: 'Forged Name', senderEmail: 'forged@x.test' } });
  assert.equal(sent.error, null);
  const [mail] = await mails('people-peer@fennelcrag.test');
  assert.deepEqual(JSON.parse(mail.link), { link: 'connection-request', existingUser: true, senderName: 'Test User', senderEmail: 'test@fennelcrag.test' });
  const forged = await peer.functions.invoke('send-connection-invite', { body: { inviteeEmail: 'test@fennelcrag.test', token: null, existingUser: true } });
  assert.equal((forged.error as { context?: Response } | null)?.context?.status, 403);
  assert.deepEqual(await mails('test@fennelcrag.test'), []);

  assert.equal((await peer.rpc('respond_connection_request', { p_connection_id: connectionId, p_accept: true, p_team_id: null })).data, null);
  const again = await peer.rpc('respond_connection_request', { p_connection_id: connectionId, p_accept: false, p_team_id: null });
  assert.deepEqual(again.data, { error: 'already_answered' });
  const open = await peer.from('team_notifications').select('id').eq('recipient_id', peerId).eq('action_required', true);
  assert.deepEqual(open.data, [], 'answering closes the request notice');
  const accepted = await owner.from('team_notifications').select('type').eq('recipient_id', ownerId).eq('type', 'connection_request_accepted');
  assert.equal(accepted.data!.length, 1);
});

test('invites: a team invite names the team owner, written by any active member; the mail only for an invite of the caller\'s', async () => {
  const team = (await owner.from('teams').select('id').eq('name', 'Test Team').single()).data!.id as string;
  await h.db.admin((tx) => tx.query("insert into public.team_members (team_id, member_user_id, role, status) values ($1, $2, 'member', 'active')", [team, peerId]));
  const asMember = await peer.from('connection_invites').insert({ inviter_id: ownerId, invitee_email: 'nobody@x.test', team_id: team }).select('id, token').single();
  assert.equal(asMember.error, null);
  const selfInviter = await peer.from('connection_invites').insert({ inviter_id: peerId, invitee_email: 'nobody2@x.test', team_id: team });
  assert.equal(selfInviter.error?.code, '42501', 'a member may not name themselves inviter of a team invite');
  const forOther = await owner.from('connection_invites').insert({ inviter_id: peerId, invitee_email: 'nobody3@x.test', team_id: null });
  assert.equal(forOther.error?.code, '42501', 'a personal invite is the caller\'s own');

  const ok = await peer.functions.invoke('send-connection-invite', { body: { inviteeEmail: 'Nobody@x.test', token: asMember.data!.token, existingUser: false } });
  assert.equal(ok.error, null);
  assert.equal(JSON.parse((await mails('nobody@x.test'))[0].link).link, `invite:${asMember.data!.token}`);
  const stranger = await otherAccount(h, 'people-stranger@fennelcrag.test');
  const stolen = await stranger.functions.invoke('send-connection-invite', { body: { inviteeEmail: 'nobody@x.test', token: asMember.data!.token, existingUser: false } });
  assert.equal((stolen.error as { context?: Response } | null)?.context?.status, 403);
  assert.equal((await mails('nobody@x.test')).length, 1);
  await h.db.admin((tx) => tx.query('delete from public.team_members where team_id = $1 and member_user_id = $2', [team, peerId]));
});

async function drive(label: string): Promise<string> {
  const d = await owner.from('hard_drives').insert({ label }).select('id').single();
  assert.equal(d.error, null);
  return d.data!.id;
}

test('an ownership offer kept in custody: the record moves as the recipient answers, the drive is lent back, the offerer hears', async () => {
  const d = await drive('OWN1');
  const offer = await owner.rpc('offer_drive_ownership', { p_drive_id: d, p_recipient_id: peerId, p_keep_custody: true, p_message: null });
  assert.equal(offer.error, null);
  const [n] = (await peer.from('team_notifications').select('type, drive_id, hard_drives!team_notifications_drive_id_fkey(label)').eq('recipient_id', peerId).eq('action_required', true)).data!;
  assert.deepEqual(n, { type: 'drive_ownership_offered', drive_id: d, hard_drives: { label: 'OWN1' } }, 'the offered drive is readable while the offer is open');
  // Nothing moves before the answer.
  assert.equal((await owner.from('hard_drives').select('customer_id').eq('id', d).single()).data!.customer_id, ownerId);

  assert.equal((await peer.rpc('respond_drive_ownership_offer', { p_offer_id: offer.data.offer_id, p_accept: true })).data, null);
  assert.deepEqual((await peer.rpc('respond_drive_ownership_offer', { p_offer_id: offer.data.offer_id, p_accept: false })).data,
    { error: 'That offer was already answered.' });
  assert.equal((await peer.from('hard_drives').select('customer_id, team_id').eq('id', d).single()).data!.customer_id, peerId);
  const events = (await peer.from('drive_custody_events').select('event_type, actor_id, recipient_id').eq('drive_id', d).order('event_seq')).data!;
  assert.deepEqual(events.map((e) => [e.event_type, e.actor_id]), [['transferred', peerId], ['connection_loaned', peerId]]);
  const custody = (await owner.from('v_current_custody').select('custody_type, custodian_user_id').eq('drive_id', d).single()).data!;
  assert.deepEqual(custody, { custody_type: 'connection_loan', custodian_user_id: ownerId });
  const heard = (await owner.from('team_notifications').select('type').eq('recipient_id', ownerId).eq('drive_id', d)).data!;
  assert.deepEqual(heard.map((x) => x.type), ['drive_ownership_accepted']);
  // The old owner may not give away what is no longer theirs.
  assert.equal((await owner.rpc('offer_drive_ownership', { p_drive_id: d, p_recipient_id: peerId })).data.error, 'not_authorized_for_drive');
});

test('a refused offer keeps the record; a lent drive cannot be offered', async () => {
  const d = await drive('OWN2');
  const offer = await owner.rpc('offer_drive_ownership', { p_drive_id: d, p_recipient_id: peerId, p_keep_custody: false });
  assert.equal((await peer.rpc('respond_drive_ownership_offer', { p_offer_id: offer.data.offer_id, p_accept: false })).data, null);
  assert.equal((await owner.from('hard_drives').select('customer_id').eq('id', d).single()).data!.customer_id, ownerId);
  const heard = (await owner.from('team_notifications').select('type').eq('drive_id', d).eq('recipient_id', ownerId)).data!;
  assert.deepEqual(heard.map((x) => x.type), ['drive_ownership_declined']);
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: peerId, p_custodian_id: peerId })).error, null);
  assert.equal((await owner.rpc('offer_drive_ownership', { p_drive_id: d, p_recipient_id: peerId })).data.error, 'drive_is_lent_out');
});

test('a denied loan ends with the drive back with its owner, the lender notified, the notice answered; status checks are the borrower\'s to write', async () => {
  const d = await drive('DENY1');
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: peerId, p_custodian_id: peerId, p_notify: true })).error, null);
  const [n] = (await peer.from('team_notifications').select('id, type').eq('drive_id', d)).data!;
  assert.equal(n.type, 'connection_drive_loaned');
  const check = await peer.from('drive_shares').update({ status_check_confirmed: true, status_check_confirmed_at: new Date().toISOString() })
    .eq('drive_id', d).eq('recipient_id', peerId).select('status_check_confirmed');
  assert.deepEqual(check.data, [{ status_check_confirmed: true }]);

  // A page writes a notice to the other side of the loan and is answered with the row it wrote.
  const told = await peer.from('team_notifications').insert({ recipient_id: ownerId, actor_id: peerId, drive_id: d, type: 'connection_drive_status_response', message: 'confirmed' }).select('type');
  assert.deepEqual(told.data, [{ type: 'connection_drive_status_response' }]);
  await owner.from('team_notifications').delete().eq('id', (await owner.from('team_notifications').select('id').eq('drive_id', d).eq('recipient_id', ownerId)).data![0].id);
  const deny = await peer.rpc('deny_connection_loan', { p_notification_id: n.id, p_drive_id: d, p_actor_id: ownerId, p_actor_name: 'Test User',
    p_my_name: 'Pat', p_recipient_team_id: null, p_actor_snapshot: null });
  assert.equal(deny.error, null);
  assert.equal(deny.data, null);
  assert.equal((await owner.from('v_current_custody').select('custody_type').eq('drive_id', d).single()).data!.custody_type, 'owner');
  assert.deepEqual((await owner.from('drive_shares').select('id').eq('drive_id', d)).data, []);
  assert.deepEqual((await owner.from('team_notifications').select('type').eq('drive_id', d).eq('recipient_id', ownerId)).data, [{ type: 'connection_drive_denied' }]);
  assert.deepEqual((await peer.from('team_notifications').select('read, action_required').eq('id', n.id)).data, [{ read: true, action_required: false }]);
  // Someone who is not the borrower cannot deny it.
  const d2 = await drive('DENY2');
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d2, p_recipient_id: peerId, p_custodian_id: peerId })).error, null);
  const stranger = await signedIn(h, 'people-stranger@fennelcrag.test', 'Other-Account-2!');
  assert.deepEqual((await stranger.rpc('deny_connection_loan', { p_notification_id: n.id, p_drive_id: d2 })).data, { error: 'not_found' });
});
