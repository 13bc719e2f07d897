// The hand-off dialog of the drive page: a loan in four steps (recipient, options, method,
// signature) or a reassignment in one (recipient, the current holder never offered).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { hosted } from "../../shared/hosted";
import { setConnectionsClient, type ConnectedTeamMember } from "../../shared/connections";
import { actorSnapshot, type CustodySummary } from "../../shared/custody/chain";
import {
  dueText,
  hasInk,
  loadRecipientDirectory,
  loanDrive,
  loanErrorText,
  loanParams,
  localDate,
  monthGrid,
  reassignDriveLoan,
  reassignParams,
  recipientOf,
  SIGNATURE_HEIGHT,
  SIGNATURE_WIDTH,
  storeSignature,
  type LoanRow,
} from "../../shared/custody/loans";
import type { DriveRecord } from "../../shared/drives/records";
import { custodyChanged, useMe } from "../../shared/custody/common";
import { PeoplePicker } from "../../shared/custody/PeoplePicker";
import { ShippingDialog } from "../../shared/shipping/ShippingDialog";
import { useShippingEnabled } from "../shipping/enabled";
import { Dialog } from "../../shared/ui";

type Step = "recipient" | "options" | "method" | "signature" | "done";
const STEPS: Step[] = ["recipient", "options", "method", "signature"];

