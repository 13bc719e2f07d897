// Shipping in the library: the drive page's shipment line and its details (route, events,
// label files, void, receipt and hand-over), the More menu's "Ship it to someone" / "Ship it
// back", and the route flag `ship=1` that opens the flow once the user's role is known.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { actorSnapshot } from "../../shared/custody/chain";
import { readKey, writeKey } from "../../shared/frame/storage";
import {
  canDismiss,
  cityOf,
  completeShipmentHandoff,
  dismissKey,
  eventRows,
  expectedDate,
  fetchDriveShipments,
  fetchLabelFile,
  fetchShipmentEvents,
  FINAL,
  handoffAction,
  money,
  returnReceipt,
  routeCaption,
  routePosition,
  routeTone,
  shipmentForDrive,
  statusLine,
  statusTone,
  voidShipment,
  monthDay,
  ShippingError,
  fetchShipment,
  type Shipment,
} from "../../shared/shipping";
import { errorText } from "../../shared/shell";
import type { DrivePageProps } from "../drive/slots";
import { registerDriveHeaderButton } from "../drive/slots";
import { navigate } from "../frame/router";
import { CUSTODY_EVENTS, custodyChanged, useConfirm, useMe, useReloadOn } from "../../shared/custody/common";
import { registerDriveMoreItem } from "../custody/moreItems";
import { driveName, isAtRest, useDriveCustody } from "../../shared/custody/driveCustody";
import { saveBytesWithDialog } from "../../shared/labels/save";
import { ShippingDialog, type ShipRequest } from "../../shared/shipping/ShippingDialog";
import { useShippingEnabled } from "./enabled";
import { IncomingCard } from "./incoming";
import { registerOverviewCard } from "../drives/slots";
import type { DriveRecord } from "../../shared/drives/records";
import type { CustodySummary } from "../../shared/custody/chain";
import "../../shared/shipping/shipping.css";
import { Dialog } from "../../shared/ui";

export { ShippingDialog, type ShipRequest } from "../../shared/shipping/ShippingDialog";

export { useShippingEnabled } from "./enabled";

export const shipmentsKey = (driveId: string) => ["driveShipments", driveId] as const;

export type ShipRole = "owner" | "holder" | null;
/** Owner's side when the user may manage the drive; a holder of a borrowed drive, or the owning team's member who holds it. */
export function shipRole(r: DriveRecord, c: CustodySummary | null, userId: string | null, enabled: boolean): ShipRole {
  if (!enabled) return null;
  if (r.borrowed) return !c?.custodianUserId || c.custodianUserId === userId ? "holder" : null;
  if (c?.custodyType === "team_member" && c.custodianUserId === userId) return "holder";
  return "owner";
}

function useDriveShipment(record: DriveRecord) {
  const me = useMe();
  const { custody, loan } = useDriveCustody(record.id);
  useReloadOn(CUSTODY_EVENTS, [shipmentsKey(record.id)]);
  const list = useQuery({ queryKey: shipmentsKey(record.id), queryFn: () => fetchDriveShipments(record.id), refetchOnWindowFocus: true });
  const [dismissTick, setDismissTick] = useState(0);
  const shipment = list.data
    ? shipmentForDrive(list.data, {
        newestLoanId: loan?.id ?? null,
        teamMemberHolderId: custody?.custodyType === "team_member" ? custody.custodianUserId : null,
        dismissed: (id) => readKey(dismissKey(id)) === "1",
      })
    : null;
  void dismissTick;
  const ownerSide = !record.borrowed && !(custody?.custodyType === "team_member" && custody.custodianUserId === me?.userId);
  return {
    me,
    custody,
    loan,
    list,
    shipment,
    ownerSide,
    dismiss: (id: string) => {
      writeKey(dismissKey(id), "1");
      setDismissTick((t) => t + 1);
    },
  };
}

export function ShipmentLine({ record }: DrivePageProps) {
  const { me, list, shipment, ownerSide, dismiss } = useDriveShipment(record);
  // The details stay open on the shipment they show, also once it is no longer the page's line (voided).
  const [open, setOpen] = useState<Shipment | null>(null);
  const [dismissedError, setDismissedError] = useState(false);
  if (list.error && !dismissedError)
    return (
      <span className="sh-alert" role="alert">
        {errorText(list.error)}{" "}
        <button type="button" aria-label="Dismiss" onClick={() => setDismissedError(true)}>
          ✕
        </button>
      </span>
    );
  if (!me || (!shipment && !open)) return null;
  const viewer = { userId: me.userId, ownerSide };
  return (
    <span className="sh-line" data-testid="shipment-line" data-status={shipment?.status ?? ""}>
      {shipment && (
        <button type="button" className={`sh-status sh-tone-${statusTone(shipment.status)}`} onClick={() => setOpen(shipment)}>
          {statusLine(shipment, new Date())}
        </button>
      )}
      {shipment && canDismiss(shipment, viewer) && (
        <button type="button" className="sh-clear" title="Hide this line" onClick={() => dismiss(shipment.id)}>
          clear
        </button>
      )}
      {open && (
        <ShipmentDetails
          record={record}
          shipment={(shipment?.id === open.id ? shipment : null) ?? open}
          viewer={viewer}
          onClose={() => setOpen(null)}
        />
      )}
    </span>
  );
}

