// The `shipping` module: the shipping switch, shipment reads, the hand-over, the shipping
// server functions (raised as a ShippingError), label files, and `deliveryConfirm` (the
// owner's return receipt and the confirmation of a delivery from a notice).
import { hosted, invokeFunction, HostedError, rpc, toHostedError, currentSession } from "../hosted";
import { returnDrive } from "../custody/loans";
import type { PersonSnapshot } from "../custody/chain";
import { handoffMessage, labelFileName, UNLISTED, type Shipment, type ShipmentEvent } from "./logic";

export * from "./logic";

export class ShippingError extends Error {
  readonly code: string | null;
  readonly status: number | null;
  readonly payload: unknown;
  constructor(message: string | null | undefined, o: { code?: string | null; status?: number | null; payload?: unknown } = {}) {
    super(message || "Shipping request failed");
    this.name = "ShippingError";
    this.code = o.code ?? null;
    this.status = o.status ?? null;
    this.payload = o.payload;
  }
}

/** Calls a shipping server function; a transport error or an answer with `ok` not true and an `error` text raises. */
export async function callShipping<T = Record<string, unknown>>(name: string, body: Record<string, unknown>): Promise<T> {
  let data: unknown;
  try {
    data = await invokeFunction(name, body);
  } catch (e) {
    if (e instanceof HostedError) {
      const p = (e.body ?? {}) as { error?: unknown; error_code?: unknown };
      throw new ShippingError(typeof p.error === "string" ? p.error : e.message, {
        code: typeof p.error_code === "string" ? p.error_code : e.code,
        status: e.status,
        payload: e.body,
      });
    }
    throw new ShippingError(e instanceof Error ? e.message : null);
  }
  const d = (data ?? {}) as { ok?: unknown; error?: unknown; error_code?: unknown };
  if (d.ok !== true && typeof d.error === "string" && d.error !== "")
    throw new ShippingError(d.error, { code: typeof d.error_code === "string" ? d.error_code : null, status: 202, payload: data });
  return data as T;
}

/** The shipping switch for the signed-in user: true or "true"; "admin" only for an admin role in app metadata. */
export async function fetchDriveShippingEnabled(): Promise<boolean> {
  try {
    const { data, error } = await hosted().from("app_settings").select("value").eq("key", "drive_shipping_enabled").maybeSingle();
    if (error || !data) return false;
    const v = (data as { value: unknown }).value;
    if (v === true || v === "true") return true;
    if (v !== "admin") return false;
    const s = await currentSession();
    return (s?.user.app_metadata as { role?: unknown } | undefined)?.role === "admin";
  } catch {
    return false;
  }
}

export async function fetchDriveShipments(driveId: string): Promise<Shipment[]> {
  const { data, error } = await hosted()
    .from("drive_shipments")
    .select("*")
    .contains("drive_ids", [driveId])
    .not("status", "in", `(${UNLISTED.join(",")})`)
    .order("created_at", { ascending: false });
  if (error) throw toHostedError(error);
  return (data ?? []) as Shipment[];
}

export async function fetchShipment(id: string): Promise<Shipment | null> {
  const { data, error } = await hosted().from("drive_shipments").select("*").eq("id", id).maybeSingle();
  if (error) throw toHostedError(error);
  return (data ?? null) as Shipment | null;
}

export async function fetchShipmentEvents(id: string): Promise<ShipmentEvent[]> {
  const { data, error } = await hosted()
    .from("drive_shipment_events")
    .select("*")
    .eq("shipment_id", id)
    .order("occurred_at", { ascending: true });
  if (error) throw toHostedError(error);
  return (data ?? []) as ShipmentEvent[];
}

export interface IncomingShipment {
  shipment: Shipment;
  drive_labels: (string | null)[];
}
export const fetchIncomingShipments = () => rpc<IncomingShipment[]>("incoming_shipments").then((r) => r ?? []);

/** Records an outbound shipment's arrival; a refusal raises with the table's message and the code "handoff_refused". */
export async function completeShipmentHandoff(shipmentId: string): Promise<void> {
  let answer: unknown;
  try {
    answer = await rpc("complete_shipment_handoff", { p_shipment_id: shipmentId });
  } catch (e) {
    const h = toHostedError(e);
    throw new ShippingError(handoffMessage(`${h.message} ${h.code ?? ""}`.trim()), { code: "handoff_refused", payload: e });
  }
  const a = (answer ?? {}) as { ok?: unknown; error_code?: unknown };
  if (a.ok === false) throw new ShippingError(handoffMessage(String(a.error_code ?? "")), { code: "handoff_refused", payload: answer });
}

export const voidShipment = (shipmentId: string) => callShipping("shipping-void", { shipmentId });

/** The label file's bytes (PDF or QR image) and its file name; "gone" when the service no longer stores it. */
export async function fetchLabelFile(
  s: Pick<Shipment, "id" | "tracking_number">,
  kind: "pdf" | "qr",
): Promise<{ bytes: Uint8Array; name: string }> {
  const { url } = await callShipping<{ url: string }>("shipping-label-url", { shipmentId: s.id, kind });
  const name = labelFileName(s, kind);
  const u = new URL(url);
  u.searchParams.set("download", name);
  let res: Response;
  try {
    res = await fetch(u.toString());
  } catch {
    throw new ShippingError("Could not fetch the label file.", { code: "storage_unavailable" });
  }
  if (!res.ok) throw new ShippingError("Could not fetch the label file.", { code: "storage_unavailable", status: res.status });
  return { bytes: new Uint8Array(await res.arrayBuffer()), name };
}

