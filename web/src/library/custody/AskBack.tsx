// The owner's ask for a lent drive back: "Ask for it back" / "Ask again" opens a note to the
// borrower (or, after a first ask while nothing ships, "Ship it back" buys the label directly).
// "Buy a prepaid label" holds the e-mail back until the label flow closes without a purchase.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { actorSnapshot } from "../../shared/custody/chain";
import { askBackButton, askBackTexts, returnRequest, type LoanRow } from "../../shared/custody/loans";
import type { DriveRecord } from "../../shared/drives/records";
import { fetchDriveShipments, isOpen } from "../../shared/shipping";
import { errorText } from "../../shared/shell";
import { Button, Dialog, Field, TextArea } from "../../shared/ui";
import { CUSTODY_EVENTS, custodyChanged, useReloadOn, type Me } from "../../shared/custody/common";
import { ShippingDialog } from "../../shared/shipping/ShippingDialog";
import { useShippingEnabled } from "../shipping/enabled";

const shipmentsKey = (driveId: string) => ["driveShipments", driveId] as const;

export function AskBackButton({ record, loan, borrower, me }: { record: DriveRecord; loan: LoanRow; borrower: string | null; me: Me }) {
  const client = useQueryClient();
  const shippingOn = useShippingEnabled();
  useReloadOn(CUSTODY_EVENTS, [shipmentsKey(record.id)]);
  const shipments = useQuery({ queryKey: shipmentsKey(record.id), queryFn: () => fetchDriveShipments(record.id), enabled: shippingOn });
  const shipmentActive = (shipments.data ?? []).some(isOpen);
  const button = askBackButton(loan, { shippingOn, shipmentActive });
  const [open, setOpen] = useState<"ask" | "ship" | null>(null);
  return (
    <>
      <Button size="sm" title={button.title} onClick={() => setOpen(button.ships ? "ship" : "ask")}>
        {button.label}
      </Button>
      {open === "ask" && (
        <AskBackDialog
          record={record}
          loan={loan}
          borrower={borrower}
          me={me}
          canShip={shippingOn && !shipmentActive}
          onClose={() => setOpen(null)}
        />
      )}
      {open === "ship" && (
        <ShippingDialog
          request={{ driveIds: [record.id], direction: "to_owner", teamId: record.team_id }}
          onClose={() => setOpen(null)}
          onDone={() => {
            setOpen(null);
            void client.invalidateQueries({ queryKey: shipmentsKey(record.id) });
            void custodyChanged(client);
          }}
        />
      )}
    </>
  );
}

function AskBackDialog({
  record,
  loan,
  borrower,
  me,
  canShip,
  onClose,
}: {
  record: DriveRecord;
  loan: LoanRow;
  borrower: string | null;
  me: Me;
  canShip: boolean;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const texts = askBackTexts(loan, borrower, record.label);
  const [message, setMessage] = useState("");
  const [how, setHow] = useState<"ask" | "label">("ask");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The asked loan and its note while the label flow is open; its e-mail waits for the outcome.
  const [held, setHeld] = useState<string | null | undefined>(undefined);
  const label = canShip && how === "label";

  if (held !== undefined) {
    return (
      <ShippingDialog
        request={{ driveIds: [record.id], direction: "to_owner", teamId: record.team_id }}
        onClose={() => {
          void returnRequest.sendEmail(loan, held);
          onClose();
        }}
        onDone={() => {
          void client.invalidateQueries({ queryKey: shipmentsKey(record.id) });
          void custodyChanged(client);
          onClose();
        }}
      />
    );
  }
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await returnRequest.ask(loan, borrower, message, me.userId, await actorSnapshot(me.userId, me.email), !label);
      await custodyChanged(client);
      if (label) setHeld(message.trim() || null);
      else onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && !busy && onClose()}
      title="Ask for it back"
      description={texts.from}
      data-testid="ask-back"
      footer={
        <>
          <Button onClick={onClose} disabled={busy}>
            Cancel
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => void send()}>
            {busy ? "Sending…" : label ? "Continue" : "Send the ask"}
          </Button>
        </>
      }
    >
      {texts.already && <p className="cu-muted">{texts.already}</p>}
      <Field label="Say something">
        <TextArea rows={3} value={message} placeholder={texts.placeholder} onChange={(e) => setMessage(e.target.value)} />
      </Field>
      {canShip && (
        <div role="radiogroup" aria-label="How it comes back">
          <label className="cu-choice">
            <input type="radio" name="ask-how" checked={how === "ask"} onChange={() => setHow("ask")} /> Just ask
          </label>
          <label className="cu-choice">
            <input type="radio" name="ask-how" checked={how === "label"} onChange={() => setHow("label")} /> Buy a prepaid label
            <span className="cu-muted"> {texts.labelLine}</span>
          </label>
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
