// The popover's shipping parts: the "Incoming" list of shipments on their way to the user (all
// contexts, not yet delivered), and the answers of the shipment notices.
import { useEffect, useState } from "react";
import "../../shared/shipping/notices";
import { driveCountText, expectedDate, fetchIncomingShipments, statusLine, type IncomingShipment } from "../../shared/shipping";
import { invoke, listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { registerBodySection } from "../frame/slots";

function IncomingSection() {
  const [rows, setRows] = useState<IncomingShipment[]>([]);
  useEffect(() => {
    let last = 0;
    const load = () => {
      if (Date.now() - last < 3000) return;
      last = Date.now();
      fetchIncomingShipments().then(setRows, () => {});
    };
    load();
    const off = listen(AgentEvent.custodyChanged, () => {
      last = 0;
      load();
    });
    const every = setInterval(() => {
      if (document.visibilityState === "visible") {
        last = 0;
        load();
      }
    }, 60_000);
    window.addEventListener("focus", load);
    return () => {
      off.then(
        (f) => f(),
        () => {},
      );
      clearInterval(every);
      window.removeEventListener("focus", load);
    };
  }, []);
  const list = rows.filter((r) => r.shipment.status !== "delivered");
  if (list.length === 0) return null;
  const now = new Date();
  return (
    <section className="pop-section" data-testid="incoming-shipments">
      <h3>Incoming</h3>
      {list.map(({ shipment: s, drive_labels }) => {
        const exp = expectedDate(s);
        return (
          <button
            key={s.id}
            type="button"
            className={s.status === "exception" ? "pop-row warn" : "pop-row"}
            title="Open tracking in Fennel Crag"
            onClick={() => void invoke("open_library", { route: `/overview?track=${s.id}` }).catch(() => {})}
          >
            {driveCountText(drive_labels, s.drive_ids.length)} · {statusLine(s, now)}
            {exp ? ` · ${exp}` : ""}
          </button>
        );
      })}
    </section>
  );
}

export function registerShippingSection(): void {
  registerBodySection("shipments", IncomingSection);
}