// ------------------------------------------------------------------ deliveryConfirm

const RECEIPT = "Receipt confirmed after carrier delivery";

export interface ReturnResult {
  ok: boolean;
  returned: number;
  already: number;
  failed: number;
  message: string | null;
}

/** Returns every drive of a delivered return shipment: each drive's loan named by the shipment ends. */
export async function returnReceipt(
  shipmentId: string,
  o: { actorTeamId: string | null; actorSnapshot: PersonSnapshot; returnLocationId?: string | null },
): Promise<ReturnResult | null> {
  const { data: s, error } = await hosted()
    .from("drive_shipments")
    .select("drive_ids,share_ids,share_id,direction")
    .eq("id", shipmentId)
    .maybeSingle();
  const sh = s as Pick<Shipment, "drive_ids" | "share_ids" | "share_id" | "direction"> | null;
  if (error || !sh || !sh.drive_ids?.length || sh.direction !== "to_owner") return null;
  const named = [...(sh.share_ids ?? []), ...(sh.share_id ? [sh.share_id] : [])];
  let loans: { id: string; drive_id: string }[] | null = [];
  if (named.length) {
    const r = await hosted().from("drive_shares").select("id,drive_id").in("id", named);
    loans = r.error ? null : ((r.data ?? []) as { id: string; drive_id: string }[]);
  }
  let returned = 0,
    already = 0,
    failed = 0;
  for (const d of sh.drive_ids) {
    if (loans === null) {
      failed++;
      continue;
    }
    const loan = loans.find((l) => l.drive_id === d);
    if (!loan) {
      if (named.length) already++;
      else failed++;
      continue;
    }
    try {
      await returnDrive({
        driveId: d,
        shareId: loan.id,
        actorTeamId: o.actorTeamId,
        returnLocationId: o.returnLocationId ?? null,
        actorSnapshot: o.actorSnapshot,
        description: RECEIPT,
        notify: true,
      });
      returned++;
    } catch {
      failed++;
    }
  }
  const ok = failed === 0 && returned + already > 0;
  const message = ok
    ? null
    : returned + already === 0
      ? "That didn't go through. Try again, or confirm it from the website."
      : `${returned} recorded; ${failed} could not be.`;
  return { ok, returned, already, failed, message };
}

export interface NoticeConfirm {
  resolved: boolean;
  custodyChanged: boolean;
  message: string | null;
}

/** "Confirm receipt" of a delivered-drive notice: the outbound hand-over, else the owner's return receipt. */
export async function confirmDeliveryFromNotice(o: {
  driveId: string | null;
  userId: string;
  teamId: string | null;
  actorSnapshot: PersonSnapshot;
}): Promise<NoticeConfirm> {
  let q = hosted()
    .from("drive_shipments")
    .select("*")
    .eq("direction", "to_recipient")
    .is("handoff_completed_at", null)
    .is("handoff_error", null)
    .in("status", ["delivered", "out_for_delivery", "in_transit"]);
  q = o.driveId ? q.contains("drive_ids", [o.driveId]) : q.eq("recipient_user_id", o.userId);
  const { data } = await q.order("created_at", { ascending: false }).limit(1);
  const out = ((data ?? [])[0] ?? null) as Shipment | null;
  if (out) {
    try {
      await completeShipmentHandoff(out.id);
      return { resolved: true, custodyChanged: true, message: null };
    } catch (e) {
      const msg = e instanceof Error ? e.message : String(e);
      const refused = e instanceof ShippingError && (e.payload as { ok?: unknown } | null)?.ok === false;
      if (refused) return { resolved: true, custodyChanged: false, message: msg };
      return { resolved: false, custodyChanged: false, message: msg };
    }
  }
  if (!o.driveId) return { resolved: true, custodyChanged: false, message: null };
  const loan = await hosted().from("drive_shares").select("id").eq("drive_id", o.driveId).limit(1);
  if (!loan.error && (loan.data ?? []).length === 0) return { resolved: true, custodyChanged: false, message: "Already back with you." };
  const back = await hosted()
    .from("drive_shipments")
    .select("id")
    .contains("drive_ids", [o.driveId])
    .eq("status", "delivered")
    .order("created_at", { ascending: false })
    .limit(1);
  const last = ((back.data ?? [])[0] ?? null) as { id: string } | null;
  if (last) {
    const r = await returnReceipt(last.id, { actorTeamId: o.teamId, actorSnapshot: o.actorSnapshot });
    if (!r || (r.returned + r.already === 0 && r.failed > 0))
      return {
        resolved: false,
        custodyChanged: false,
        message: "That didn't go through. Try again, or confirm from the drive's Shipping panel.",
      };
    return { resolved: true, custodyChanged: true, message: r.message };
  }
  try {
    await returnDrive({
      driveId: o.driveId,
      shareId: null,
      actorTeamId: o.teamId,
      actorSnapshot: o.actorSnapshot,
      description: RECEIPT,
      notify: true,
    });
    return { resolved: true, custodyChanged: true, message: null };
  } catch (e) {
    return { resolved: false, custodyChanged: false, message: (e instanceof Error && e.message) || "That didn't go through." };
  }
}
