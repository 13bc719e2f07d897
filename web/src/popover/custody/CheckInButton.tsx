// The newly-connected card's "Check in": shown for a drive of the user's that is out (not
// borrowed, custody other than the owner's, with a loan row) and plugged in here. It asks for
// confirmation, returns the drive on its newest share and posts the outcome as a notice.
import { useEffect, useState } from "react";
import { currentSession } from "../../shared/hosted";
import { emit, errorText, invoke, listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { notifyUser } from "../../shared/frame/notifier";
import { fetchDriveCustody, type CustodySummary } from "../../shared/custody/chain";
import { canCheckIn, checkInDrive, checkinConfirmText, checkinNotice, checkinTooltip } from "../../shared/custody/checkout";
import { newestLoan } from "../../shared/custody/loans";
import { useDriveList } from "../drives/store";

/** The drive's current custody when it can be checked in from here, else null. */
function useCheckinCustody(driveId: string, borrowed: boolean): [CustodySummary | null, () => void] {
  const [custody, setCustody] = useState<CustodySummary | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    (async () => {
      if (borrowed) return null;
      const c = (await fetchDriveCustody([driveId])).get(driveId) ?? null;
      if (!canCheckIn(false, c)) return null;
      return (await newestLoan(driveId)) ? c : null;
    })().then(
      (c) => live && setCustody(c),
      () => live && setCustody(null),
    );
    return () => void (live = false);
  }, [driveId, borrowed, round]);
  useEffect(() => {
    const offs = [AgentEvent.custodyChanged, AgentEvent.recordsChanged].map((ev) => listen(ev, () => setRound((n) => n + 1)));
    return () =>
      offs.forEach((o) =>
        o.then(
          (off) => off(),
          () => {},
        ),
      );
  }, []);
  return [custody, () => setRound((n) => n + 1)];
}

export function CheckInCardButton({ driveId }: { driveId: string; mount: string }) {
  const record = useDriveList().records.find((r) => r.id === driveId);
  const [custody, reload] = useCheckinCustody(driveId, !!record?.borrowed);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  if (!record || !custody || done) return null;
  const label = record.label || null;
  const run = async () => {
    setAsking(false);
    setBusy(true);
    try {
      const s = await currentSession();
      if (!s) throw new Error("Not signed in.");
      const wrote = await checkInDrive(record, custody, { userId: s.user.id, email: s.user.email ?? null });
      if (wrote) {
        setDone(true);
        void notifyUser(checkinNotice(label, null));
        await emit(AgentEvent.custodyChanged, {}).catch(() => {});
      } else {
        reload();
      }
    } catch (e) {
      void notifyUser(checkinNotice(label, errorText(e)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button
        type="button"
        disabled={busy}
        title={checkinTooltip(custody.custodyType, custody.possessorLabel)}
        onClick={() => setAsking(true)}
      >
        {busy ? "Checking in…" : "Check in"}
      </button>
      {asking && (
        <ConfirmCheckin
          text={checkinConfirmText(custody.custodyType, record.label || record.drive_crag_id || "this drive", custody.possessorLabel)}
          onCancel={() => setAsking(false)}
          onConfirm={() => void run()}
        />
      )}
    </>
  );
}

function ConfirmCheckin({ text, onCancel, onConfirm }: { text: string; onCancel: () => void; onConfirm: () => void }) {
  // The popover stays open while the question is asked.
  useEffect(() => {
    invoke("set_popover_pinned", { pinned: true }).catch(() => {});
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onCancel();
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      invoke("set_popover_pinned", { pinned: false }).catch(() => {});
    };
  }, [onCancel]);
  return (
    <div className="quit-scrim overlay" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="quit-card op" role="alertdialog" aria-labelledby="checkin-title" aria-describedby="checkin-text">
        <h2 id="checkin-title">Check in drive</h2>
        <p id="checkin-text">{text}</p>
        <div className="quit-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary" onClick={onConfirm}>
            Check in
          </button>
        </div>
      </div>
    </div>
  );
}
