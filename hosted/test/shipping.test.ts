// The fake carrier: off unless switched on (and then only as the switch allows), rates from
// the fixed table, address checks, a checkout priced from the stored quote, payment on the local
// card form, 202 until paid, stored label files, void then refund, carrier scans played by the
// service key, and the hand-over that starts the loan the shipment's terms describe.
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

const HOME = { name: 'Test User', street1: '1 Main St', city: 'Los Angeles', state: 'CA', zip: '90012', country: 'US' };
const PEER = { name: 'Pat Peer', street1: '9 Elm St', city: 'Portland', state: 'OR', zip: '97201', country: 'US' };

async function local(body: unknown) {
  const r = await fetch(`${h.url}/_local/carrier`, { method: 'POST', headers: { apikey: h.serviceKey, authorization: `Bearer ${h.serviceKey}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}
async function call(c: SupabaseClient, name: string, body: unknown): Promise<{ status: number; body: any }> {
  const token = (await c.auth.getSession()).data.session!.access_token;
  const r = await fetch(`${h.url}/functions/v1/${name}`, { method: 'POST', headers: { apikey: h.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}
const pay = async (secret: string, number: string) => {
  const r = await fetch(`${h.url}/pay/v1/confirm`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ client_secret: secret, number }) });
  return { status: r.status, body: await r.json() };
};
async function drive(label: string): Promise<string> {
  const d = await owner.from('hard_drives').insert({ label }).select('id').single();
  assert.equal(d.error, null);
  return d.data!.id;
}
async function quoteFor(d: string, extra: Record<string, unknown> = {}) {
  return call(owner, 'shipping-quote', { mode: 'quote', driveIds: [d], direction: 'to_recipient', recipientTarget: { userId: peerId }, from: HOME, to: {},
    dueDate: '2031-05-01', loanTerms: { canSnapshot: false, canEditDetails: true }, ...extra });
}
/** A drive shipped to the peer with a paid, created label. */
async function labelled(label: string): Promise<{ d: string; id: string }> {
  const d = await drive(label);
  const q = await quoteFor(d);
  assert.equal(q.status, 200, JSON.stringify(q.body));
  const co = await call(owner, 'shipping-checkout', { driveShipping: true, shipmentId: q.body.shipmentId, rateId: 'usps_ground', signatureRequired: false, insuranceDeclaredCents: 0 });
  assert.equal((await pay(co.body.clientSecret, '4242 4242 4242 4242')).status, 200);
  const l = await call(owner, 'shipping-buy-label', { shipmentId: q.body.shipmentId });
  assert.equal(l.status, 200, JSON.stringify(l.body));
  return { d, id: q.body.shipmentId };
}

before(async () => {
  h = await start({ FC_HOSTED_FAKE_CARRIER: '1', FC_HOSTED_REFUND_DELAY_MS: '50' });
  owner = await signedIn(h);
  peer = await otherAccount(h, 'ship-peer@fennelcrag.test');
  ownerId = (await owner.auth.getUser()).data.user!.id;
  peerId = (await peer.auth.getUser()).data.user!.id;
  const admin = (await import('./support.ts')).client(h, h.serviceKey);
  await admin.from('profiles').update({ address_line1: HOME.street1, city: HOME.city, state: HOME.state, zip: HOME.zip }).eq('id', ownerId);
  await admin.from('profiles').update({ full_name: 'Pat Peer', address_line1: PEER.street1, city: PEER.city, state: PEER.state, zip: PEER.zip }).eq('id', peerId);
  const req = await owner.rpc('send_connection_request', { p_invitee_email: 'ship-peer@fennelcrag.test', p_team_id: null });
  assert.equal((await peer.rpc('respond_connection_request', { p_connection_id: req.data.connection_id, p_accept: true, p_team_id: null })).error, null);
});
after(async () => { await h.close(); });

test('the shipping switch: off refuses with no row written, "admin" only for an admin role in app metadata', async () => {
  const d = await drive('OFF1');
  for (const value of [false, 'admin']) {
    assert.equal((await local({ switches: { shipping: value } })).status, 200);
    const q = await quoteFor(d);
    assert.equal(q.status, 400);
    assert.equal(q.body.error_code, 'shipping_disabled');
  }
  // A user cannot give themselves the role: user metadata does not count.
  await owner.auth.updateUser({ data: { role: 'admin' } });
  assert.equal((await quoteFor(d)).body.error_code, 'shipping_disabled');
  const admin = (await import('./support.ts')).client(h, h.serviceKey);
  await admin.auth.admin.updateUserById(ownerId, { app_metadata: { role: 'admin' } });
  const asAdmin = await quoteFor(d);
  assert.equal(asAdmin.status, 200, JSON.stringify(asAdmin.body));
  await admin.auth.admin.updateUserById(ownerId, { app_metadata: { role: null } });
  assert.equal((await local({ switches: { shipping: false } })).status, 200);
  assert.equal((await owner.from('drive_shipments').select('id').contains('drive_ids', [d])).data!.length, 1);
  assert.equal((await local({ switches: { shipping: true } })).status, 200);
  // Only the service key plays the carrier.
  const r = await fetch(`${h.url}/_local/carrier`, { method: 'POST', headers: { apikey: h.anonKey, 'content-type': 'application/json' }, body: '{}' });
  assert.equal(r.status, 403);
});

test('context, address checks and the quote: seven rates, the recipient address on file, undeliverable ZIP, a suggested correction', async () => {
  await local({ switches: { shipping: true } });
  const d = await drive('CTX1');
  const ctx = await call(owner, 'shipping-quote', { mode: 'context', driveIds: [d], direction: 'to_recipient', recipientTarget: { userId: peerId } });
  assert.equal(ctx.status, 200);
  assert.equal(ctx.body.actorSide, 'owner');
  assert.equal(ctx.body.defaultDirection, 'to_recipient');
  assert.equal(ctx.body.to.address.street1, HOME.street1);
  assert.equal(ctx.body.recipient.hasAddress, true);
  const q = await quoteFor(d);
  assert.equal(q.body.rates.length, 7);
  assert.equal(q.body.providerMode, 'test');
  assert.equal(q.body.to.city, 'Portland');
  assert.ok(q.body.rates.some((r: any) => r.signature_fee_cents === undefined));
  assert.ok(q.body.rates.some((r: any) => r.qr_capable));
  const bad = await quoteFor(d, { to: { ...PEER, zip: '00000' } });
  assert.equal(bad.body.error_code, 'address_invalid');
  assert.deepEqual(bad.body.errors.to, ['The carrier cannot deliver to this ZIP code.']);
  const sug = await quoteFor(d, { to: { ...PEER, street1: '9 Elm Street' } });
  assert.equal(sug.body.needsAddressConfirm, true);
  assert.equal(sug.body.verification.to.suggested.street1, '9 Elm St');
  const kept = await quoteFor(d, { to: { ...PEER, street1: '9 Elm Street' }, keepMine: true });
  assert.equal(kept.body.to.street1, '9 Elm Street');
  // Someone the owner is not connected to is refused.
  const stranger = await quoteFor(d, { recipientTarget: { userId: '00000000-0000-0000-0000-000000000001' } });
  assert.equal(stranger.status, 400);
});

test('checkout is priced from the stored quote; a declined card; 202 until paid; the label files; the quote runs out', async () => {
  const d = await drive('PAY1');
  const q = await quoteFor(d);
  const id = q.body.shipmentId;
  // Priority Mail $13.40 + signature $3.30 + $250 insured $2.50; a price in the body is not read.
  const co = await call(owner, 'shipping-checkout', { driveShipping: true, shipmentId: id, rateId: 'usps_priority', signatureRequired: true, insuranceDeclaredCents: 25000, amountCents: 1 });
  assert.equal(co.body.amountCents, 1340 + 330 + 250);
  // No signature option: the flag is ignored.
  const co2 = await call(owner, 'shipping-checkout', { driveShipping: true, shipmentId: id, rateId: 'ups_ground_saver', signatureRequired: true, insuranceDeclaredCents: 1_000_000 });
  assert.equal(co2.body.amountCents, 1025 + 5000);
  assert.equal((await pay(co.body.clientSecret, '4242424242424242')).status, 404, 'an older checkout is no longer payable');
  const early = await call(owner, 'shipping-buy-label', { shipmentId: id });
  assert.equal(early.status, 202);
  assert.equal(early.body.error_code, 'not_paid');
  const declined = await pay(co2.body.clientSecret, '4000 0000 0000 0002');
  assert.deepEqual([declined.status, declined.body.error], [402, 'Your card was declined.']);
  assert.equal((await pay(co2.body.clientSecret, '4242424242424242')).status, 200);
  await local({ switches: { holdLabels: true } });
  assert.equal((await call(owner, 'shipping-buy-label', { shipmentId: id })).status, 202);
  await local({ switches: { holdLabels: false } });
  const label = await call(owner, 'shipping-buy-label', { shipmentId: id });
  assert.equal(label.body.status, 'label_created');
  assert.equal(label.body.hasQr, false);
  assert.match(label.body.trackingNumber, /^1Z\d+$/);
  assert.equal((await call(owner, 'shipping-buy-label', { shipmentId: id })).body.alreadyCreated, true);
  const url = await call(owner, 'shipping-label-url', { shipmentId: id, kind: 'pdf' });
  const pdf = Buffer.from(await (await fetch(url.body.url)).arrayBuffer());
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  assert.equal((await call(peer, 'shipping-label-url', { shipmentId: id, kind: 'pdf' })).status, 200, 'the recipient sees the shipment');
  assert.equal((await owner.from('drive_custody_events').select('event_type').eq('drive_id', d)).data!.at(-1)!.event_type, 'shipping_label_created');

  const q2 = await quoteFor(await drive('PAY2'));
  await local({ expireQuote: q2.body.shipmentId });
  const late = await call(owner, 'shipping-checkout', { driveShipping: true, shipmentId: q2.body.shipmentId, rateId: 'usps_ground' });
  assert.equal(late.body.error_code, 'quote_expired');
});

test('a QR label; void, then the refund; the label is then gone', async () => {
  const { id } = await labelled('VOID1');
  const qr = await call(owner, 'shipping-label-url', { shipmentId: id, kind: 'qr' });
  const png = Buffer.from(await (await fetch(qr.body.url)).arrayBuffer());
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal((await call(owner, 'shipping-void', { shipmentId: id })).body.status, 'voided');
  assert.equal((await call(owner, 'shipping-label-url', { shipmentId: id, kind: 'pdf' })).body.error_code, 'gone');
  let status = '';
  for (let i = 0; i < 50 && status !== 'refunded'; i++) {
    await new Promise((r) => setTimeout(r, 20));
    status = (await owner.from('drive_shipments').select('status').eq('id', id).single()).data!.status;
  }
  assert.equal(status, 'refunded');
});

test('carrier scans and the hand-over: codes, the loan terms\' loan, written once', async () => {
  const { d, id } = await labelled('HAND1');
  assert.equal((await peer.rpc('complete_shipment_handoff', { p_shipment_id: id })).data.error_code, 'shipment_not_shipped');
  assert.equal((await local({ shipmentId: id, status: 'delivered' })).status, 409, 'a label never scanned is not delivered');
  assert.equal((await local({ shipmentId: id, status: 'in_transit', location: 'PORTLAND, OR' })).status, 200);
  assert.equal((await local({ shipmentId: id, status: 'delivered', location: 'Portland, OR' })).status, 200);
  const notice = await peer.from('team_notifications').select('type, message, action_required').eq('drive_id', d).eq('type', 'drive_delivered').single();
  assert.deepEqual(notice.data, { type: 'drive_delivered', message: 'USPS · Confirm you have it', action_required: true });
  const incoming = async () => ((await peer.rpc('incoming_shipments')).data as { shipment: { id: string } }[]).filter((r) => r.shipment.id === id);
  assert.equal((await incoming()).length, 1);
  // Until then the drive stays recorded with its owner.
  assert.equal((await owner.from('drive_shares').select('id').eq('drive_id', d)).data!.length, 0);
  assert.equal((await owner.rpc('complete_shipment_handoff', { p_shipment_id: id })).data.error_code, 'not_authorized');
  assert.deepEqual((await peer.rpc('complete_shipment_handoff', { p_shipment_id: id })).data, { ok: true });
  assert.equal((await peer.rpc('complete_shipment_handoff', { p_shipment_id: id })).data.ok, true);
  const share = await owner.from('drive_shares').select('recipient_id, can_snapshot, can_edit_details, due_date').eq('drive_id', d);
  assert.deepEqual(share.data, [{ recipient_id: peerId, can_snapshot: false, can_edit_details: true, due_date: '2031-05-01' }]);
  const events = (await owner.from('drive_custody_events').select('event_type').eq('drive_id', d).order('event_seq')).data!.map((e) => e.event_type);
  assert.deepEqual(events, ['shipping_label_created', 'drive_shipped', 'drive_delivered', 'drive_received']);
  assert.equal((await incoming()).length, 0);
});

test('a drive lent elsewhere while the box travels is refused with its code and kept as the hand-over error', async () => {
  const { d, id } = await labelled('HAND2');
  await local({ shipmentId: id, status: 'in_transit' });
  assert.equal((await owner.rpc('loan_drive', { p_drive_id: d, p_recipient_id: peerId, p_custodian_id: peerId })).error, null);
  assert.equal((await peer.rpc('complete_shipment_handoff', { p_shipment_id: id })).data.error_code, 'handed_off_elsewhere');
  assert.equal((await owner.from('drive_shipments').select('handoff_error').eq('id', id).single()).data!.handoff_error, 'handed_off_elsewhere');
});
