// The chain of custody of a drive: the event record, its paged read, current custody, the one
// append call of the pages, the order and categories of the panel, and which signature
// addresses the pages may show.
import { hosted, rpc, refusalOf, signedUrl, toHostedError } from "../hosted";
import { HostedError } from "../hosted/errors";

export interface PersonSnapshot {
  full_name?: string | null;
  email?: string | null;
  company?: string | null;
}

export interface CustodyEvent {
  id: string;
  drive_id: string;
  event_type: string;
  description: string | null;
  created_at: string;
  event_seq: number;
  actor_id: string | null;
  recipient_id: string | null;
  actor_snapshot: PersonSnapshot | null;
  recipient_snapshot: PersonSnapshot | null;
  drive_snapshot: { label?: string | null; drive_crag_id?: string | null } | null;
  metadata: Record<string, unknown> | null;
  signature_url: string | null;
}

export const EVENT_COLUMNS =
  "id,drive_id,event_type,description,created_at,event_seq,actor_id,recipient_id,actor_snapshot,recipient_snapshot,drive_snapshot,metadata,signature_url";
export const CHAIN_PAGE = 1000;

/** Runs a read once more when it fails, then passes the error on. */
async function twice<T>(read: () => Promise<T>): Promise<T> {
  try {
    return await read();
  } catch {
    return read();
  }
}

/**
 * Reads a drive's whole chain in pages of 1,000, each page the events after the last
 * `event_seq` read, until a page holds fewer than 1,000. An event appended during the read
 * comes in a later page, so none is repeated or skipped. Oldest first, or newest first.
 */
export async function fetchCustodyChain(
  driveId: string,
  order: "newest" | "oldest" = "newest",
  onPage?: (rowsSoFar: number) => void | Promise<void>,
): Promise<CustodyEvent[]> {
  const all: CustodyEvent[] = [];
  let after: number | null = null;
  for (;;) {
    const from: number | null = after;
    const page = await twice(async () => {
      let q = hosted().from("drive_custody_events").select(EVENT_COLUMNS).eq("drive_id", driveId);
      if (from !== null) q = q.gt("event_seq", from);
      const { data, error } = await q.order("event_seq", { ascending: true }).limit(CHAIN_PAGE);
      if (error) throw toHostedError(error);
      return (data ?? []) as unknown as CustodyEvent[];
    });
    all.push(...page);
    await onPage?.(all.length);
    if (page.length < CHAIN_PAGE) break;
    after = Number(page[page.length - 1].event_seq);
  }
  return order === "newest" ? all.reverse() : all;
}

export type CustodyType = "owner" | "owner_checkout" | "team_member" | "connection_loan" | "contact_loan";

export interface CustodySummary {
  custodyType: CustodyType;
  custodianName: string | null;
  possessorLabel: string | null;
  since: string | null;
  custodianUserId: string | null;
  custodianContactId: string | null;
}

interface CustodyRow {
  drive_id: string;
  custody_type: string;
  custodian_user_id: string | null;
  custodian_contact_id: string | null;
  custodian_name: string | null;
  custodian_email: string | null;
  contact_name: string | null;
  contact_email: string | null;
  assigned_at: string | null;
}

const nonEmpty = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

export function custodySummary(row: CustodyRow | null | undefined): CustodySummary {
  const type = (row?.custody_type ?? "owner") as CustodyType;
  const name = !row
    ? null
    : type === "contact_loan"
      ? (nonEmpty(row.contact_name) ?? nonEmpty(row.contact_email))
      : (nonEmpty(row.custodian_name) ?? nonEmpty(row.custodian_email));
  const possessing = type === "connection_loan" || type === "contact_loan" || type === "team_member";
  return {
    custodyType: type,
    custodianName: name,
    possessorLabel: possessing ? name : null,
    since: row?.assigned_at ?? null,
    custodianUserId: row?.custodian_user_id ?? null,
    custodianContactId: row?.custodian_contact_id ?? null,
  };
}

/** Current custody of several drives in one read; drives without a row are at rest. */
export async function fetchDriveCustody(driveIds: readonly string[]): Promise<Map<string, CustodySummary>> {
  const out = new Map<string, CustodySummary>();
  if (driveIds.length === 0) return out;
  const rows = await twice(async () => {
    const { data, error } = await hosted()
      .from("v_current_custody")
      .select(
        "drive_id,custody_type,custodian_user_id,custodian_contact_id,custodian_name,custodian_email,contact_name,contact_email,assigned_at",
      )
      .in("drive_id", [...driveIds]);
    if (error) throw toHostedError(error);
    return (data ?? []) as CustodyRow[];
  });
  for (const r of rows) out.set(r.drive_id, custodySummary(r));
  return out;
}

