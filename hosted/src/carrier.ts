// A fake carrier and card processor for the stand-in, behind the FC_HOSTED_FAKE_CARRIER setting
// (off by default: the shipping functions then refuse as "shipping_disabled"). With it on, the
// shipping functions answer from a fixed rate table, take payment on a local card form the stand-in
// serves ("/pay/v1/form"), store a label PDF and a post-office QR image, and the service key plays
// carrier scans through "/_local/carrier". Nothing here reaches a real carrier or processor.
import { randomBytes } from 'node:crypto';
import QRCode from 'qrcode';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Claims, Db, Tx } from './db.ts';
import { ApiError, readJson, send, sendJson } from './http.ts';
import type { Settings } from './settings.ts';
import type { Storage } from './storage.ts';
import { simplePdf } from './pdf.ts';

type Answer = { status: number; body: unknown };
type Fn = (body: Record<string, unknown>, claims: Claims) => Promise<Answer>;

export interface Address {
  name?: string; company?: string; street1?: string; street2?: string; city?: string; state?: string;
  zip?: string; country?: string; phone?: string; residential?: boolean;
}

export interface Rate {
  rate_id: string; carrier: string; service: string; service_label: string; price_cents: number;
  delivery_days: number; tier: 'overnight' | 'expedited' | 'ground'; commitment?: 'early' | 'morning' | 'end_of_day';
  signature_fee_cents?: number; qr_capable: boolean; container_label?: string; container_pickup?: string;
}

/** The fixed rate table: every tier, one service without a signature option, QR-capable post office services. */
export const RATES: Rate[] = [
  { rate_id: 'usps_ground', carrier: 'USPS', service: 'ground_advantage', service_label: 'USPS Ground Advantage', price_cents: 895, delivery_days: 5, tier: 'ground', signature_fee_cents: 330, qr_capable: true },
  { rate_id: 'ups_ground_saver', carrier: 'UPS', service: 'ground_saver', service_label: 'UPS Ground Saver', price_cents: 1025, delivery_days: 6, tier: 'ground', qr_capable: false },
  { rate_id: 'fedex_ground', carrier: 'FedEx', service: 'ground', service_label: 'FedEx Ground', price_cents: 1210, delivery_days: 4, tier: 'ground', signature_fee_cents: 695, qr_capable: false },
  { rate_id: 'usps_priority', carrier: 'USPS', service: 'priority', service_label: 'USPS Priority Mail', price_cents: 1340, delivery_days: 3, tier: 'expedited', signature_fee_cents: 330, qr_capable: true, container_label: 'Priority Mail box', container_pickup: 'Free box at the Post Office' },
  { rate_id: 'ups_2day', carrier: 'UPS', service: '2nd_day_air', service_label: 'UPS 2nd Day Air', price_cents: 2450, delivery_days: 2, tier: 'expedited', signature_fee_cents: 695, qr_capable: false },
  { rate_id: 'fedex_standard_overnight', carrier: 'FedEx', service: 'standard_overnight', service_label: 'FedEx Standard Overnight', price_cents: 4875, delivery_days: 1, tier: 'overnight', commitment: 'end_of_day', signature_fee_cents: 695, qr_capable: false },
  { rate_id: 'fedex_first_overnight', carrier: 'FedEx', service: 'first_overnight', service_label: 'FedEx First Overnight', price_cents: 8990, delivery_days: 1, tier: 'overnight', commitment: 'early', signature_fee_cents: 695, qr_capable: false },
];

/** A ZIP code the carrier cannot deliver to. */
export const UNDELIVERABLE_ZIP = '00000';
export const INSURANCE_MAX_CENTS = 1_000_000;
const SUGGESTED_PER_DRIVE_CENTS = 15_000;

/** Insurance for a declared value: 1 % of it (counted up to $5,000), rounded up to a cent, at least $1.00. */
export function insuranceFeeCents(declaredCents: number): number {
  if (!(declaredCents > 0)) return 0;
  return Math.max(100, Math.ceil(Math.min(declaredCents, 500_000) / 100));
}

const FINAL = new Set(['voided', 'refunded', 'failed', 'expired']);
const EVENT_STATUSES = new Set(['in_transit', 'out_for_delivery', 'delivered', 'exception']);
const FROM_STATUSES: Record<string, string[]> = {
  in_transit: ['label_created', 'in_transit', 'exception'],
  out_for_delivery: ['label_created', 'in_transit', 'out_for_delivery', 'exception'],
  exception: ['label_created', 'in_transit', 'out_for_delivery', 'exception'],
  delivered: ['in_transit', 'out_for_delivery', 'exception'],
};

const s = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
export const complete = (a: Address | null | undefined) => !!a && [a.name, a.street1, a.city, a.state, a.zip].every((v) => s(v) !== '');

function cleanAddress(a: unknown): Address {
  const o = (a && typeof a === 'object' ? a : {}) as Record<string, unknown>;
  return {
    name: s(o.name), company: s(o.company), street1: s(o.street1), street2: s(o.street2), city: s(o.city),
    state: s(o.state).toUpperCase(), zip: s(o.zip), country: (s(o.country) || 'US').toUpperCase(), phone: s(o.phone),
    residential: o.residential !== false,
  };
}

