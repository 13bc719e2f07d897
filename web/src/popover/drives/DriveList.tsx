// The popover's drive list and its newly-connected card.
import { invoke, emit, errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readSettings } from "../../shared/settings/store";
import { matchDrive } from "../../shared/drives";
import { dismissCard, useDriveList } from "./store";
import { lastResult, lastResultAt } from "../scans/runner";
import { useMinuteTick } from "../../shared/frame/useMinuteTick";
import { outcomeLine, relativeTime } from "./outcome";
import { useState, type ComponentType } from "react";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";

/** Buttons other features add to the newly-connected card ("Check in", "Re-check tonight", "Verify"). */
const cardButtons: ComponentType<{ driveId: string; mount: string }>[] = [];
export function registerCardButton(c: ComponentType<{ driveId: string; mount: string }>): void {
  cardButtons.push(c);
}

/** Lines other features add under a drive's row (the running copy). */
const rowItems: ComponentType<{ driveId: string; mount: string }>[] = [];
export function registerDriveRowItem(c: ComponentType<{ driveId: string; mount: string }>): void {
  rowItems.push(c);
}

const openSetup = (mount: string) => invoke("open_library", { route: "/setup?mount=" + encodeURIComponent(mount) }).catch(() => {});
const requestSnapshot = (driveId: string) => emit(AgentEvent.requestScan, { driveId, deep: false }).catch(() => {});

/** The outcome of the drive's last snapshot or verify in this session, under its row. */
function OutcomeRow({ driveId }: { driveId: string; mount: string }) {
  const now = useMinuteTick();
  const last = lastResult(driveId);
  const at = lastResultAt(driveId);
  if (!last || last.cancelled || at === undefined) return null;
  return <div className="pop-card-line" data-testid="pop-drive-outcome">{outcomeLine(last.summary, at, now)}</div>;
}
registerDriveRowItem(OutcomeRow);

export function JustConnectedCard() {
  const { card, records } = useDriveList();
  const now = useMinuteTick();
  if (!card) return null;
  const record = records.find((r) => r.id === card.recordId);
  if (!record) return null;
  const auto = readSettings().autoSnapshot === true;
  const last = lastResult(record.id);
  const lastAt = last && !last.cancelled ? lastResultAt(record.id) ?? card.lastScannedAt : card.lastScannedAt;
  return (
    <div className="pop-card" data-testid="just-connected">
      <div className="pop-card-head">
        <strong>{record.label || record.drive_crag_id || "Drive"}</strong>
        <button type="button" className="pop-icon" aria-label="Dismiss" onClick={dismissCard}>✕</button>
      </div>
      <div className="pop-card-line">{auto ? "Snapshotting…" : lastAt ? "Last snapshot " + relativeTime(lastAt, now) : "Never snapshotted"}</div>
      <div className="pop-card-actions">
        {!auto && <button type="button" onClick={() => void requestSnapshot(record.id)}>Snapshot</button>}
        {cardButtons.map((B, i) => <B key={i} driveId={record.id} mount={card.mount} />)}
      </div>
    </div>
  );
}

export function DriveListSection() {
  const { drives, records, error } = useDriveList();
  const suggestion = useImportSuggestions(drives, records);
  const [linkError, setLinkError] = useState<string | null>(null);
  const link = (record: NonNullable<ReturnType<typeof suggestion>>, d: Parameters<typeof suggestion>[0]) => {
    setLinkError(null);
    linkSuggested(record, d).catch((e) => setLinkError(errorText(e)));
  };
  const shownError = linkError ?? error;
  return (
    <div data-testid="drive-list">
      {shownError && <div className="error block" role="alert">{shownError}</div>}
      {drives === null ? (
        <div className="pop-empty">Detecting drives…</div>
      ) : drives.length === 0 ? (
        <div className="pop-empty">No external drives connected.<br />Plug one in to begin.</div>
      ) : (
        <ul className="pop-drives">
          {drives.map((d) => {
            const record = matchDrive(d, records);
            const suggested = record ? null : suggestion(d);
            if (suggested) {
              const label = suggested.label ?? "";
              return (
                <li key={d.mount_point} className="pop-drive" data-mount={d.mount_point} onClick={() => void openSetup(d.mount_point)}>
                  <span className="pop-drive-name">{d.name}</span>
                  <span className="pop-drive-status">Matches {label || "an imported drive"}</span>
                  <button type="button" title={"Link to " + label} onClick={(e) => {
                    e.stopPropagation();
                    link(suggested, d);
                  }}>Link</button>
                </li>
              );
            }
            return (
              <li key={d.mount_point} className="pop-drive" data-mount={d.mount_point}>
                <span className="pop-drive-name">{record?.label || d.name}</span>
                {record ? (
                  <button type="button" onClick={() => void requestSnapshot(record.id)}>Snapshot</button>
                ) : (
                  <button type="button" onClick={() => void openSetup(d.mount_point)}>Set up</button>
                )}
                {record && rowItems.map((R, i) => <R key={i} driveId={record.id} mount={d.mount_point} />)}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
