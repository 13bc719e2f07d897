// The drive page (#/drive/<id>/<tab>): the drive's label, Eject with its message beside it and
// the buttons other features register, the five tabs, and the selected tab's cards. The
// overview tab shows the drive record and its newest scan's verdict.
import { mountForRecord, formatDecimalBytes } from "../../shared/drives";
import { navigate } from "../frame/router";
import type { ViewProps } from "../frame/views";
import { useDetectedDrives, useDriveListEvents, useDriveRecords } from "../drives/data";
import { EjectButton } from "../../shared/drives/EjectButton";
import { DRIVE_TAB_TITLES, driveCards, driveHeaderButtons, registerDriveCard, type DrivePageProps, type DriveTab } from "./slots";
import { useLatestScan } from "./data";
import { DRIVE_TABS } from "../frame/router";
import { summaryText, type Verification } from "../../shared/verify";
import { HardDrive } from "lucide-react";
import { Badge, Card, Tabs, Toolbar } from "../../shared/ui";
import "./drive.css";

// The header's toolbar: the drive's own work first, then Eject and the rest, the "⋯" menu last.
const FIRST = ["snapshot", "generate-stills"];

export function DrivePage({ route }: ViewProps) {
  useDriveListEvents();
  const records = useDriveRecords();
  const drives = useDetectedDrives();
  const driveId = route.driveId ?? "";
  const record = (records.data ?? []).find((r) => r.id === driveId) ?? null;
  if (records.isLoading)
    return (
      <section className="lib-view" data-testid="view-details">
        <p className="ui-muted">Loading…</p>
      </section>
    );
  if (!record)
    return (
      <section className="lib-view" data-testid="view-details">
        <h1 className="lib-view-title">Drive</h1>
        <p className="lib-empty">This drive is not in your library.</p>
      </section>
    );
  const mount = mountForRecord(record.id, drives.data ?? [], records.data ?? []);
  const tab = route.tab as DriveTab;
  const props: DrivePageProps = { record, mount, route };
  const buttons = driveHeaderButtons();
  return (
    <section className="lib-view lib-drive-page" data-testid="view-details" data-drive={record.id}>
      <header className="lib-drive-head">
        <span className="lib-drive-glyph" aria-hidden="true">
          <HardDrive size={20} />
        </span>
        <div className="lib-drive-name">
          <h1 className="lib-view-title">{record.label || "Drive"}</h1>
          <div className="lib-drive-facts">
            {mount ? <Badge tone="success">Connected</Badge> : <Badge>Not connected</Badge>}
            {record.drive_crag_id && <span className="lib-drive-id">{record.drive_crag_id}</span>}
            {record.capacity_gb ? <span>{formatDecimalBytes(record.capacity_gb * 1e9)}</span> : null}
          </div>
        </div>
        <Toolbar label="Drive actions" className="lib-drive-actions" end>
          {FIRST.map((id) => buttons.find((b) => b.id === id)).map((b) => b && <b.component key={b.id} {...props} />)}
          {mount && <EjectButton mount={mount.mount_point} />}
          {buttons
            .filter((b) => !FIRST.includes(b.id) && b.id !== "more")
            .map(({ id, component: B }) => (
              <B key={id} {...props} />
            ))}
          {buttons
            .filter((b) => b.id === "more")
            .map(({ id, component: B }) => (
              <B key={id} {...props} />
            ))}
        </Toolbar>
      </header>
      <Tabs
        className="lib-drive-tabs"
        label="Drive"
        value={tab}
        onValueChange={(t) => navigate(["drive", record.id, t])}
        tabs={DRIVE_TABS.map((t) => ({ value: t, label: DRIVE_TAB_TITLES[t] }))}
      >
        <div className="lib-tab-body">
          {driveCards(tab).map(({ id, component: C }) => (
            <C key={id} {...props} />
          ))}
        </div>
      </Tabs>
    </section>
  );
}

function OverviewCard({ record, mount }: DrivePageProps) {
  const scan = useLatestScan(record.id);
  const s = scan.data;
  const facts: [string, string | null][] = [
    ["Drive ID", record.drive_crag_id],
    ["Kind", record.media_kind],
    ["Brand", [record.brand, record.model].filter(Boolean).join(" ") || null],
    ["Capacity", record.capacity_gb ? formatDecimalBytes(record.capacity_gb * 1e9) : null],
    ["Serial", record.manufacturer_serial],
    ["Status", record.status],
    ["Connected", mount ? mount.mount_point : "Not connected"],
  ];
  return (
    <Card className="lib-card" data-testid="drive-overview" title="Drive">
      <dl className="lib-facts">
        {facts
          .filter(([, v]) => v)
          .map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
      <h3>Latest scan</h3>
      {scan.error ? (
        <p className="error">{scan.error instanceof Error ? scan.error.message : String(scan.error)}</p>
      ) : !s ? (
        <p className="lib-empty">{scan.isLoading ? "Loading…" : "Not scanned yet."}</p>
      ) : (
        <p data-testid="latest-verdict">
          {summaryText({
            verification: (s.verification_status ?? "indexed") as Verification,
            fileCount: s.file_count ?? 0,
            mismatchCount: s.mismatch_count ?? 0,
            unreadableCount: s.unreadable_count,
            baseline: !!s.baseline,
          })}{" "}
          · {new Date(s.scanned_at).toLocaleString()}
        </p>
      )}
    </Card>
  );
}

registerDriveCard("overview", "record", OverviewCard);