/** The carrier's check of one address: undeliverable ZIP codes, and "Street" written out (it suggests "St"). */
export function checkAddress(a: Address): { ok: boolean; errors: string[]; applied: null; suggested: Address | null } {
  if (s(a.zip) === UNDELIVERABLE_ZIP) return { ok: false, errors: ['The carrier cannot deliver to this ZIP code.'], applied: null, suggested: null };
  const m = /^(.*\S)\s+street$/i.exec(s(a.street1));
  return { ok: true, errors: [], applied: null, suggested: m ? { ...a, street1: `${m[1]} St` } : null };
}

const refusal: Answer = { status: 400, body: { ok: false, error: 'Shipping is not available in this environment.', error_code: 'shipping_disabled' } };
const fail = (status: number, error: string, code: string, extra: Record<string, unknown> = {}): Answer =>
  ({ status, body: { ok: false, error, error_code: code, ...extra } });

/** Weekdays forward from `from` (Monday to Friday), as YYYY-MM-DD. */
function weekdaysAhead(from: Date, n: number): string {
  const d = new Date(Date.UTC(from.getUTCFullYear(), from.getUTCMonth(), from.getUTCDate()));
  let left = n;
  while (left > 0) {
    d.setUTCDate(d.getUTCDate() + 1);
    if (d.getUTCDay() !== 0 && d.getUTCDay() !== 6) left--;
  }
  return d.toISOString().slice(0, 10);
}

function moreText(n: number): string {
  return n <= 0 ? '' : `+${n} more drive${n === 1 ? '' : 's'} · `;
}

interface ShipmentRow {
  id: string; owner_id: string; owner_team_id: string | null; drive_ids: string[]; direction: string; status: string;
  recipient_user_id: string | null; holder_user_id: string | null; holder_email: string | null; carrier: string | null;
  tracking_number: string | null; label_path: string | null; label_qr_path: string | null; refund_id: string | null;
  shipped_at: string | null; service_label: string | null; total_cents: number | null; est_delivery_date: string | null;
  tracking_url: string | null; label_broker_id: string | null; recipient_name: string | null; paid_by_side: string | null;
}

export class Carrier {
  private timers = new Set<NodeJS.Timeout>();
  constructor(private readonly db: Db, private readonly settings: Settings, private readonly storage: Storage) {}

