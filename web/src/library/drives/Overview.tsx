// The library's connected-drives overview (the default route), "home", and the sidebar's drive
// list: connected volumes with their records, "Set up" for a volume without one, Eject with its
// message beside the drive, and the drive records.
import { useState } from "react";
import { matchDrive, formatDecimalBytes, type DetectedDrive } from "../../shared/drives";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";
import type { SuggestRecord } from "../../shared/imports/suggest";
import { errorText } from "../../shared/shell";
import { navigate } from "../frame/router";
import { currentContext, useDetectedDrives, useDriveListEvents, useDriveRecords } from "./data";
import { OVERVIEW_CARD_SLOTS, addDriveButton, connectedDriveActions, overviewCard } from "./slots";
import { CirclePlus, HardDrive } from "lucide-react";
import { Button, DriveRow, EmptyState, List, Row } from "../../shared/ui";
import { RailEntry } from "../frame/RailEntry";
import { VIEW_TITLES } from "../frame/views";
import { EjectButton } from "../../shared/drives/EjectButton";
import "./drives.css";

const openSetup = (mount: string) => navigate(["setup"], { mount });

export function OverviewView() {
  const AddDriveButton = addDriveButton();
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
      <h1 className="lib-view-title">{VIEW_TITLES.overview}</h1>
      {OVERVIEW_CARD_SLOTS.map((s) => {
        const Card = overviewCard(s);
        return Card ? <Card key={s} /> : null;
      })}
      <div className="lib-section-head">
        <h2>Connected</h2>
        {AddDriveButton && <AddDriveButton />}
      </div>
      {drives.error && <div className="error block">{String(drives.error instanceof Error ? drives.error.message : drives.error)}</div>}
      {drives.isLoading ? (
        <List label="Connected drives" className="lib-drives lib-drives-pending">
          <Row
            title={<span className="lib-skeleton" />}
            subtitle={<span className="lib-skeleton short" />}
            icon={<HardDrive size={16} />}
          />
        </List>
      ) : list.length === 0 ? (
        <div className="lib-none">
          <HardDrive size={16} aria-hidden="true" /> No external drives connected.
        </div>
      ) : (
        <List label="Connected drives" className="lib-drives">
          {list.map((d) => {
            const r = matchDrive(d, recs);
            const suggested = r ? null : suggestion(d);
            const label = suggested?.label ?? "";
            const used = Math.max(0, d.total_bytes - d.free_bytes);
            return (
              <DriveRow
                key={d.mount_point}
                className="lib-drive"
                data-mount={d.mount_point}
                icon={<HardDrive size={16} />}
                title={r ? <a href={"#/drive/" + encodeURIComponent(r.id)}>{r.label || d.name}</a> : <span>{d.name}</span>}
                capacity={
                  d.total_bytes > 0
                    ? {
                        used,
                        total: d.total_bytes,
                        text:
                          d.free_bytes > 0
                            ? `${formatDecimalBytes(d.free_bytes)} free of ${formatDecimalBytes(d.total_bytes)}`
                            : formatDecimalBytes(d.total_bytes),
                      }
                    : null
                }
                state={
                  suggested
                    ? { tone: "accent", text: "Matches " + (label || "an imported drive") }
                    : !r
                      ? { tone: "needs", text: "Not set up" }
                      : null
                }
                actions={
                  <>
                    {!r && (
                      <Button variant="primary" onClick={() => openSetup(d.mount_point)}>
                        Set up
                      </Button>
                    )}
                    {suggested && (
                      <Button title={"Link to " + label} disabled={linking === d.mount_point} onClick={() => link(suggested, d)}>
                        Link
                      </Button>
                    )}
                    {r && connectedDriveActions().map((A, k) => <A key={k} record={r} drive={d} />)}
                    <EjectButton mount={d.mount_point} />
                  </>
                }
                below={
                  linkErrors[d.mount_point] ? (
                    <div className="error block" role="alert">
                      {linkErrors[d.mount_point]}
                    </div>
                  ) : undefined
                }
              />
            );
          })}
        </List>
      )}
      <h2>All drives</h2>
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
  if (recs.length === 0)
    return <EmptyState icon={<HardDrive size={28} />} title="No drives yet. Plug one in, or set one up from the menu-bar app." />;
  if (inContext.length === 0)
    return <EmptyState icon={<HardDrive size={28} />} title="No drives in this context yet. Switch context in the sidebar." />;
  return (
    <ul className="lib-records" data-testid="drive-records">
      {inContext.map((r) => (
        <li key={r.id}>
          <a href={"#/drive/" + encodeURIComponent(r.id)}>
            <HardDrive size={16} aria-hidden="true" />
            <span className="lib-record-name">{r.label || r.drive_crag_id || "Drive"}</span>
            {r.drive_crag_id && r.label && <span className="lib-record-id">{r.drive_crag_id}</span>}
          </a>
        </li>
      ))}
    </ul>
  );
}

export function HomeView() {
  useDriveListEvents();
  return (
    <div className="lib-home">
      <h1 className="lib-view-title">{VIEW_TITLES.home}</h1>
      <HomeList />
    </div>
  );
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
          <a key={d.mount_point} className="lib-rail-item" href={"#/drive/" + encodeURIComponent(r.id)}>
            <RailEntry icon={HardDrive} label={r.label || d.name} />
          </a>
        ) : (
          <button key={d.mount_point} type="button" className="lib-rail-item" onClick={() => openSetup(d.mount_point)}>
            <RailEntry icon={CirclePlus} label={"Set up " + d.name} />
          </button>
        );
      })}
    </div>
  );
}
