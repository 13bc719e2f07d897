// The library overview's "Incoming" section: shipments on their way to the user in the active
// context, each opening its details; `#/?track=<shipment id>` opens one once the list is loaded.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { driveCountText, expectedDate, fetchIncomingShipments, statusLine, type IncomingShipment } from "../../shared/shipping";
import { contextTeamId } from "../../shared/custody/teams";
import type { DriveRecord } from "../../shared/drives/records";
import { currentRoute, navigate } from "../frame/router";
import { useRoute } from "../frame/useRoute";
import { CUSTODY_EVENTS, useMe, useReloadOn } from "../../shared/custody/common";
import { useActiveContext } from "../../shared/custody/activeContext";
import { ShipmentDetails } from "./index";

export function IncomingCard() {
  const me = useMe();
  const { context } = useActiveContext();
  const team = contextTeamId(context);
  useReloadOn(CUSTODY_EVENTS, [["incomingShipments"]]);
  const q = useQuery({
    queryKey: ["incomingShipments"],
    queryFn: fetchIncomingShipments,
    enabled: !!me,
    refetchOnWindowFocus: true,
    refetchInterval: 60_000,
    staleTime: 3000,
  });
  const [openId, setOpenId] = useState<string | null>(null);
  const rows = (q.data ?? []).filter((r) => (r.shipment.loan_terms?.recipient_team_id ?? null) === team);
  const open: IncomingShipment | null = rows.find((r) => r.shipment.id === openId) ?? null;
  const setOpen = (r: IncomingShipment | null) => setOpenId(r?.shipment.id ?? null);
  // `track` opens its shipment once the list is loaded; the route goes back to the overview
  // when the details close (at once for an id that is not listed).
  const track = useRoute().track;
  useEffect(() => {
    if (!track || !q.data) return;
    const hit = rows.find((r) => r.shipment.id === track);
    if (hit) setOpen(hit);
    else navigate([]);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- rows follow q.data; navigate is new each render
  }, [track, q.data]);
  const close = () => {
    setOpen(null);
    if (currentRoute().track) navigate([]);
  };
  if (!me || (rows.length === 0 && !q.error)) return null;
  const now = new Date();
  return (
    <section className="lib-card sh-incoming" data-testid="incoming-shipments">
      <h3>
        Incoming <span>{rows.length}</span>
      </h3>
      {q.error ? (
        <p className="error">{q.error instanceof Error ? q.error.message : String(q.error)}</p>
      ) : (
        rows.map((r) => {
          const s = r.shipment;
          const exp = expectedDate(s);
          return (
            <button key={s.id} type="button" className="sh-incoming-row" onClick={() => setOpen(r)}>
              <strong>{driveCountText(r.drive_labels, s.drive_ids.length)}</strong> <span>{statusLine(s, now)}</span>
              <small>
                From {s.from_address?.name || "the sender"}
                {s.service_label ? ` · ${s.service_label}` : ""}
              </small>
              {s.status === "delivered" ? <span>Confirm I have it</span> : exp ? <small>{exp} expected</small> : null}
            </button>
          );
        })
      )}
      {open && (
        <ShipmentDetails
          record={
            {
              id: open.shipment.drive_ids[0],
              team_id: null,
              label: driveCountText(open.drive_labels, open.shipment.drive_ids.length),
            } as DriveRecord
          }
          shipment={open.shipment}
          viewer={{ userId: me.userId, ownerSide: false }}
          onClose={close}
        />
      )}
    </section>
  );
}