export function HandOffDialog({
  record,
  reassign,
  onClose,
}: {
  record: DriveRecord;
  reassign?: { loan: LoanRow | null; custody: CustodySummary | null };
  onClose: () => void;
}) {
  const me = useMe();
  const client = useQueryClient();
  const dirQ = useQuery({
    queryKey: ["recipientDirectory", record.id, me?.userId ?? ""],
    enabled: !!me,
    queryFn: () => {
      setConnectionsClient(hosted());
      return loadRecipientDirectory({ id: record.id, team_id: record.team_id }, me!.userId);
    },
    staleTime: 0,
  });
  const dir = dirQ.data ?? null;
  const [step, setStep] = useState<Step>("recipient");
  const [key, setKey] = useState<string | null>(null);
  const [teamMembers, setTeamMembers] = useState(new Map<string, ConnectedTeamMember[]>());
  const [due, setDue] = useState<string | null>(null);
  const [calendar, setCalendar] = useState(false);
  const [perms, setPerms] = useState<{ snap: boolean; edit: boolean } | null>(null);
  const [method, setMethod] = useState<"person" | "ship">("person");
  const shippingOn = useShippingEnabled();
  const [shipping, setShipping] = useState(false);
  const [signer, setSigner] = useState("");
  const [ink, setInk] = useState(false);
  const [captured, setCaptured] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  const recipient = key && dir ? recipientOf(key, dir, teamMembers) : null;
  const snap = perms?.snap ?? dir?.defaultCanSnapshot ?? true;
  const edit = perms?.edit ?? dir?.defaultCanEditDetails ?? true;
  const requireSig = !!dir?.requireSignature;
  const sigMissing = requireSig && !captured;
  const driveLabel = record.label || record.drive_crag_id || "drive";
  const exclude = reassign
    ? [
        reassign.loan?.recipient_id,
        reassign.loan?.contact_id,
        reassign.custody?.custodianUserId,
        reassign.custody?.custodianContactId,
      ].filter((v): v is string => !!v)
    : [];

  const write = async (withSignature: boolean) => {
    if (!me || !recipient) return;
    setBusy(true);
    setError(null);
    try {
      let path: string | null = null;
      let signedBy: string | null = null;
      if (withSignature && canvas.current && ink && signer.trim() !== "") {
        signedBy = signer.trim();
        const png = await new Promise<Blob | null>((r) => canvas.current!.toBlob(r, "image/png"));
        path = png ? await storeSignature(record.id, png) : null;
      }
      const actor = await actorSnapshot(me.userId, me.email);
      if (reassign) {
        if (!reassign.loan) throw new Error("This drive has no current loan.");
        await reassignDriveLoan(
          reassignParams(reassign.loan.id, recipient, {
            actorId: me.userId,
            driveTeamId: record.team_id,
            oldHolderName: reassign.custody?.possessorLabel ?? null,
            actorSnapshot: actor,
          }),
        );
      } else {
        await loanDrive(
          loanParams({
            driveId: record.id,
            driveTeamId: record.team_id,
            actorId: me.userId,
            recipient,
            ownTeamName: dir?.teamName ?? null,
            canSnapshot: snap,
            canEditDetails: edit,
            dueDate: due,
            signaturePath: path,
            signedBy,
            actorSnapshot: actor,
          }),
        );
      }
      setStep("done");
      await custodyChanged(client);
    } catch (e) {
      setError(loanErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (shipping && recipient)
    return (
      <ShippingDialog
        request={{
          driveIds: [record.id],
          direction: "to_recipient",
          recipient,
          dueDate: due,
          loanTerms: { canSnapshot: snap, canEditDetails: edit },
          teamId: record.team_id,
        }}
        onClose={onClose}
        onDone={() => {
          void custodyChanged(client);
          onClose();
        }}
      />
    );
  const title =
    step === "done"
      ? reassign
        ? "Reassigned ✓"
        : "Loaned ✓"
      : step === "signature"
        ? "Borrower signature"
        : reassign
          ? "Reassign"
          : "Loan out";
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      title={title}
      label={reassign ? "Reassign" : "Loan out"}
      width={520}
      noClose
      dismissOnOutside={false}
      className="cu-handoff"
    >
      {!reassign && step !== "done" && (
        <div className="cu-dots" aria-hidden="true">
          {STEPS.map((s) => (
            <span key={s} className={s === step ? "on" : ""} />
          ))}
        </div>
      )}
      {step !== "recipient" && step !== "done" && recipient && (
        <div className="cu-strip">
          {driveLabel} → {recipient.name}
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}

      {step === "recipient" && (
        <>
          <p>{reassign ? "Reassign to" : "Loan to"}</p>
          <PeoplePicker
            directory={dir}
            value={key}
            onChange={setKey}
            exclude={exclude}
            teamMembers={teamMembers}
            onTeamMembers={(t, m) => setTeamMembers((prev) => new Map(prev).set(t, m))}
          />
          <div className="cu-buttons">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            {reassign ? (
              <button type="button" className="primary" disabled={!recipient || busy} onClick={() => void write(false)}>
                {busy ? "Reassigning…" : "Reassign"}
              </button>
            ) : (
              <button type="button" className="primary" disabled={!recipient} onClick={() => setStep("options")}>
                Next
              </button>
            )}
          </div>
        </>
      )}

      {step === "options" && (
        <>
          <div className="cu-row">
            <span>Return date</span>
            {due ? (
              <span>
                Due {dueText(due)}{" "}
                <button type="button" onClick={() => setDue(null)}>
                  Clear
                </button>
              </span>
            ) : (
              <button type="button" onClick={() => setCalendar(!calendar)}>
                + Add
              </button>
            )}
          </div>
          {calendar && (
            <Calendar
              value={due}
              onPick={(d) => {
                setDue(d === due ? null : d);
              }}
            />
          )}
          <details className="cu-row">
            <summary>
              Permissions{" "}
              <span className="cu-muted">{snap && edit ? "Snapshots · Edits" : snap ? "Snapshots" : edit ? "Edits only" : "None"}</span>
            </summary>
            <label>
              <input type="checkbox" checked={snap} onChange={(e) => setPerms({ snap: e.target.checked, edit })} /> Drive snapshots{" "}
              <span className="cu-muted">Can view and create snapshots</span>
            </label>
            <label>
              <input type="checkbox" checked={edit} onChange={(e) => setPerms({ snap, edit: e.target.checked })} /> Can edit details{" "}
              <span className="cu-muted">Can update drive information</span>
            </label>
          </details>
          <button type="button" className="cu-row" onClick={() => setStep("signature")}>
            Signature <span className="cu-muted">{captured ? "Signature captured ✓" : requireSig ? "Required for this loan" : ""}</span>
          </button>
          <div className="cu-buttons">
            <button type="button" onClick={() => setStep("recipient")}>
              Back
            </button>
            <button type="button" className="primary" onClick={() => setStep("method")}>
              Next
            </button>
          </div>
        </>
      )}

      {step === "method" && recipient && (
        <>
          <p>How does it get to {recipient.name}?</p>
          <label className="cu-choice">
            <input type="radio" name="method" checked={method === "person"} onChange={() => setMethod("person")} /> In person
            {requireSig && <span className="cu-muted"> They sign for it on this device.</span>}
          </label>
          {shippingOn && (
            <label className="cu-choice">
              <input
                type="radio"
                name="method"
                checked={method === "ship"}
                disabled={recipient.kind === "member"}
                onChange={() => setMethod("ship")}
              />{" "}
              Ship it
              <span className="cu-muted"> {recipient.kind === "member" ? "Team hand-offs happen in person." : "Buy a prepaid label."}</span>
            </label>
          )}
          {due && <p className="cu-muted">Back by {dueText(due)}, whichever way it travels.</p>}
          <div className="cu-buttons">
            <button type="button" onClick={() => setStep("options")}>
              Back
            </button>
            {method === "ship" ? (
              <button type="button" className="primary" onClick={() => setShipping(true)}>
                Next
              </button>
            ) : sigMissing ? (
              <button type="button" className="primary" onClick={() => setStep("signature")}>
                Next
              </button>
            ) : (
              <button type="button" className="primary" disabled={busy} onClick={() => void write(captured)}>
                Hand off
              </button>
            )}
          </div>
        </>
      )}

      {step === "signature" && recipient && (
        <>
          <h3>Borrower's signature</h3>
          <p>Hand device to {recipient.name} to sign below.</p>
          <SignaturePad canvas={canvas} onInk={setInk} />
          <label className="cu-field">
            Borrower's full name
            <input value={signer} onChange={(e) => setSigner(e.target.value)} aria-label="Borrower's full name" />
          </label>
          {requireSig && (!ink || signer.trim() === "") && <p className="cu-muted">Signature and name required for this loan.</p>}
          <div className="cu-buttons">
            <button type="button" onClick={() => setStep("options")}>
              Back
            </button>
            <button
              type="button"
              className="primary"
              disabled={!ink || signer.trim() === "" || busy}
              onClick={() => {
                setCaptured(true);
                void write(true);
              }}
            >
              Hand off
            </button>
          </div>
        </>
      )}

      {step === "done" && recipient && (
        <>
          <p className="cu-done-title">{reassign ? "Reassigned" : "Loaned out"}</p>
          <p>
            {driveLabel} → {recipient.name}
          </p>
          {due && <p>Due {dueText(due)}</p>}
          <div className="cu-buttons">
            <button type="button" className="primary" onClick={onClose}>
              Done
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}

function SignaturePad({ canvas, onInk }: { canvas: React.RefObject<HTMLCanvasElement | null>; onInk: (v: boolean) => void }) {
  const drawing = useRef(false);
  const ctx = () => {
    const c = canvas.current!.getContext("2d")!;
    c.strokeStyle = "#000";
    c.lineWidth = 2.5;
    c.lineCap = "round";
    c.lineJoin = "round";
    return c;
  };
  const clear = () => {
    const c = canvas.current?.getContext("2d");
    if (!c) return;
    c.fillStyle = "#fff";
    c.fillRect(0, 0, SIGNATURE_WIDTH, SIGNATURE_HEIGHT);
    onInk(false);
  };
  const at = (e: React.PointerEvent) => {
    const r = canvas.current!.getBoundingClientRect();
    return [(e.clientX - r.left) * (SIGNATURE_WIDTH / r.width), (e.clientY - r.top) * (SIGNATURE_HEIGHT / r.height)] as const;
  };
  const check = () => {
    const c = canvas.current?.getContext("2d");
    if (c) onInk(hasInk(c.getImageData(0, 0, SIGNATURE_WIDTH, SIGNATURE_HEIGHT).data));
  };
  return (
    <div className="cu-sigpad">
      <canvas
        ref={(el) => {
          (canvas as React.MutableRefObject<HTMLCanvasElement | null>).current = el;
          if (el && !el.dataset.ready) {
            el.dataset.ready = "1";
            clear();
          }
        }}
        width={SIGNATURE_WIDTH}
        height={SIGNATURE_HEIGHT}
        aria-label="Sign with finger or stylus"
        data-testid="signature-canvas"
        onPointerDown={(e) => {
          drawing.current = true;
          const c = ctx();
          const [x, y] = at(e);
          c.beginPath();
          c.moveTo(x, y);
        }}
        onPointerMove={(e) => {
          if (!drawing.current) return;
          const c = ctx();
          const [x, y] = at(e);
          c.lineTo(x, y);
          c.stroke();
        }}
        onPointerUp={() => {
          drawing.current = false;
          check();
        }}
        onPointerLeave={() => {
          if (drawing.current) {
            drawing.current = false;
            check();
          }
        }}
      />
      <div className="cu-muted">
        Sign with finger or stylus{" "}
        <button type="button" onClick={clear}>
          Clear
        </button>
      </div>
    </div>
  );
}

function Calendar({ value, onPick }: { value: string | null; onPick: (day: string) => void }) {
  const today = localDate();
  const [ym, setYm] = useState(() => {
    const d = new Date();
    return { y: d.getFullYear(), m: d.getMonth() };
  });
  const weeks = monthGrid(ym.y, ym.m, today);
  const move = (n: number) =>
    setYm(({ y, m }) => {
      const d = new Date(y, m + n, 1);
      return { y: d.getFullYear(), m: d.getMonth() };
    });
  return (
    <div className="cu-calendar" data-testid="calendar">
      <div className="cu-cal-head">
        <button type="button" aria-label="Previous month" onClick={() => move(-1)}>
          ‹
        </button>
        <span>{new Date(ym.y, ym.m, 1).toLocaleDateString("en-US", { month: "long", year: "numeric" })}</span>
        <button type="button" aria-label="Next month" onClick={() => move(1)}>
          ›
        </button>
      </div>
      <table>
        <thead>
          <tr>
            {["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"].map((d) => (
              <th key={d}>{d}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {weeks.map((w, i) => (
            <tr key={i}>
              {w.map((d) => (
                <td key={d.date}>
                  <button
                    type="button"
                    disabled={!d.selectable}
                    data-date={d.date}
                    aria-pressed={value === d.date}
                    className={(d.isToday ? "today " : "") + (d.inMonth ? "" : "other")}
                    onClick={() => onPick(d.date)}
                  >
                    {d.day}
                  </button>
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