/** Query-cache keys of the chain, current custody and resolved signatures. */
export const custodyChainKey = (driveId: string) => ["custodyChain", driveId] as const;
export const driveCustodyKey = (driveIds: readonly string[]) => ["driveCustody", [...driveIds].sort().join(",")] as const;
export const signatureUrlKey = (value: string) => ["signatureUrl", value] as const;

export interface AnnotationInput {
  driveId: string;
  eventType: string;
  description?: string;
  metadata?: Record<string, unknown>;
  actorTeamId?: string | null;
  actorSnapshot?: PersonSnapshot | null;
  recipientId?: string | null;
  recipientTeamId?: string | null;
  custodianId?: string | null;
  notifyRecipient?: string | null;
  notifyType?: string | null;
  notifyTeamId?: string | null;
}

/** Appends one event to a drive's chain; raises the service's error or refusal. */
export async function logCustodyAnnotation(i: AnnotationInput): Promise<void> {
  const params: Record<string, unknown> = {
    p_drive_id: i.driveId,
    p_event_type: i.eventType,
    p_description: i.description ?? "",
    p_metadata: i.metadata ?? {},
    p_actor_team_id: i.actorTeamId ?? null,
    p_actor_snapshot: i.actorSnapshot ?? null,
  };
  if (i.recipientId !== undefined) params.p_recipient_id = i.recipientId;
  if (i.recipientTeamId !== undefined) params.p_recipient_team_id = i.recipientTeamId;
  if (i.custodianId !== undefined) params.p_custodian_id = i.custodianId;
  if (i.notifyRecipient !== undefined) params.p_notify_recipient = i.notifyRecipient;
  if (i.notifyType !== undefined) params.p_notify_type = i.notifyType;
  if (i.notifyTeamId !== undefined) params.p_notify_team_id = i.notifyTeamId;
  const refusal = refusalOf(await rpc("log_custody_annotation", params));
  if (refusal) throw new HostedError(refusal);
}

/** The acting user as custody writes record them, read from the profile just before a write. */
export async function actorSnapshot(userId: string, accountEmail: string | null): Promise<Required<PersonSnapshot>> {
  const { data } = await hosted().from("profiles").select("full_name,email,company").eq("id", userId).maybeSingle();
  const p = (data ?? {}) as PersonSnapshot;
  return { full_name: nonEmpty(p.full_name), email: nonEmpty(p.email) ?? accountEmail, company: nonEmpty(p.company) };
}

// ---------------------------------------------------------------- order and categories

/** The effective time: a parsable `offload_date` of the metadata, else `created_at`. */
export function effectiveTime(e: CustodyEvent): { at: string; fromOffload: boolean } {
  const off = e.metadata?.offload_date;
  if (typeof off === "string" && !Number.isNaN(Date.parse(off))) return { at: off, fromOffload: true };
  return { at: e.created_at, fromOffload: false };
}

const digit = (s: string, i: number) => {
  const c = s.charCodeAt(i) - 48;
  return c >= 0 && c <= 9 ? c : -1e9; // any field with a non-digit comes out negative
};
const two = (s: string, i: number) => digit(s, i) * 10 + digit(s, i + 1);

/**
 * `Date.parse` of a time, answered without the general parser for the service's own form
 * ("2026-03-01T10:00:00.123456+00:00", or with "Z", any number of fraction digits or none):
 * the same milliseconds, the fraction past three digits cut off. Any other text, and fields the
 * general parser treats specially (years before 100, hour 24), go to `Date.parse`.
 */
