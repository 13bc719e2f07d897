// Shipments as the pages show them: statuses (label, tone, place on the route line), the open
// rule, which shipment a drive page shows, who may confirm or dismiss, the status line, drive
// counts, the route caption, hand-over error texts, and the rate list, fees and delivery text
// of the label purchase. Pure: every clock comes in as a parameter.

export type ShipmentStatus =
  | "quoted"
  | "awaiting_payment"
  | "paid"
  | "label_created"
  | "in_transit"
  | "out_for_delivery"
  | "delivered"
  | "exception"
  | "voided"
  | "refunded"
  | "failed"
  | "expired";
export type Direction = "to_recipient" | "to_owner";
export type Tone = "neutral" | "amber" | "blue" | "green" | "red";

export interface Address {
  name?: string;
  company?: string;
  street1?: string;
  street2?: string;
  city?: string;
  state?: string;
  zip?: string;
  country?: string;
  phone?: string;
  residential?: boolean;
}

export interface Shipment {
  id: string;
  drive_ids: string[];
  share_ids?: string[] | null;
  share_id?: string | null;
  direction: Direction;
  status: ShipmentStatus | string;
  created_at: string;
  label_created_at?: string | null;
  shipped_at?: string | null;
  delivered_at?: string | null;
  est_delivery_date?: string | null;
  last_event?: { at?: string | null; location?: string | null } | null;
  handoff_completed_at?: string | null;
  handoff_error?: string | null;
  recipient_user_id?: string | null;
  recipient_name?: string | null;
  holder_user_id?: string | null;
  holder_email?: string | null;
  from_address?: Address | null;
  to_address?: Address | null;
  carrier?: string | null;
  service_label?: string | null;
  tracking_number?: string | null;
  tracking_url?: string | null;
  total_cents?: number | null;
  paid_by_side?: string | null;
  failure_reason?: string | null;
  label_path?: string | null;
  label_qr_path?: string | null;
  label_broker_id?: string | null;
  loan_terms?: { recipient_team_id?: string | null } | null;
  refund_id?: string | null;
}

export interface ShipmentEvent {
  id: string;
  shipment_id: string;
  occurred_at: string;
  status: string | null;
  message: string | null;
  location: string | null;
}

export const STATUS: Record<ShipmentStatus, { label: string; tone: Tone; route: number }> = {
  quoted: { label: "Quote", tone: "neutral", route: 0 },
  awaiting_payment: { label: "Not paid for", tone: "amber", route: 0 },
  paid: { label: "Creating label", tone: "blue", route: 0.02 },
  label_created: { label: "Label ready", tone: "blue", route: 0.02 },
  in_transit: { label: "In transit", tone: "blue", route: 0.55 },
  out_for_delivery: { label: "Out for delivery", tone: "blue", route: 0.88 },
  delivered: { label: "Delivered", tone: "green", route: 1 },
  exception: { label: "Problem", tone: "red", route: 0.55 },
  voided: { label: "Voided", tone: "neutral", route: 0 },
  refunded: { label: "Refunded", tone: "neutral", route: 0 },
  failed: { label: "Failed", tone: "red", route: 0 },
  expired: { label: "Expired", tone: "neutral", route: 0 },
};
const statusOf = (s: string) => STATUS[s as ShipmentStatus] ?? { label: s.replace(/_/g, " "), tone: "neutral" as Tone, route: 0 };
export const statusLabel = (s: string) => statusOf(s).label;
export const statusTone = (s: string) => statusOf(s).tone;
export const routePosition = (s: string) => statusOf(s).route;

export const ACTIVE = new Set(["paid", "label_created", "in_transit", "out_for_delivery"]);
export const FINAL = new Set(["voided", "refunded", "failed", "expired"]);
/** Statuses never listed for a drive. */
export const UNLISTED = ["quoted", "expired", "awaiting_payment"] as const;

/** Still worth showing: active or a problem; delivered and a return, or outbound without a hand-over (or its error). */
export function isOpen(s: Pick<Shipment, "status" | "direction" | "handoff_completed_at" | "handoff_error">): boolean {
  if (ACTIVE.has(s.status) || s.status === "exception") return true;
  if (s.status !== "delivered") return false;
  return s.direction === "to_owner" || (!s.handoff_completed_at && !s.handoff_error);
}

export const dismissKey = (id: string) => `fc:tracker-dismissed:${id}`;

/**
 * The shipment a drive page shows: the newest open one, not dismissed, and outbound, or bringing
 * back the drive's newest loan, or (no loan) sent by the owning team's member who holds the drive.
 */
export function shipmentForDrive(
  list: Shipment[],
  o: {
    newestLoanId: string | null;
    teamMemberHolderId: string | null;
    dismissed: (id: string) => boolean;
  },
): Shipment | null {
  const open = list.filter(isOpen).sort((a, b) => b.created_at.localeCompare(a.created_at));
  const s = open[0];
  if (!s || o.dismissed(s.id)) return null;
  if (s.direction === "to_recipient") return s;
  const loans = [...(s.share_ids ?? []), ...(s.share_id ? [s.share_id] : [])];
  if (o.newestLoanId) return loans.includes(o.newestLoanId) ? s : null;
  return o.teamMemberHolderId && s.holder_user_id === o.teamMemberHolderId ? s : null;
}