function RouteLine({ s, events }: { s: Shipment; events: { location: string | null }[] }) {
  const now = new Date();
  const pos = routePosition(s.status);
  const start = s.shipped_at ?? s.label_created_at;
  const end = s.delivered_at ? monthDay(s.delivered_at, now) : s.est_delivery_date ? `Est. ${monthDay(s.est_delivery_date, now)}` : null;
  const dots = events.filter((e) => e.location).slice(0, 3);
  return (
    <div className={`sh-route sh-route-${routeTone(s)}`} data-testid="route-line" data-position={pos}>
      <h4>Where it is</h4>
      <div className="sh-route-track">
        {dots.map((_, i) => (
          <span key={i} className="sh-route-dot" style={{ left: `${((i + 1) / (dots.length + 1)) * pos * 100}%` }} />
        ))}
        <span className="sh-route-now" style={{ left: `${pos * 100}%` }} />
      </div>
      <div className="sh-route-ends">
        <span>
          {start ? monthDay(start, now) : ""} {cityOf(s.from_address?.city) || "Origin"}
        </span>
        <span>
          {end ?? ""} {cityOf(s.to_address?.city) || "Destination"}
        </span>
      </div>
      <p className="sh-route-caption">{routeCaption(s, now)}</p>
    </div>
  );
}

export function ShipmentDetails({
  record,
  shipment: given,
  viewer,
  onClose,
}: {
  record: DriveRecord;
  shipment: Shipment;
  viewer: { userId: string; ownerSide: boolean };
  onClose: () => void;
}) {
  const client = useQueryClient();
  // Read again every 2 s while the service is still moving it on its own (a void being refunded).
  const fresh = useQuery({
    queryKey: ["shipment", given.id],
    queryFn: () => fetchShipment(given.id),
    refetchInterval: (q) => (q.state.data?.status === "voided" ? 2000 : false),
  });
  const s = fresh.data ?? given;
  const me = useMe();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [gone, setGone] = useState(false);
  const [dialog, confirm] = useConfirm();
  const events = useQuery({ queryKey: ["shipmentEvents", s.id, s.status], queryFn: () => fetchShipmentEvents(s.id) });
  const rows = eventRows(events.data ?? []);
  const recipient = s.recipient_name || s.to_address?.name || "them";
  const sender = s.from_address?.name || "the holder";
  const service = s.service_label || s.carrier || "Shipment";
  const outbound = s.direction === "to_recipient";
  const reload = async () => {
    await client.invalidateQueries({ queryKey: shipmentsKey(record.id) });
    void client.invalidateQueries({ queryKey: ["shipment", s.id] });
    await custodyChanged(client);
  };
  const run = async (f: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setNote(null);
    try {
      await f();
    } catch (e) {
      setNote(e instanceof ShippingError || e instanceof Error ? e.message || fallback : fallback);
    } finally {
      setBusy(false);
    }
  };
  const file = (kind: "pdf" | "qr") =>
    run(async () => {
      try {
        const f = await fetchLabelFile(s, kind);
        await saveBytesWithDialog(
          f.bytes,
          f.name,
          kind === "pdf" ? { name: "PDF", extensions: ["pdf"] } : { name: "PNG image", extensions: ["png"] },
        );
      } catch (e) {
        if (e instanceof ShippingError && e.code === "gone") {
          setGone(true);
          throw new Error("Label no longer stored.");
        }
        throw new Error("Could not open the file.");
      }
    }, "Could not open the file.");
  const handoff = handoffAction(s, viewer);
  const receipt = !outbound && viewer.ownerSide && ["in_transit", "out_for_delivery", "delivered"].includes(s.status);
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      title={driveName(record)}
      label="Shipment"
      width={520}
      noClose
      className="sh-details"
      data-testid="shipment-details"
      description={outbound ? `${service} · to ${recipient}` : `${service} · from ${sender}`}
    >
      <p className={`sh-status-text sh-tone-${statusTone(s.status)}`} data-testid="shipment-status">
        {statusLine(s, new Date())}
      </p>
      <RouteLine s={s} events={events.data ?? []} />
      <div className="sh-events">
        {events.isLoading ? (
          <p>Loading tracking</p>
        ) : rows.length === 0 ? (
          <p className="cu-muted">No carrier scans yet.</p>
        ) : (
          <ul>
            {rows.map((r) => (
              <li key={r.key}>
                {r.text}
                {r.location ? ` · ${r.location}` : ""} <small>{r.date}</small>
              </li>
            ))}
          </ul>
        )}
      </div>
      {s.tracking_number && (
        <p>
          Tracking{" "}
          {s.tracking_url ? (
            <a href={s.tracking_url} target="_blank" rel="noreferrer">
              {s.tracking_number}
            </a>
          ) : (
            s.tracking_number
          )}
        </p>
      )}
      {expectedDate(s) && <p>Expected {expectedDate(s)}</p>}
      {s.total_cents != null && (
        <p>
          {s.paid_by_side === (viewer.ownerSide ? "owner" : "holder") ? "Paid by you" : `Paid by ${s.paid_by_side ?? "the sender"}`} ·{" "}
          {money(s.total_cents)}
        </p>
      )}
      <p className="cu-muted">
        {outbound
          ? `It stays recorded as yours until ${s.recipient_name ? `${s.recipient_name} confirms they have it` : "they confirm they have it"}.`
          : `It stays recorded as with ${sender} until you confirm you have it.`}
      </p>
      {s.status === "exception" && s.failure_reason && <p className="sh-reason">{s.failure_reason}</p>}
      {note && (
        <p className="error" role="alert">
          {note}
        </p>
      )}
      <div className="cu-buttons">
        {s.label_path && !FINAL.has(s.status) && !gone && (
          <button type="button" disabled={busy} onClick={() => void file("pdf")}>
            Label
          </button>
        )}
        {s.label_qr_path && !FINAL.has(s.status) && !gone && (
          <button type="button" disabled={busy} onClick={() => void file("qr")}>
            QR
          </button>
        )}
        {s.status === "label_created" && viewer.ownerSide && (
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void (async () => {
                if (!(await confirm("Void label", "Void this label and refund it?", "Yes, void"))) return;
                await run(async () => {
                  try {
                    await voidShipment(s.id);
                  } catch {
                    throw new Error("Could not void the label.");
                  }
                  await fresh.refetch();
                  await reload();
                }, "Could not void the label.");
              })()
            }
          >
            Void label
          </button>
        )}
        {receipt && me && (
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void (async () => {
                if (!(await confirm("Confirm receipt", "Record that this drive is back with you?", "Confirm receipt"))) return;
                await run(async () => {
                  const list = await fetchDriveShipments(record.id);
                  const back = list.filter((x) => x.direction === "to_owner" && x.status === "delivered")[0];
                  if (!back) throw new Error("Nothing is marked delivered on this drive yet.");
                  const r = await returnReceipt(back.id, {
                    actorTeamId: record.team_id,
                    actorSnapshot: await actorSnapshot(me.userId, me.email),
                  });
                  if (!r || !r.ok) throw new Error(r?.message ?? "That didn't go through. Try again, or confirm it from the website.");
                  await reload();
                  onClose();
                }, "That didn't go through. Try again, or confirm it from the website.");
              })()
            }
          >
            Confirm receipt
          </button>
        )}
        {handoff && (
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                await completeShipmentHandoff(s.id);
                await reload();
                onClose();
              }, "That didn't go through.")
            }
          >
            {handoff}
          </button>
        )}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      {dialog}
    </Dialog>
  );
}