export function parseTime(s: string): number {
  const n = s.length;
  if (
    n < 20 ||
    s.charCodeAt(4) !== 45 ||
    s.charCodeAt(7) !== 45 ||
    s.charCodeAt(10) !== 84 ||
    s.charCodeAt(13) !== 58 ||
    s.charCodeAt(16) !== 58
  ) {
    return Date.parse(s);
  }
  const y = two(s, 0) * 100 + two(s, 2),
    mo = two(s, 5),
    d = two(s, 8),
    h = two(s, 11),
    mi = two(s, 14),
    sec = two(s, 17);
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return Date.parse(s);
  let i = 19,
    ms = 0;
  if (s.charCodeAt(i) === 46) {
    let k = 0;
    for (i++; i < n; i++, k++) {
      const c = digit(s, i);
      if (c < 0) break;
      if (k < 3) ms = ms * 10 + c;
    }
    if (k === 0) return Date.parse(s);
    for (; k < 3; k++) ms *= 10;
  }
  let offset = 0;
  const c = s.charCodeAt(i);
  if (c === 90 && i === n - 1) offset = 0;
  else if ((c === 43 || c === 45) && i === n - 6 && s.charCodeAt(i + 3) === 58) {
    const oh = two(s, i + 1),
      om = two(s, i + 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return Date.parse(s);
    offset = (c === 43 ? 1 : -1) * (oh * 60 + om) * 60_000;
  } else return Date.parse(s);
  return Date.UTC(y, mo - 1, d, h, mi, sec, ms) - offset;
}

/** `Date.parse` of the effective time (NaN when even `created_at` does not parse). */
export function effectiveMs(e: CustodyEvent): number {
  const off = e.metadata?.offload_date;
  if (typeof off === "string") {
    const t = parseTime(off);
    if (!Number.isNaN(t)) return t;
  }
  return parseTime(e.created_at);
}

/** Newest first by effective time; equal or unparsable times by `event_seq`, highest first. */
export function sortChain(events: readonly CustodyEvent[]): CustodyEvent[] {
  // The keys are read once into typed arrays and positions are sorted (stable, as the events
  // themselves would be): a chain of 10,000 events sorts in a few milliseconds.
  const n = events.length;
  const t = new Float64Array(n);
  const seq = new Float64Array(n);
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) {
    t[i] = effectiveMs(events[i]);
    seq[i] = Number(events[i].event_seq);
    order[i] = i;
  }
  order.sort((a, b) => {
    const ta = t[a],
      tb = t[b];
    if (ta === ta && tb === tb && ta !== tb) return tb - ta; // neither is NaN
    return seq[b] - seq[a];
  });
  const out = new Array<CustodyEvent>(n);
  for (let i = 0; i < n; i++) out[i] = events[order[i]];
  return out;
}

export type Category = "backups" | "location" | "loans" | "returns" | "other";

const CATEGORY: Record<string, Category> = {};
for (const t of ["backup_copied", "backup_rearranged", "backup_checked", "backup_linked", "backup_unlinked"]) CATEGORY[t] = "backups";
CATEGORY.location_changed = "location";
for (const t of ["loaned", "connection_loaned", "owner_checked_out", "checked_out", "custody_reassigned", "received_from_owner"])
  CATEGORY[t] = "loans";
for (const t of [
  "connection_unloaned",
  "owner_checked_in",
  "checked_in",
  "connection_return_req",
  "return_requested",
  "returned",
  "drive_received",
  "drive_receipt_denied",
  "shipping_label_created",
  "drive_shipped",
  "drive_delivered",
  "shipping_exception",
  "returned_to_owner",
  "return_to_owner_undone",
])
  CATEGORY[t] = "returns";

export function categoryOf(e: Pick<CustodyEvent, "event_type" | "metadata">): Category {
  if (e.event_type === "possession_assigned") {
    const m = e.metadata ?? {};
    return nonEmpty(m.old_possessor_name) && !nonEmpty(m.new_possessor_name) ? "returns" : "loans";
  }
  return CATEGORY[e.event_type] ?? "other";
}

/** Types the panel never shows. */
export const HIDDEN_TYPES = new Set(["backup_linked", "backup_unlinked", "backup_checked"]);

// ---------------------------------------------------------------- signatures

const SIGNATURE_PATH = /^[0-9a-f-]{36}\/\d+\.png$/i;
const DATA_IMAGE = /^data:image\/(png|jpeg);base64,[A-Za-z0-9+/=\s]+$/i;

/**
 * The stored path of a signature in the "drive-signatures" bucket: the value itself, or what
 * follows "/drive-signatures/" in an address (query ignored); null for anything else.
 */
export function signaturePath(value: string): string | null {
  const v = value.trim();
  if (SIGNATURE_PATH.test(v)) return v;
  const at = v.indexOf("/drive-signatures/");
  if (at < 0) return null;
  const rest = v.slice(at + "/drive-signatures/".length).split(/[?#]/)[0];
  return SIGNATURE_PATH.test(rest) ? rest : null;
}

/**
 * An address the page may show for a stored signature: a PNG or JPEG data image as it is, a
 * signed address (one hour) of an object of the "drive-signatures" bucket, else null: an event
 * can never make the page load another address.
 */
export async function resolveSignatureUrl(value: string | null | undefined): Promise<string | null> {
  if (!value || value.trim() === "") return null;
  const v = value.trim();
  if (DATA_IMAGE.test(v)) return v;
  const path = signaturePath(v);
  if (!path) return null;
  try {
    return await signedUrl("drive-signatures", path, 3600);
  } catch {
    return null;
  }
}