export interface Viewer {
  userId: string;
  ownerSide: boolean;
}

export function canConfirm(s: Shipment, v: Viewer): boolean {
  if (s.status !== "delivered") return false;
  if (s.direction === "to_owner") return v.ownerSide;
  if (s.handoff_completed_at) return false;
  return s.recipient_user_id ? s.recipient_user_id === v.userId : v.ownerSide;
}
export const canDismiss = (s: Shipment, v: Viewer) => s.status === "delivered" && !canConfirm(s, v);

/** The outbound hand-over offered to this viewer: "Confirm I have it", "Record that <recipient> has it", or none. */
export function handoffAction(s: Shipment, v: Viewer): string | null {
  if (s.direction !== "to_recipient" || s.handoff_completed_at) return null;
  if (!["delivered", "out_for_delivery", "in_transit"].includes(s.status)) return null;
  if (s.recipient_user_id) return s.recipient_user_id === v.userId ? "Confirm I have it" : null;
  return v.ownerSide ? `Record that ${s.recipient_name || "them"} has it` : null;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
/** A bare YYYY-MM-DD is that calendar day; anything else is an instant. */
function asDate(t: string): Date {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(t);
}
export function monthDay(t: string, now: Date): string {
  const d = asDate(t);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}${d.getFullYear() !== now.getFullYear() ? `, ${d.getFullYear()}` : ""}`;
}
export function weekdayDate(t: string | Date): string {
  const d = typeof t === "string" ? asDate(t) : t;
  return `${DAYS[d.getDay()]}, ${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

const city = (loc: string | null | undefined) => {
  const c = (loc ?? "").split(",")[0].trim();
  return c && c === c.toUpperCase() && /[A-Z]/.test(c) ? c.toLowerCase().replace(/\b\w/g, (x) => x.toUpperCase()) : c;
};
export const cityOf = city;

export function statusLine(s: Shipment, now: Date): string {
  const label = statusLabel(s.status);
  if (s.status === "delivered") {
    const at = s.delivered_at ?? s.last_event?.at;
    return at ? `${label} ${monthDay(at, now)}` : label;
  }
  if (["in_transit", "out_for_delivery", "exception"].includes(s.status)) {
    const c = city(s.last_event?.location);
    return c ? `${label} · ${c}` : label;
  }
  return label;
}

export function driveCountText(labels: (string | null)[], driveCount: number): string {
  const named = labels.filter((l): l is string => !!l);
  const n = Math.max(named.length, driveCount);
  if (named.length === 0) return n === 1 ? "1 drive" : `${n} drives`;
  return n > 1 ? `${named[0]} and ${n - 1} more` : named[0];
}

export const expectedDate = (s: Shipment) => (s.status !== "delivered" && s.est_delivery_date ? weekdayDate(s.est_delivery_date) : null);

export function timeAgo(t: string, now: Date): string {
  const m = Math.floor((now.getTime() - new Date(t).getTime()) / 60_000);
  if (m < 1) return "just now";
  if (m < 60) return `${m}m ago`;
  if (m < 60 * 24) return `${Math.floor(m / 60)}h ago`;
  return `${Math.floor(m / 1440)}d ago`;
}

/** The route line's caption: "Bought … No carrier scan yet" up to 0.1, else "<city> · <time ago>". */
export function routeCaption(s: Shipment, now: Date): string | null {
  if (routePosition(s.status) <= 0.1) {
    const t = s.label_created_at;
    return t ? `Bought ${timeAgo(t, now)}. No carrier scan yet, so it has not moved.` : "Bought. No carrier scan yet, so it has not moved.";
  }
  const c = city(s.last_event?.location);
  const at = s.last_event?.at;
  return c && at ? `${c} · ${timeAgo(at, now)}` : c || null;
}

export function routeTone(s: Shipment): "green" | "amber" | "blue" {
  return s.status === "delivered" ? "green" : s.status === "exception" ? "amber" : "blue";
}

/** The events list: by time, consecutive repeats collapsed, newest first. */
export function eventRows(events: ShipmentEvent[]): { key: string; text: string; location: string | null; date: string }[] {
  const sorted = [...events].sort((a, b) => a.occurred_at.localeCompare(b.occurred_at));
  const kept: ShipmentEvent[] = [];
  for (const e of sorted) {
    const p = kept[kept.length - 1];
    if (p && p.status === e.status && p.message === e.message && p.location === e.location) continue;
    kept.push(e);
  }
  return kept.reverse().map((e) => ({
    key: e.id,
    text: e.message || (e.status ?? "").replace(/_/g, " "),
    location: e.location,
    date: weekdayDate(e.occurred_at),
  }));
}

export const HANDOFF_MESSAGES: [string, string][] = [
  ["handed_off_elsewhere", "This drive was handed to someone else in the meantime, so this delivery cannot be recorded."],
  ["owner_changed", "This drive changed owner while it was in transit."],
  ["drive_removed", "This drive was deleted while it was in transit."],
  ["shipment_not_shipped", "That shipment has not been sent yet."],
  ["not_authorized", "Only the person it was sent to, or the owner, can confirm this."],
  ["not_an_outbound_shipment", "That shipment was not sent out."],
];
/** The hand-over text for an error message or code (a code anywhere in it); unknown ones unchanged. */
export function handoffMessage(text: string): string {
  for (const [code, msg] of HANDOFF_MESSAGES) if (text.includes(code)) return msg;
  return text;
}

export const labelFileName = (s: Pick<Shipment, "id" | "tracking_number">, kind: "pdf" | "qr") => {
  const t = (s.tracking_number ?? "").replace(/[^A-Za-z0-9_-]/g, "") || s.id.slice(0, 8);
  return kind === "pdf" ? `shipping-label-${t}.pdf` : `shipping-qr-${t}.png`;
};

// ------------------------------------------------------------------ label purchase

export interface Rate {
  rate_id: string;
  carrier: string;
  service?: string;
  service_label: string;
  price_cents: number;
  delivery_days?: number | null;
  delivery_date?: string | null;
  tier?: "overnight" | "expedited" | "ground" | null;
  commitment?: "early" | "morning" | "end_of_day" | null;
  signature_fee_cents?: number | null;
  qr_capable?: boolean;
  container_label?: string | null;
  container_pickup?: string | null;
}

export const money = (cents: number) => `$${(cents / 100).toFixed(2)}`;
export const tierOf = (r: Rate) => r.tier ?? ((r.delivery_days ?? 99) <= 1 ? "overnight" : "ground");

/**
 * The short list: the chosen rate, the cheapest, the cheapest expedited, the cheapest overnight,
 * the cheapest early overnight when its commitment differs from the overnight kept, then the
 * rest by price, at most 5, shown by price.
 */
export function shortRates(rates: Rate[], chosenId: string | null): Rate[] {
  const byPrice = [...rates].sort((a, b) => a.price_cents - b.price_cents);
  const keep: Rate[] = [];
  const add = (r: Rate | undefined) => {
    if (r && !keep.includes(r) && keep.length < 5) keep.push(r);
  };
  add(byPrice.find((r) => r.rate_id === chosenId));
  add(byPrice[0]);
  add(byPrice.find((r) => tierOf(r) === "expedited"));
  const overnight = byPrice.find((r) => tierOf(r) === "overnight");
  add(overnight);
  const early = byPrice.find((r) => tierOf(r) === "overnight" && r.commitment === "early");
  if (early && early.commitment !== overnight?.commitment) add(early);
  for (const r of byPrice) add(r);
  return keep.sort((a, b) => a.price_cents - b.price_cents);
}

export const TIER_TITLES: [string, string][] = [
  ["overnight", "Next day"],
  ["expedited", "2 to 3 days"],
  ["ground", "Ground"],
];

export const COMMITMENT: Record<string, string> = { early: "Earliest, first thing", morning: "By midday", end_of_day: "By end of day" };

/** Insurance for a declared value: 1 % (of at most $5,000), rounded up to a cent, at least $1.00. */
export function insuranceFeeCents(declaredCents: number): number {
  if (!(declaredCents > 0)) return 0;
  return Math.max(100, Math.ceil(Math.min(declaredCents, 500_000) / 100));
}
export const signatureAvailable = (r: Rate | null) => !!r && typeof r.signature_fee_cents === "number";
export function totalCents(r: Rate, signature: boolean, declaredCents: number): number {
  return r.price_cents + (signature && signatureAvailable(r) ? r.signature_fee_cents! : 0) + insuranceFeeCents(declaredCents);
}

/** The day reached by counting `n` weekdays forward from `today`. */
export function addWeekdays(today: Date, n: number): Date {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  let left = n;
  while (left > 0) {
    d.setDate(d.getDate() + 1);
    if (d.getDay() !== 0 && d.getDay() !== 6) left--;
  }
  return d;
}
export function deliveryText(r: Rate, today: Date): string | null {
  const days = r.delivery_days ?? 0;
  const date = r.delivery_date ? weekdayDate(r.delivery_date) : days > 0 ? weekdayDate(addWeekdays(today, days + 1)) : null;
  const dd = days > 0 ? `${days} day${days === 1 ? "" : "s"}` : null;
  if (dd && date) return `${dd} · ${date}`;
  if (dd) return dd;
  return date ? `Est. ${date}` : null;
}

export const addressComplete = (a: Address | null | undefined) =>
  !!a && [a.name, a.street1, a.city, a.state, a.zip].every((v) => (v ?? "").trim() !== "");
export const sameAddress = (a: Address | null | undefined, b: Address | null | undefined) => {
  const k = (x: Address | null | undefined) =>
    [x?.street1, x?.street2, x?.city, x?.state, x?.zip, x?.country].map((v) => (v ?? "").trim().toUpperCase()).join("|");
  return k(a) === k(b);
};