/** The More menu entry, and `ship=1` on the route. */
function useShipMoreItem({ record, route }: DrivePageProps) {
  const me = useMe();
  const client = useQueryClient();
  const enabled = useShippingEnabled();
  const { custody, ready } = useDriveCustody(record.id);
  const [req, setReq] = useState<ShipRequest | null>(null);
  const role = ready ? shipRole(record, custody, me?.userId ?? null, enabled) : null;
  const atRest = isAtRest(record, custody);
  const open = () =>
    setReq({ driveIds: [record.id], direction: role === "owner" && atRest ? "to_recipient" : "to_owner", teamId: record.team_id });
  useEffect(() => {
    if (!route.ship || !role) return;
    open();
    navigate(["drive", record.id, route.tab]);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the route's ship request opens the dialog once, when the role is known
  }, [route.ship, role]);
  const line = !role
    ? null
    : role === "owner" && atRest
      ? { label: "Ship it to someone", title: "Buy a prepaid shipping label and send this drive to a connection or contact", run: open }
      : {
          label: "Ship it back",
          title:
            role === "holder"
              ? "Buy a prepaid shipping label and send this drive back to its owner"
              : "Buy a prepaid shipping label. We email it to whoever has the drive",
          run: open,
        };
  const view = req ? (
    <ShippingDialog
      request={req}
      onClose={() => setReq(null)}
      onDone={() => {
        setReq(null);
        void client.invalidateQueries({ queryKey: shipmentsKey(record.id) });
        void custodyChanged(client);
        navigate(["drive", record.id, "custody"]);
      }}
    />
  ) : null;
  return { line, view };
}

export function registerShippingViews(): void {
  registerDriveHeaderButton("shipment", ShipmentLine);
  registerOverviewCard("shipments", IncomingCard);
  registerDriveMoreItem("ship", useShipMoreItem);
}
