// The popover's drive list and its newly-connected card.
import { invoke, emit, errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readSettings } from "../../shared/settings/store";
import { matchDrive } from "../../shared/drives";
import { dismissCard, useDriveList } from "./store";
import { lastResult } from "../scans/runner";
import { useState, type ComponentType } from "react";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";

/** Buttons other features add to the newly-connected card ("Check in", "Re-check tonight", "Verify"). */
const cardButtons: ComponentType<{ driveId: string; mount: string }>[] = [];
export function registerCardButton(c: ComponentType<{ driveId: string; mount: string }>): void {
  cardButtons.push(c);
}

const openSetup = (mount: string) => invoke("open_library", { route: "/setup?mount=" + encodeURIComponent(mount) }).catch(() => {});
const requestSnapshot = (driveId: string) => emit(AgentEvent.requestScan, { driveId, deep: false }).catch(() => {});

function relative(iso: string | null | undefined): string {
  if (!iso) return "";
  const s = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  if (s < 86400) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " d ago";
}

export function JustConnectedCard() {
  const { card, records } = useDriveList();
  if (!card) return null;
  const record = records.find((r) => r.id === card.recordId);
  if (!record) return null;
  const auto = readSettings().autoSnapshot === true;
  const last = lastResult(record.id);
  const lastAt = last && !last.cancelled ? "now" : card.lastScannedAt;
  return (
    <div className="pop-card" data-testid="just-connected">
      <div className="pop-card-head">
        <strong>{record.label || record.drive_crag_id || "Drive"}</strong>
        <button type="button" className="pop-icon" aria-label="Dismiss" onClick={dismissCard}>✕</button>
      </div>
      <div className="pop-card-line">{auto ? "Snapshotting…" : lastAt ? "Last snapshot " + (lastAt === "now" ? "just now" : relative(lastAt)) : "Never snapshotted"}</div>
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
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
