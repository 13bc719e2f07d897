// The drive page's custody header: the holder line ("with <holder>", "Loaned from <owner>"),
// the owner's "Ask for it back", "Hand off", "Check in" and, for the borrower, "Return".
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { actorSnapshot, custodyChainKey } from "../../shared/custody/chain";
import { returnRequest, type LoanRow } from "../../shared/custody/loans";
import { canCheckIn, checkInDrive, checkinConfirmText } from "../../shared/custody/checkout";
import { errorText } from "../../shared/shell";
import type { DriveRecord } from "../../shared/drives/records";
import type { DrivePageProps } from "../drive/slots";
import { driveName, isAtRest, isLentOut, useDriveCustody } from "../../shared/custody/driveCustody";
import { custodyChanged, useConfirm, useMe } from "../../shared/custody/common";
import { HandOffDialog } from "./HandOffDialog";
import { AskBackButton } from "./AskBack";
import { ShippingDialog } from "../../shared/shipping/ShippingDialog";
import { useShippingEnabled } from "../shipping/enabled";
import { Button, Dialog } from "../../shared/ui";

export function HolderLine({ record }: DrivePageProps) {
  const me = useMe();
  const { custody, loan } = useDriveCustody(record.id);
  const [reassign, setReassign] = useState(false);
  const [returning, setReturning] = useState(false);
  if (record.borrowed) {
    const holderIsMe = !custody?.custodianUserId || custody.custodianUserId === me?.userId;
    const owner = record.borrowed_from;
    const badge = loan?.return_requested ? (loan.return_direction === "borrower_returns" ? "On its way" : "Return requested") : null;
    return (
      <span className="cu-holder" data-testid="holder-line">
        {!holderIsMe && <span>with {custody?.possessorLabel ?? "a teammate"} · </span>}
        {owner ? <span>Loaned from {owner}</span> : holderIsMe ? <span>with you</span> : null}
        {badge && <span className="cu-badge">{badge}</span>}
        <button
          type="button"
          disabled={!holderIsMe}
          title={
            holderIsMe
              ? undefined
              : `${custody?.possessorLabel || "A teammate"} is holding it. Only the person holding a borrowed drive can return it.`
          }
          onClick={() => setReturning(true)}
        >
          Return
        </button>
        {returning && loan && me && <ReturnDialog record={record} loan={loan} me={me} onClose={() => setReturning(false)} />}
      </span>
    );
  }
  if (!isLentOut(record, custody)) return null;
  return (
    <span className="cu-holder" data-testid="holder-line">
      <button type="button" className="cu-link" onClick={() => setReassign(true)}>
        {custody?.possessorLabel ? `with ${custody.possessorLabel}` : "handed off"}
      </button>
      {loan && me && <AskBackButton record={record} loan={loan} borrower={custody?.possessorLabel ?? null} me={me} />}
      {reassign && <HandOffDialog record={record} reassign={{ loan, custody }} onClose={() => setReassign(false)} />}
    </span>
  );
}

export function HandOffButton({ record }: DrivePageProps) {
  const { custody, ready } = useDriveCustody(record.id);
  const [open, setOpen] = useState(false);
  // The dialog stays open on its last step after the drive has gone out.
  const atRest = ready && isAtRest(record, custody);
  if (!atRest && !open) return null;
  return (
    <>
      {atRest && (
        <button type="button" onClick={() => setOpen(true)}>
          Hand off
        </button>
      )}
      {open && <HandOffDialog record={record} onClose={() => setOpen(false)} />}
    </>
  );
}

export function CheckInButton({ record }: DrivePageProps) {
  const me = useMe();
  const client = useQueryClient();
  const { custody } = useDriveCustody(record.id);
  const [busy, setBusy] = useState(false);
  const [dialog, confirm] = useConfirm();
  if (!canCheckIn(record.borrowed, custody) || !me) return null;
  const run = async () => {
    if (!(await confirm("Check in drive", checkinConfirmText(custody.custodyType, driveName(record), custody.possessorLabel), "Check in")))
      return;
    setBusy(true);
    try {
      if (!(await checkInDrive(record, custody, me))) return;
      await custodyChanged(client);
      void client.invalidateQueries({ queryKey: custodyChainKey(record.id) });
    } catch {
      // The drive stays as it was; the button comes back.
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" disabled={busy} onClick={() => void run()}>
        {busy ? "Checking in…" : "Check in"}
      </button>
      {dialog}
    </>
  );
}

function ReturnDialog({
  record,
  loan,
  me,
  onClose,
}: {
  record: DriveRecord;
  loan: LoanRow;
  me: { userId: string; email: string | null };
  onClose: () => void;
}) {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const label = record.label || null;
  const owner = record.borrowed_from;
  const already = loan.return_requested && loan.return_direction === "borrower_returns";
  const shippingOn = useShippingEnabled();
  const [how, setHow] = useState<"person" | "ship">("person");
  const [shipping, setShipping] = useState(false);
  if (shipping)
    return (
      <ShippingDialog
        request={{ driveIds: [record.id], direction: "to_owner", teamId: record.team_id }}
        onClose={onClose}
        onDone={() => {
          void custodyChanged(client);
          onClose();
        }}
      />
    );
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await returnRequest.announce(loan, owner ?? null, me.userId, await actorSnapshot(me.userId, me.email));
      setDone(true);
      await custodyChanged(client);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      width={420}
      label={`Return ${label ?? "this drive"}`}
      noClose
      title={done ? `${owner || "The owner"} has been notified` : `Return ${label ?? "this drive"}`}
      footer={
        done ? (
          <Button variant="primary" onClick={onClose}>
            Done
          </Button>
        ) : (
          <>
            <Button onClick={onClose}>Cancel</Button>
            {how === "ship" ? (
              <Button variant="primary" onClick={() => setShipping(true)}>
                Next
              </Button>
            ) : (
              <Button variant="primary" disabled={busy || already} onClick={() => void send()}>
                {busy ? "Sending…" : "Return"}
              </Button>
            )}
          </>
        )
      }
    >
      {done ? (
        <p>They'll confirm receipt when {label ?? "it"} reaches them. Until then it stays with you.</p>
      ) : (
        <>
          <label className="cu-choice">
            <input type="radio" name="how" checked={how === "person"} disabled={already} onChange={() => setHow("person")} /> In person{" "}
            {already && <span className="cu-muted">Already sent</span>}
          </label>
          {shippingOn && (
            <label className="cu-choice">
              <input type="radio" name="how" checked={how === "ship"} onChange={() => setHow("ship")} /> Ship it
            </label>
          )}
          {error && <p className="error">{error}</p>}
        </>
      )}
    </Dialog>
  );
}