  close(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  /** The shipping switch for this caller: true or "true" on; "admin" only for an admin role in the app metadata. */
  private async switchOn(c: Claims): Promise<boolean> {
    return this.db.admin(async (tx) => {
      const r = await tx.query<{ value: unknown }>(`select value from public.app_settings where key = 'drive_shipping_enabled'`);
      const v = r.rows[0]?.value;
      if (v === true || v === 'true') return true;
      if (v !== 'admin' || !c.sub) return false;
      const u = await tx.query<{ role: string | null }>(`select raw_app_meta_data ->> 'role' as role from auth.users where id = $1`, [c.sub]);
      return u.rows[0]?.role === 'admin';
    });
  }

  private async switches(tx: Tx): Promise<Record<string, unknown>> {
    const r = await tx.query<{ key: string; value: unknown }>('select key, value from carrier.switches');
    return Object.fromEntries(r.rows.map((x) => [x.key, x.value]));
  }

  /** The shipping functions, each checking the carrier setting and the shipping switch itself. */
  functions(): Map<string, Fn> {
    const fns = new Map<string, Fn>();
    const guarded = (name: string, fn: (b: Record<string, unknown>, c: Claims, uid: string) => Promise<Answer>) =>
      fns.set(name, async (b, c) => {
        if (c.role !== 'authenticated' || !c.sub) throw new ApiError(401, 'not_authenticated', 'Sign in first.');
        if (!this.settings.fakeCarrier || !(await this.switchOn(c))) return refusal;
        return fn(b, c, c.sub);
      });
    guarded('shipping-quote', (b, c, uid) => {
      if (b.mode === 'context') return this.context(b, c, uid);
      if (b.mode === 'verify') return this.verify(b);
      if (b.mode === 'quote') return this.quote(b, c, uid);
      return Promise.resolve(fail(400, 'Unknown mode.', 'bad_request'));
    });
    guarded('shipping-checkout', (b, c) => this.checkout(b, c));
    guarded('shipping-buy-label', (b, c, uid) => this.buyLabel(b, c, uid));
    guarded('shipping-void', (b, c, uid) => this.voidLabel(b, c, uid));
    guarded('shipping-label-url', (b, c) => this.labelUrl(b, c));
    return fns;
  }

  private async visibleShipment(c: Claims, id: unknown): Promise<ShipmentRow | null> {
    if (typeof id !== 'string' || !/^[0-9a-f-]{36}$/i.test(id)) return null;
    const r = await this.db.as(c, (tx) => tx.query<ShipmentRow>('select * from public.drive_shipments where id = $1', [id]));
    return r.rows[0] ?? null;
  }

  /**
   * Whether the caller is on the side that paid: the owner's side (the owner, or a member of the
   * owning team) or the holder who bought a return label. Seeing a shipment is not enough.
   */
  private async paidBy(c: Claims, uid: string, sh: ShipmentRow): Promise<boolean> {
    if (sh.paid_by_side === 'holder') return sh.holder_user_id === uid;
    if (sh.owner_id === uid) return true;
    if (!sh.owner_team_id) return false;
    const r = await this.db.as(c, (tx) => tx.query<{ ok: boolean }>('select public.in_my_teams($1) as ok', [sh.owner_team_id]));
    return r.rows[0]?.ok === true;
  }

  private async shipFrom(tx: Tx, uid: string, teamId: string | null): Promise<Address> {
    if (teamId) {
      const t = await tx.query<Record<string, string | null>>(
        'select team_name, address_line1, city, state, zip, country from public.team_settings where team_id = $1', [teamId]);
      const r = t.rows[0];
      if (r?.address_line1) return cleanAddress({ name: r.team_name, street1: r.address_line1, city: r.city, state: r.state, zip: r.zip, country: r.country });
    }
    const p = await tx.query<Record<string, string | null>>(
      'select full_name, address_line1, city, state, zip, country from public.profiles where id = $1', [uid]);
    const r = p.rows[0] ?? {};
    return cleanAddress({ name: r.full_name, street1: r.address_line1, city: r.city, state: r.state, zip: r.zip, country: r.country });
  }

  private async context(b: Record<string, unknown>, c: Claims, uid: string): Promise<Answer> {
    const ids = Array.isArray(b.driveIds) ? b.driveIds.filter((x): x is string => typeof x === 'string') : [];
    if (ids.length === 0) return fail(400, 'Choose a drive to ship.', 'no_drives');
    // The caller's view first (what they may see and answer), then the service's own reads
    // (addresses and names of the other side); one transaction at a time.
    const seen = await this.db.as(c, async (tx) => {
      const drives = (await tx.query<Record<string, unknown>>(
        `select id, label, brand, model, capacity_gb, customer_id, team_id, public.drive_owned_by_me(id) as owned
         from public.hard_drives where id = any($1::uuid[]) and deleted_at is null`, [ids])).rows;
      if (drives.length !== new Set(ids).size) return null;
      const offers = (await tx.query<{ id: string; drive_id: string; offered_by: string }>(
        `select id, drive_id, offered_by from public.drive_ownership_offers where offered_to = $1 and status = 'pending' and drive_id = any($2::uuid[])`, [uid, ids])).rows;
      if (offers.length > 0 && b.acceptOffers !== true) return { drives, offers, pending: true };
      for (const o of offers) await tx.query('select public.respond_drive_ownership_offer($1, true)', [o.id]);
      const again = offers.length > 0 ? (await tx.query<Record<string, unknown>>(
        `select id, label, brand, model, capacity_gb, customer_id, team_id, public.drive_owned_by_me(id) as owned
         from public.hard_drives where id = any($1::uuid[])`, [ids])).rows : drives;
      const owned = again.every((d) => d.owned === true);
      const teamId = (again[0].team_id as string | null) ?? null;
      const companions = owned ? (await tx.query<Record<string, unknown>>(
        `select h.id, h.label, h.brand, h.model, h.capacity_gb,
                (select s.id from public.drive_shipments s where h.id = any(s.drive_ids) and s.status in ('paid', 'label_created', 'in_transit', 'out_for_delivery') limit 1) as active_shipment_id,
                (select s.status from public.drive_shipments s where h.id = any(s.drive_ids) and s.status in ('paid', 'label_created', 'in_transit', 'out_for_delivery') limit 1) as active_shipment_status
         from public.hard_drives h where h.deleted_at is null and public.drive_owned_by_me(h.id) and not (h.id = any($1::uuid[]))
           and h.team_id is not distinct from $2 and not exists (select 1 from public.drive_shares x where x.drive_id = h.id)
         order by h.label limit 50`, [ids, teamId])).rows : [];
      const target = (b.recipientTarget && typeof b.recipientTarget === 'object' ? b.recipientTarget : null) as Record<string, unknown> | null;
      let related = false;
      let contact: { name: string | null } | null = null;
      if (target && typeof target.userId === 'string')
        related = (await tx.query<{ ok: boolean }>('select public.related_user($1) as ok', [target.userId])).rows[0]?.ok === true;
      if (target && typeof target.contactId === 'string')
        contact = (await tx.query<{ name: string | null }>('select name from public.contacts where id = $1 and deleted_at is null', [target.contactId])).rows[0] ?? null;
      return { drives: again, offers, pending: false, owned, teamId, companions, target, related, contact };
    });
    if (!seen) return fail(404, 'That drive is not in your account.', 'not_found');
    return this.db.admin(async (tx) => {
      if (seen.pending) {
        const owner = await tx.query<{ full_name: string | null }>('select full_name from public.profiles where id = $1', [seen.offers[0].offered_by]);
        return { status: 200, body: { needsOfferAccept: true, offer: { drives: seen.drives.filter((d) => seen.offers.some((o) => o.drive_id === d.id)).map((d) => d.label), ownerName: owner.rows[0]?.full_name ?? null } } };
      }
      const { drives, owned, teamId, companions, target } = seen as Required<typeof seen>;
      const first = drives[0];
      const shares = (await tx.query<{ drive_id: string; recipient_id: string | null; owner_id: string }>(
        'select drive_id, recipient_id, owner_id from public.drive_shares where drive_id = any($1::uuid[])', [ids])).rows;
      const custody = (await tx.query<{ drive_id: string; custody_type: string }>(
        'select drive_id, custody_type from public.drive_custody where drive_id = any($1::uuid[]) and returned_at is null', [ids])).rows;
      const atRest = shares.length === 0 && custody.every((x) => x.custody_type === 'owner');
      const actorSide = owned ? 'owner' : 'holder';
      const ownerUserId = (first.customer_id as string | null) ?? (teamId
        ? (await tx.query<{ created_by: string }>('select created_by from public.teams where id = $1', [teamId])).rows[0]?.created_by ?? null
        : shares[0]?.owner_id ?? null);
      const holderId = shares[0]?.recipient_id ?? null;
      const people = (await tx.query<{ id: string; full_name: string | null; email: string | null }>(
        'select id, full_name, email from public.profiles where id = any($1::uuid[])', [[ownerUserId, holderId].filter(Boolean)])).rows;
      const person = (id: string | null) => people.find((p) => p.id === id) ?? null;
      const defaultDirection = owned && atRest ? 'to_recipient' : 'to_owner';
      const direction = b.direction === 'to_recipient' || b.direction === 'to_owner' ? b.direction : defaultDirection;
      const mine = await this.shipFrom(tx, uid, owned ? teamId : null);
      const ownerAddr = await this.shipFrom(tx, ownerUserId ?? uid, teamId);
      const holderAddr = holderId ? await this.shipFrom(tx, holderId, null) : null;
      let recipient: Record<string, unknown> | null = null;
      if (target && direction === 'to_recipient') {
        if (typeof target.userId === 'string') {
          const a = seen.related ? await this.shipFrom(tx, target.userId, null) : null;
          recipient = a ? { userId: target.userId, address: complete(a) ? a : null, hasAddress: complete(a), error: null, name: a.name || null }
            : { address: null, hasAddress: false, error: 'You can only ship to your connections and contacts.' };
        } else if (typeof target.contactId === 'string') {
          recipient = seen.contact ? { contactId: target.contactId, address: null, hasAddress: false, error: null, name: seen.contact.name }
            : { address: null, hasAddress: false, error: 'That contact is not in this context.' };
        } else recipient = { address: null, hasAddress: false, error: 'Pick who this drive is going to.' };
      }
      const outbound = (await tx.query<{ id: string; recipient_name: string | null }>(
        `select id, recipient_name from public.drive_shipments where direction = 'to_recipient' and drive_ids && $1::uuid[]
         and (status in ('paid', 'label_created', 'in_transit', 'out_for_delivery', 'exception')
              or (status = 'delivered' and handoff_completed_at is null and handoff_error is null))
         order by created_at desc limit 1`, [ids])).rows[0] ?? null;
      const pkg = { weight_oz: 16 + 8 * drives.length, length_in: 10, width_in: 8, height_in: 4, note: 'A padded box fits up to four drives.' };
      const from = direction === 'to_owner' ? (actorSide === 'holder' ? mine : holderAddr ?? cleanAddress({})) : mine;
      const to = direction === 'to_owner' ? ownerAddr : mine;
      return {
        status: 200,
        body: {
          drives: drives.map((d) => ({ id: d.id, label: d.label, brand: d.brand, model: d.model, capacity_gb: d.capacity_gb })),
          companions, defaultDirection, from: { address: from }, to: { address: to }, package: pkg,
          addressCheck: direction === 'to_owner' ? { from: checkAddress(from), to: checkAddress(to) } : null,
          recipient, atRest, actorSide,
          outboundInProgressId: outbound?.id ?? null, outboundInProgressTo: outbound?.recipient_name ?? null,
          ownerName: person(ownerUserId)?.full_name ?? null, holderName: person(holderId)?.full_name ?? null,
          holderEmail: person(holderId)?.email ?? null, ownerUserId, ownerTeamId: teamId, ownerKind: teamId ? 'team' : 'personal',
        },
      };
    });
  }

  private async verify(b: Record<string, unknown>): Promise<Answer> {
    return { status: 200, body: { from: checkAddress(cleanAddress(b.from)), to: checkAddress(cleanAddress(b.to)) } };
  }

  private async quote(b: Record<string, unknown>, c: Claims, uid: string): Promise<Answer> {
    const ctx = await this.context({ ...b, mode: 'context', acceptOffers: false }, c, uid);
    const cx = ctx.body as Record<string, any>;
    if (ctx.status !== 200) return ctx;
    if (cx.needsOfferAccept) return fail(409, 'Accept the ownership offer first.', 'needs_offer_accept');
    const direction = b.direction === 'to_owner' ? 'to_owner' : 'to_recipient';
    const ids = (b.driveIds as string[]);
    if (direction === 'to_recipient' && cx.actorSide !== 'owner') return fail(403, 'Only the owner can send this drive out.', 'not_authorized');
    if (direction === 'to_recipient' && cx.outboundInProgressId) return fail(409, `This drive is already on its way to ${cx.outboundInProgressTo || 'someone'}.`, 'outbound_in_progress');
    let from = cleanAddress(b.from);
    let to = cleanAddress(b.to);
    const recipient = cx.recipient as Record<string, any> | null;
    if (direction === 'to_recipient') {
      if (!recipient || recipient.error) return fail(400, recipient?.error ?? 'Pick who this drive is going to.', 'no_recipient');
      const edited = b.to && typeof b.to === 'object' && Object.keys(b.to as object).length > 0;
      if (!edited) {
        if (!recipient.hasAddress) return fail(400, 'Add their address to continue.', 'recipient_no_address');
        to = cleanAddress(recipient.address);
      }
    }
    if (!complete(from)) return fail(400, 'Add your address to continue.', 'from_incomplete');
    if (!complete(to)) return fail(400, 'Add the missing address to continue.', 'to_incomplete');
    const checks = { from: checkAddress(from), to: checkAddress(to) };
    if (!checks.from.ok || !checks.to.ok)
      return fail(400, 'The carrier cannot deliver to this address as written.', 'address_invalid', { errors: { from: checks.from.errors, to: checks.to.errors } });
    if (checks.from.suggested || checks.to.suggested) {
      if (b.acceptSuggestions === true) {
        from = checks.from.suggested ?? from;
        to = checks.to.suggested ?? to;
      } else if (b.keepMine !== true) {
        return { status: 200, body: { needsAddressConfirm: true, verification: { from: { suggested: checks.from.suggested }, to: { suggested: checks.to.suggested } } } };
      }
    }
    const lt = (b.loanTerms && typeof b.loanTerms === 'object' ? b.loanTerms : {}) as Record<string, unknown>;
    const loanTerms = direction === 'to_recipient' ? {
      can_snapshot: lt.canSnapshot !== false, can_edit_details: lt.canEditDetails === true,
      due_date: typeof b.dueDate === 'string' ? b.dueDate : null,
      recipient_team_id: typeof lt.recipientTeamId === 'string' ? lt.recipientTeamId : null,
      contact_id: recipient?.contactId ?? null,
    } : null;
    const expires = new Date(Date.now() + this.settings.quoteTtlSeconds * 1000);
    const suggested = SUGGESTED_PER_DRIVE_CENTS * ids.length;
    const insurance = { maxDeclaredCents: INSURANCE_MAX_CENTS, suggestedDeclaredCents: suggested };
    const holderId = direction === 'to_owner' ? (cx.actorSide === 'holder' ? uid : null) : null;
    const id = await this.db.admin(async (tx) => {
      const shares = direction === 'to_owner'
        ? (await tx.query<{ id: string }>('select id from public.drive_shares where drive_id = any($1::uuid[])', [ids])).rows.map((r) => r.id) : [];
      const r = await tx.query<{ id: string }>(
        `insert into public.drive_shipments (owner_id, owner_team_id, drive_ids, share_ids, share_id, direction, status, recipient_user_id, recipient_name,
           holder_user_id, holder_email, from_address, to_address, loan_terms, paid_by_side)
         values ($1, $2, $3, $4, $5, $6, 'quoted', $7, $8, $9, $10, $11, $12, $13, $14) returning id`,
        [cx.ownerUserId ?? uid, cx.ownerTeamId, ids, shares, shares[0] ?? null, direction,
          direction === 'to_recipient' ? recipient?.userId ?? null : null,
          direction === 'to_recipient' ? (typeof b.recipientName === 'string' && b.recipientName) || recipient?.name || to.name || null : cx.ownerName,
          holderId ?? (direction === 'to_owner' ? (await tx.query<{ recipient_id: string | null }>('select recipient_id from public.drive_shares where drive_id = any($1::uuid[]) limit 1', [ids])).rows[0]?.recipient_id ?? null : null),
          direction === 'to_owner' ? (cx.actorSide === 'holder' ? c.email ?? null : cx.holderEmail) : null,
          JSON.stringify(from), JSON.stringify(to), loanTerms && JSON.stringify(loanTerms), cx.actorSide]);
      await tx.query('insert into carrier.quotes (shipment_id, rates, insurance, expires_at) values ($1, $2, $3, $4)',
        [r.rows[0].id, JSON.stringify(RATES), JSON.stringify(insurance), expires.toISOString()]);
      return r.rows[0].id;
    });
    const rates = [...RATES].sort((x, y) => x.price_cents - y.price_cents);
    return {
      status: 200,
      body: { shipmentId: id, from, to, rates, quoteExpiresAt: expires.toISOString(), insurance, providerMode: 'test', recipientName: direction === 'to_recipient' ? recipient?.name ?? to.name : cx.ownerName },
    };
  }

  private async checkout(b: Record<string, unknown>, c: Claims): Promise<Answer> {
    const sh = await this.visibleShipment(c, b.shipmentId);
    if (!sh) return fail(404, 'That shipment was not found.', 'not_found');
    if (sh.status !== 'quoted' && sh.status !== 'awaiting_payment') return fail(409, `This shipment is ${sh.status.replace(/_/g, ' ')}.`, 'bad_status');
    return this.db.admin(async (tx) => {
      const q = (await tx.query<{ rates: Rate[]; expires_at: Date | string }>('select rates, expires_at from carrier.quotes where shipment_id = $1', [sh.id])).rows[0];
      if (!q) return fail(404, 'That shipment has no quote.', 'not_found');
      if (new Date(q.expires_at).getTime() <= Date.now()) {
        await tx.query(`update public.drive_shipments set status = 'expired' where id = $1`, [sh.id]);
        return fail(409, 'Rates expired. Refresh to continue.', 'quote_expired');
      }
      const rate = q.rates.find((r) => r.rate_id === b.rateId);
      if (!rate) return fail(400, 'That rate is not part of the quote.', 'bad_rate');
      const signature = b.signatureRequired === true && rate.signature_fee_cents !== undefined;
      const declared = Math.max(0, Math.min(INSURANCE_MAX_CENTS, Math.round(Number(b.insuranceDeclaredCents) || 0)));
      const amount = rate.price_cents + (signature ? rate.signature_fee_cents! : 0) + insuranceFeeCents(declared);
      const secret = `pi_${randomBytes(8).toString('hex')}_secret_${randomBytes(12).toString('hex')}`;
      await tx.query(`update carrier.quotes set rate = $2, signature = $3, insurance_cents = $4, amount_cents = $5, client_secret = $6, paid_at = null where shipment_id = $1`,
        [sh.id, JSON.stringify(rate), signature, declared, amount, secret]);
      await tx.query(`update public.drive_shipments set status = 'awaiting_payment', total_cents = $2, carrier = $3, service_label = $4 where id = $1`,
        [sh.id, amount, rate.carrier, rate.service_label]);
      return { status: 200, body: { clientSecret: secret, amountCents: amount, providerMode: 'test' } };
    });
  }

  private labelResult(sh: ShipmentRow, already: boolean) {
    return {
      ok: true, alreadyCreated: already, shipmentId: sh.id, status: sh.status, carrier: sh.carrier, serviceLabel: sh.service_label,
      trackingNumber: sh.tracking_number, trackingUrl: sh.tracking_url, estDeliveryDate: sh.est_delivery_date,
      hasLabel: !!sh.label_path, hasQr: !!sh.label_qr_path, labelBrokerId: sh.label_broker_id,
      holderEmail: sh.direction === 'to_owner' ? sh.holder_email : null, totalCents: sh.total_cents,
    };
  }

  private async buyLabel(b: Record<string, unknown>, c: Claims, uid: string): Promise<Answer> {
    const sh = await this.visibleShipment(c, b.shipmentId);
    if (!sh) return fail(404, 'That shipment was not found.', 'not_found');
    if (sh.status === 'label_created' || ['in_transit', 'out_for_delivery', 'delivered', 'exception'].includes(sh.status))
      return { status: 200, body: this.labelResult(sh, true) };
    if (sh.status === 'awaiting_payment') return fail(202, 'The payment is still settling.', 'not_paid');
    if (sh.status !== 'paid') return fail(409, `This shipment is ${sh.status.replace(/_/g, ' ')}.`, 'bad_status');
    return this.db.admin(async (tx) => {
      if ((await this.switches(tx)).holdLabels === true) return fail(202, 'The label is still being created.', 'in_progress');
      const q = (await tx.query<{ rate: Rate }>('select rate from carrier.quotes where shipment_id = $1', [sh.id])).rows[0];
      const rate = q?.rate ?? RATES[0];
      const tracking = `${rate.carrier === 'USPS' ? '9400' : '1Z'}${randomBytes(8).toString('hex').replace(/[a-f]/g, (x) => String(x.charCodeAt(0) % 10)).toUpperCase()}`;
      const broker = rate.qr_capable ? `LB-${randomBytes(4).toString('hex').toUpperCase()}` : null;
      const pdf = simplePdf([`${rate.service_label} · TEST LABEL, NOT POSTAGE`, `Tracking ${tracking}`, `Shipment ${sh.id}`]);
      const put = (name: string, data: Buffer, type: string) => tx.query(
        `insert into storage.objects (bucket_id, name, owner, data, size, content_type) values ('shipping-labels', $1, $2, $3, $4, $5)
         on conflict (bucket_id, name) do update set data = excluded.data, size = excluded.size`, [name, uid, data, data.length, type]);
      await put(`${sh.id}/label.pdf`, pdf, 'application/pdf');
      if (broker) await put(`${sh.id}/qr.png`, await QRCode.toBuffer(`${broker} ${tracking}`, { type: 'png', width: 240 }), 'image/png');
      const up = await tx.query<ShipmentRow>(
        `update public.drive_shipments set status = 'label_created', label_created_at = now(), tracking_number = $2, tracking_url = $3,
           label_path = $4, label_qr_path = $5, label_broker_id = $6, est_delivery_date = $7 where id = $1 and status = 'paid' returning *`,
        [sh.id, tracking, `${this.settings.publicUrl}/carrier/track/${tracking}`, `${sh.id}/label.pdf`, broker ? `${sh.id}/qr.png` : null, broker,
          weekdaysAhead(new Date(), rate.delivery_days + 1)]);
      const row = up.rows[0];
      if (!row) return fail(409, 'This shipment changed while the label was made.', 'bad_status');
      for (const d of row.drive_ids) {
        await tx.query(`insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_snapshot, drive_snapshot, metadata)
          values ($1, 'shipping_label_created', $2, $3, public.person_snapshot($3), public.drive_snapshot($1), $4)`,
        [d, `Shipping label bought (${rate.service_label})`, uid, JSON.stringify({ service_label: rate.service_label, carrier: rate.carrier, tracking_number: tracking, recipient: row.recipient_name, direction: row.direction, shipment_id: row.id })]);
      }
      const more = moreText(row.drive_ids.length - 1);
      if (row.direction === 'to_recipient' && row.recipient_user_id)
        await this.notify(tx, row.recipient_user_id, uid, row.drive_ids[0], 'drive_incoming_shipment', `${more}${rate.service_label}`.trim(), false);
      if (row.direction === 'to_owner' && row.holder_user_id && row.holder_user_id !== uid)
        await this.notify(tx, row.holder_user_id, uid, row.drive_ids[0], 'drive_shipping_label_ready', more.replace(/ · $/, '') || null, false);
      if (row.direction === 'to_owner' && row.holder_email)
        await tx.query('insert into auth.outbox (email, kind, link) values ($1, $2, $3)', [row.holder_email, 'shipping-label', `${this.settings.publicUrl}/carrier/track/${tracking}`]);
      return { status: 200, body: this.labelResult(row, false) };
    });
  }

  private async notify(tx: Tx, to: string, actor: string | null, drive: string, type: string, message: string | null, action: boolean) {
    await tx.query(`insert into public.team_notifications (recipient_id, actor_id, drive_id, type, message, action_required) values ($1, $2, $3, $4, $5, $6)`,
      [to, actor, drive, type, message, action]);
  }

  private async voidLabel(b: Record<string, unknown>, c: Claims, uid: string): Promise<Answer> {
    const sh = await this.visibleShipment(c, b.shipmentId);
    if (!sh) return fail(404, 'That shipment was not found.', 'not_found');
    if (!(await this.paidBy(c, uid, sh))) return fail(403, 'Only the side that paid for the label can void it.', 'not_authorized');
    if (sh.status !== 'label_created') return fail(409, 'Only a label that has not been scanned can be voided.', 'bad_status');
    await this.db.admin(async (tx) => {
      await tx.query(`update public.drive_shipments set status = 'voided' where id = $1`, [sh.id]);
      for (const d of sh.drive_ids) {
        await tx.query(`insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_snapshot, drive_snapshot, metadata)
          values ($1, 'shipping_exception', 'Label voided', $2, public.person_snapshot($2), public.drive_snapshot($1), $3)`,
        [d, uid, JSON.stringify({ voided: true, shipment_id: sh.id })]);
      }
    });
    // The processor refunds a voided label a little later.
    const t = setTimeout(() => {
      this.timers.delete(t);
      void this.db.admin((tx) => tx.query(`update public.drive_shipments set status = 'refunded', refund_id = $2 where id = $1 and status = 'voided'`,
        [sh.id, `re_${randomBytes(8).toString('hex')}`])).catch(() => undefined);
    }, this.settings.refundDelayMs);
    this.timers.add(t);
    return { status: 200, body: { ok: true, status: 'voided' } };
  }

  private async labelUrl(b: Record<string, unknown>, c: Claims): Promise<Answer> {
    const sh = await this.visibleShipment(c, b.shipmentId);
    if (!sh) return fail(404, 'That shipment was not found.', 'not_found');
    const path = b.kind === 'qr' ? sh.label_qr_path : sh.label_path;
    if (!path || FINAL.has(sh.status)) return fail(410, 'Label no longer stored.', 'gone');
    return { status: 200, body: { ok: true, url: `${this.settings.publicUrl}/storage/v1${this.storage.signedUrl('shipping-labels', path, 600)}` } };
  }

  /** "/_local/carrier" (service key): sets switches and plays carrier scans with their notices. */
  async local(body: Record<string, unknown>): Promise<Answer> {
    return this.db.admin(async (tx) => {
      const sw = (body.switches && typeof body.switches === 'object' ? body.switches : {}) as Record<string, unknown>;
      if ('shipping' in sw) {
        await tx.query(`update public.app_settings set value = $1 where key = 'drive_shipping_enabled'`, [JSON.stringify(sw.shipping)]);
      }
      if ('holdLabels' in sw) {
        await tx.query(`insert into carrier.switches (key, value) values ('holdLabels', $1) on conflict (key) do update set value = excluded.value`, [JSON.stringify(sw.holdLabels === true)]);
      }
      if (body.expireQuote && typeof body.expireQuote === 'string') {
        await tx.query(`update carrier.quotes set expires_at = now() - interval '1 second' where shipment_id = $1`, [body.expireQuote]);
      }
      if (typeof body.shipmentId !== 'string') return { status: 200, body: { ok: true } };
      const status = String(body.status ?? '');
      if (!EVENT_STATUSES.has(status)) return fail(400, `Unknown carrier status: ${status}`, 'bad_status');
      const sh = (await tx.query<ShipmentRow>('select * from public.drive_shipments where id = $1', [body.shipmentId])).rows[0];
      if (!sh) return fail(404, 'That shipment was not found.', 'not_found');
      if (!FROM_STATUSES[status].includes(sh.status)) return fail(409, `A ${sh.status} shipment cannot become ${status}.`, 'bad_status');
      const location = typeof body.location === 'string' ? body.location : null;
      const message = typeof body.message === 'string' ? body.message : null;
      const at = typeof body.at === 'string' ? body.at : new Date().toISOString();
      await tx.query('insert into public.drive_shipment_events (shipment_id, occurred_at, status, message, location) values ($1, $2, $3, $4, $5)',
        [sh.id, at, status, message, location]);
      await tx.query(`update public.drive_shipments set status = $2, last_event = $3,
          shipped_at = case when $2 <> 'exception' then coalesce(shipped_at, $4::timestamptz) else shipped_at end,
          delivered_at = case when $2 = 'delivered' then $4::timestamptz else delivered_at end,
          failure_reason = case when $2 = 'exception' then $5 else failure_reason end where id = $1`,
      [sh.id, status, JSON.stringify({ at, location, status, message }), at, message]);
      const more = moreText(sh.drive_ids.length - 1);
      const carrier = sh.carrier ?? 'The carrier';
      const sender = sh.direction === 'to_owner' ? sh.holder_user_id : sh.owner_id;
      const receiver = sh.direction === 'to_owner' ? sh.owner_id : sh.recipient_user_id;
      if (status === 'in_transit' && !sh.shipped_at) {
        for (const d of sh.drive_ids)
          await tx.query(`insert into public.drive_custody_events (drive_id, event_type, description, drive_snapshot, metadata)
            values ($1, 'drive_shipped', $2, public.drive_snapshot($1), $3)`, [d, `Handed to ${carrier}`, JSON.stringify({ carrier: sh.carrier, location, tracking_number: sh.tracking_number, shipment_id: sh.id })]);
        if (sh.direction === 'to_owner') await this.notify(tx, sh.owner_id, sender, sh.drive_ids[0], 'drive_shipped', `${more}${carrier}${location ? ` · ${location}` : ''}`, false);
      }
      if (status === 'delivered') {
        for (const d of sh.drive_ids)
          await tx.query(`insert into public.drive_custody_events (drive_id, event_type, description, drive_snapshot, metadata)
            values ($1, 'drive_delivered', $2, public.drive_snapshot($1), $3)`, [d, `Delivered by ${carrier}`, JSON.stringify({ carrier: sh.carrier, location, tracking_number: sh.tracking_number, shipment_id: sh.id })]);
        const detail = sh.direction === 'to_recipient' && !sh.recipient_user_id ? `Record that ${sh.recipient_name ?? 'they'} ${sh.drive_ids.length > 1 ? 'have them' : 'has it'}` : 'Confirm you have it';
        await this.notify(tx, receiver ?? sh.owner_id, sender, sh.drive_ids[0], 'drive_delivered', `${more}${carrier.slice(0, 24)} · ${detail}`, true);
      }
      if (status === 'exception') await this.notify(tx, sh.owner_id, null, sh.drive_ids[0], 'drive_shipping_exception', `${more}${message ?? ''}`.trim() || null, false);
      return { status: 200, body: { ok: true } };
    });
  }

  /**
   * The local card processor's pages: "GET /pay/v1/form?client_secret=…" is the card form the
   * pages frame; "POST /pay/v1/confirm" pays with a test card (4242 4242 4242 4242 pays,
   * 4000 0000 0000 0002 is declined). The client secret is the form's only credential.
   */
  async pay(req: IncomingMessage, res: ServerResponse, sub: string, url: URL): Promise<void> {
    if (sub === 'form' && req.method === 'GET') {
      res.setHeader('content-security-policy', "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; frame-ancestors *");
      return send(res, 200, Buffer.from(PAY_FORM), { 'content-type': 'text/html; charset=utf-8' });
    }
    if (sub === 'confirm' && req.method === 'POST') {
      const b = (await readJson(req)) as Record<string, unknown> | null;
      const secret = typeof b?.client_secret === 'string' ? b.client_secret : '';
      const number = String(b?.number ?? '').replace(/\D/g, '');
      const out = await this.db.admin(async (tx) => {
        const q = (await tx.query<{ shipment_id: string; paid_at: string | null }>('select shipment_id, paid_at from carrier.quotes where client_secret = $1', [secret])).rows[0];
        if (!secret || !q) return fail(404, 'This payment is no longer open.', 'payment_not_found');
        if (q.paid_at) return { status: 200, body: { ok: true, status: 'succeeded' } };
        if (number === '4000000000000002') return fail(402, 'Your card was declined.', 'card_declined');
        if (number !== '4242424242424242') return fail(400, 'Your card number is incomplete.', 'incomplete_number');
        await tx.query('update carrier.quotes set paid_at = now() where shipment_id = $1', [q.shipment_id]);
        await tx.query(`update public.drive_shipments set status = 'paid' where id = $1 and status = 'awaiting_payment'`, [q.shipment_id]);
        return { status: 200, body: { ok: true, status: 'succeeded' } };
      });
      return sendJson(res, out.status, out.body);
    }
    void url;
    throw new ApiError(404, null, 'Not found');
  }

  /** A carrier's tracking page for a tracking number. */
  track(res: ServerResponse, tracking: string): void {
    const safe = tracking.replace(/[^A-Za-z0-9]/g, '');
    send(res, 200, Buffer.from(`<!doctype html><title>Tracking ${safe}</title><h1>Test carrier</h1><p>Tracking ${safe}</p>`), { 'content-type': 'text/html; charset=utf-8' });
  }
}

// The card form: a card number field; the framing page asks it to confirm with a message
// {type: "fc-pay-confirm"} and hears {type: "fc-pay-result", ok, error}; it announces
// {type: "fc-pay-ready"} once shown.
const PAY_FORM = `<!doctype html><html><head><meta charset="utf-8"><title>Card</title>
<style>body{font:14px system-ui,sans-serif;margin:8px}label{display:block;margin-bottom:4px;color:#444}input{width:100%;box-sizing:border-box;padding:8px;font-size:15px;border:1px solid #bbb;border-radius:6px}p{color:#777;font-size:12px}</style></head>
<body><label for="n">Card number</label><input id="n" name="card" inputmode="numeric" autocomplete="cc-number" placeholder="4242 4242 4242 4242">
<p>Test processor: 4242 4242 4242 4242 pays, 4000 0000 0000 0002 is declined.</p>
<script>
const secret = new URLSearchParams(location.search).get('client_secret') || '';
const parentOrigin = new URLSearchParams(location.search).get('origin') || '*';
const tell = (m) => parent.postMessage(Object.assign({ source: 'fc-pay' }, m), parentOrigin);
addEventListener('message', async (e) => {
  if (e.source !== parent || !e.data || e.data.type !== 'fc-pay-confirm') return;
  try {
    const r = await fetch('/pay/v1/confirm', { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ client_secret: secret, number: document.getElementById('n').value }) });
    const b = await r.json().catch(() => ({}));
    tell({ type: 'fc-pay-result', ok: r.ok && b.ok === true, error: b.error || null });
  } catch (err) { tell({ type: 'fc-pay-result', ok: false, error: 'Could not reach the payment processor.' }); }
});
tell({ type: 'fc-pay-ready' });
</script></body></html>`;
