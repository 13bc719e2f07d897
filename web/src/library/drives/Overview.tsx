// The library's connected-drives overview (the default route), "home", and the sidebar's drive
// list: connected volumes with their records, "Set up" for a volume without one, Eject with its
// message beside the drive, and the drive records.
import { useState } from "react";
import { matchDrive, ejectDrive, formatDecimalBytes, type DetectedDrive } from "../../shared/drives";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";
import type { SuggestRecord } from "../../shared/imports/suggest";
import { errorText } from "../../shared/shell";
import { navigate } from "../frame/router";
import { currentContext, useDetectedDrives, useDriveListEvents, useDriveRecords } from "./data";
import { OVERVIEW_CARD_SLOTS, overviewCard } from "./slots";
import { AddDriveButton } from "../imports/AddDrive";

const openSetup = (mount: string) => navigate(["setup"], { mount });

export function EjectButton({ mount }: { mount: string }) {
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <>
      <button type="button" disabled={busy} onClick={async () => {
        setBusy(true);
        setMessage(null);
        const r = await ejectDrive(mount);
        setBusy(false);
        if (!r.ok) setMessage(r.message);
      }}>Eject</button>
      {message && <span className="lib-drive-msg" role="alert">{message}</span>}
    </>
  );
}

export function OverviewView() {
  useDriveListEvents();
  const drives = useDetectedDrives();
  const records = useDriveRecords();
  const list = drives.data ?? [];
  const recs = records.data ?? [];
  const suggestion = useImportSuggestions(drives.data ?? null, records.data ?? null);
  const [linking, setLinking] = useState<string | null>(null);
  const [linkErrors, setLinkErrors] = useState<Record<string, string>>({});
  const link = (record: SuggestRecord, d: DetectedDrive) => {
    setLinking(d.mount_point);
    setLinkErrors(({ [d.mount_point]: _gone, ...rest }) => rest);
    linkSuggested(record, d)
      .catch((e) => setLinkErrors((m) => ({ ...m, [d.mount_point]: errorText(e) })))
      .finally(() => setLinking(null));
  };
  return (
    <div className="lib-overview" data-testid="overview">
      {OVERVIEW_CARD_SLOTS.map((s) => {
        const Card = overviewCard(s);
        return Card ? <Card key={s} /> : null;
      })}
      <h2>Connected</h2>
      <AddDriveButton />
      {drives.error && <div className="error block">{String(drives.error instanceof Error ? drives.error.message : drives.error)}</div>}
      {list.length === 0 ? <p className="lib-empty">No external drives connected.</p> : (
        <ul className="lib-drives">
          {list.map((d) => {
            const r = matchDrive(d, recs);
            const suggested = r ? null : suggestion(d);
            const label = suggested?.label ?? "";
            return (
              <li key={d.mount_point} className="lib-drive" data-mount={d.mount_point}>
                {r ? <a href={"#/drive/" + encodeURIComponent(r.id)}>{r.label || d.name}</a> : <span>{d.name}</span>}
                <span className="lib-drive-size">{formatDecimalBytes(d.total_bytes)}</span>
                {suggested && <span className="lib-drive-status">Matches {label || "an imported drive"}</span>}
                {!r && <button type="button" onClick={() => openSetup(d.mount_point)}>Set up</button>}
                {suggested && (
                  <button type="button" title={"Link to " + label} disabled={linking === d.mount_point} onClick={() => link(suggested, d)}>Link</button>
                )}
                <EjectButton mount={d.mount_point} />
                {linkErrors[d.mount_point] && <div className="error block" role="alert">{linkErrors[d.mount_point]}</div>}
              </li>
            );
          })}
        </ul>
      )}
      <HomeList />
    </div>
  );
}

/** The drive records of the context, or one of the two empty texts. */
export function HomeList() {
  const records = useDriveRecords();
  const recs = records.data ?? [];
  const ctx = currentContext();
  const inContext = recs.filter((r) => (ctx ? r.team_id === ctx : !r.team_id));
  if (records.isLoading) return null;
  if (recs.length === 0) return <p className="lib-empty">No drives yet. Plug one in, or set one up from the menu-bar app.</p>;
  if (inContext.length === 0) return <p className="lib-empty">No drives in this context yet. Switch context in the sidebar.</p>;
  return (
    <ul className="lib-records" data-testid="drive-records">
      {inContext.map((r) => <li key={r.id}><a href={"#/drive/" + encodeURIComponent(r.id)}>{r.label || r.drive_crag_id || "Drive"}</a></li>)}
    </ul>
  );
}

export function HomeView() {
  useDriveListEvents();
  return <div className="lib-home"><HomeList /></div>;
}

/** The sidebar's drive list: every connected volume without a record as "Set up" and its name. */
export function SidebarDrives() {
  useDriveListEvents();
  const drives = useDetectedDrives();
  const records = useDriveRecords();
  const recs = records.data ?? [];
  const list = drives.data ?? [];
  return (
    <div className="lib-rail-drives" data-testid="rail-drives">
      {list.map((d) => {
        const r = matchDrive(d, recs);
        return r ? (
          <a key={d.mount_point} className="lib-rail-item" href={"#/drive/" + encodeURIComponent(r.id)}>{r.label || d.name}</a>
        ) : (
          <button key={d.mount_point} type="button" className="lib-rail-item" title={"Set up " + d.name} onClick={() => openSetup(d.mount_point)}>
            Set up {d.name}
          </button>
        );
      })}
    </div>
  );
}
