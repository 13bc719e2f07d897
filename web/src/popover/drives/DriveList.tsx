// The popover's drive list and its newly-connected card.
import { invoke, emit, errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readSettings } from "../../shared/settings/store";
import { matchDrive } from "../../shared/drives";
import { dismissCard, useDriveList } from "./store";
import { lastResult, lastResultAt } from "../scans/runner";
import { useMinuteTick } from "../../shared/frame/useMinuteTick";
import { outcomeLine, relativeTime } from "./outcome";
import { useEffect, useState } from "react";
import { HardDrive, X } from "lucide-react";
import { listen } from "../../shared/shell";
import { rpc } from "../../shared/hosted";
import { formatDecimalBytes } from "../../shared/drives";
import { Badge, Button, CapacityBar, IconButton, type Tone } from "../../shared/ui";
import { linkSuggested, useImportSuggestions } from "../../shared/imports/useImportSuggestions";
import { useThisMac } from "../thismac/store";
import { cardButtons, driveRowItems, registerDriveRowItem } from "./slots";

const openSetup = (mount: string) => invoke("open_library", { route: "/setup?mount=" + encodeURIComponent(mount) }).catch(() => {});
const requestSnapshot = (driveId: string) => emit(AgentEvent.requestScan, { driveId, deep: false }).catch(() => {});

/** The outcome of the drive's last snapshot or verify in this session, under its row. */
function OutcomeRow({ driveId }: { driveId: string; mount: string }) {
  const now = useMinuteTick();
  const last = lastResult(driveId);
  const at = lastResultAt(driveId);
  if (!last || last.cancelled || at === undefined) return null;
  return (
    <div className="pop-card-line" data-testid="pop-drive-outcome">
      {outcomeLine(last.summary, at, now)}
    </div>
  );
}
registerDriveRowItem(OutcomeRow);

interface LatestScan {
  drive_id: string;
  scanned_at: string | null;
  verification_status: string | null;
}

/** The newest scan of each matched drive (time and verdict), read again after every scan. */
function useLatestScans(ids: string[]): Map<string, LatestScan> {
  const key = [...ids].sort().join(",");
  const [rows, setRows] = useState<Map<string, LatestScan>>(new Map());
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    listen(AgentEvent.scanDone, () => setTick((t) => t + 1)).then(
      (u) => {
        if (live) off = () => void u();
        else void u();
      },
      () => {},
    );
    return () => {
      live = false;
      off?.();
    };
  }, []);
  useEffect(() => {
    if (key === "") return;
    let live = true;
    rpc<LatestScan[]>("latest_scans_for_drives", { p_drive_ids: key.split(",") }).then(
      (r) => live && setRows(new Map((r ?? []).map((x) => [x.drive_id, x]))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [key, tick]);
  return rows;
}

const VERDICT: Record<string, { tone: Tone; text: string }> = {
  verified: { tone: "success", text: "Verified" },
  mismatch: { tone: "wrong", text: "Mismatch" },
  unverified: { tone: "warning", text: "Not verified" },
  indexed: { tone: "neutral", text: "Indexed" },
};

export function JustConnectedCard() {
  const { card, records } = useDriveList();
  const now = useMinuteTick();
  if (!card) return null;
  const record = records.find((r) => r.id === card.recordId);
  if (!record) return null;
  const auto = readSettings().autoSnapshot === true;
  const last = lastResult(record.id);
  const lastAt = last && !last.cancelled ? (lastResultAt(record.id) ?? card.lastScannedAt) : card.lastScannedAt;
  return (
    <div className="pop-card" data-testid="just-connected">
      <div className="pop-card-head">
        <span className="pop-card-kicker">Just connected</span>
        <IconButton className="pop-icon" size="sm" label="Dismiss" noTooltip onClick={dismissCard} icon={<X size={14} />} />
      </div>
      <strong className="pop-card-name">{record.label || record.drive_crag_id || "Drive"}</strong>
      <div className="pop-card-line">
        {auto ? "Snapshotting…" : lastAt ? "Last snapshot " + relativeTime(lastAt, now) : "Never snapshotted"}
      </div>
      <div className="pop-card-actions">
        {!auto && (
          <Button size="sm" variant="primary" onClick={() => void requestSnapshot(record.id)}>
            Snapshot
          </Button>
        )}
        {cardButtons().map((B, i) => (
          <B key={i} driveId={record.id} mount={card.mount} />
        ))}
      </div>
    </div>
  );
}

export function DriveListSection() {
  const { drives, records, error } = useDriveList();
  const now = useMinuteTick();
  const suggestion = useImportSuggestions(drives, records);
  const [linkError, setLinkError] = useState<string | null>(null);
  const link = (record: NonNullable<ReturnType<typeof suggestion>>, d: Parameters<typeof suggestion>[0]) => {
    setLinkError(null);
    linkSuggested(record, d).catch((e) => setLinkError(errorText(e)));
  };
  const shownError = linkError ?? error;
  const matchedIds = (drives ?? []).map((d) => matchDrive(d, records)?.id).filter((x): x is string => !!x);
  const latest = useLatestScans(matchedIds);
  // "Plug one in" only when the popover lists nothing at all: the This Mac row counts too.
  const thisMacListed = useThisMac().record !== null;
  return (
    <div data-testid="drive-list">
      {shownError && (
        <div className="error block" role="alert">
          {shownError}
        </div>
      )}
      {drives === null ? (
        <div className="pop-empty" role="status">
          Detecting drives…
        </div>
      ) : drives.length === 0 ? (
        <div className="pop-empty">
          <HardDrive size={20} aria-hidden="true" />
          <span>
            No external drives connected.
            {!thisMacListed && (
              <>
                <br />
                Plug one in to begin.
              </>
            )}
          </span>
        </div>
      ) : (
        <ul className="pop-drives">
          {drives.map((d) => {
            const record = matchDrive(d, records);
            const suggested = record ? null : suggestion(d);
            const capacity =
              d.total_bytes > 0 ? (
                <CapacityBar
                  used={Math.max(0, d.total_bytes - d.free_bytes)}
                  total={d.total_bytes}
                  text={
                    d.free_bytes > 0
                      ? `${formatDecimalBytes(d.free_bytes)} free of ${formatDecimalBytes(d.total_bytes)}`
                      : formatDecimalBytes(d.total_bytes)
                  }
                />
              ) : null;
            if (suggested) {
              const label = suggested.label ?? "";
              return (
                <li key={d.mount_point} className="pop-drive" data-mount={d.mount_point} onClick={() => void openSetup(d.mount_point)}>
                  <span className="pop-drive-icon" aria-hidden="true">
                    <HardDrive size={16} />
                  </span>
                  <div className="pop-drive-main">
                    <span className="pop-drive-name">{d.name}</span>
                    <span className="pop-drive-status">Matches {label || "an imported drive"}</span>
                  </div>
                  <div className="pop-drive-actions">
                    <Button
                      size="sm"
                      title={"Link to " + label}
                      onClick={(e) => {
                        e.stopPropagation();
                        link(suggested, d);
                      }}
                    >
                      Link
                    </Button>
                  </div>
                </li>
              );
            }
            const scan = record ? latest.get(record.id) : undefined;
            const last = record ? lastResult(record.id) : undefined;
            const verdict = last && !last.cancelled ? last.verification : (scan?.verification_status ?? null);
            const state = !record ? { tone: "needs" as Tone, text: "Not set up" } : verdict ? (VERDICT[verdict] ?? null) : null;
            const when = scan?.scanned_at ? relativeTime(scan.scanned_at, now) : last && !last.cancelled ? "just now" : null;
            return (
              <li key={d.mount_point} className="pop-drive" data-mount={d.mount_point}>
                <span className="pop-drive-icon" aria-hidden="true">
                  <HardDrive size={16} />
                </span>
                <div className="pop-drive-main">
                  <div className="pop-drive-title">
                    <span className="pop-drive-name">{record?.label || d.name}</span>
                    {state && <Badge tone={state.tone}>{state.text}</Badge>}
                  </div>
                  {capacity}
                  {record && <span className="pop-drive-last">{when ? "Last snapshot " + when : "Never snapshotted"}</span>}
                </div>
                <div className="pop-drive-actions">
                  {record ? (
                    <Button size="sm" onClick={() => void requestSnapshot(record.id)}>
                      Snapshot
                    </Button>
                  ) : (
                    <Button size="sm" variant="primary" onClick={() => void openSetup(d.mount_point)}>
                      Set up
                    </Button>
                  )}
                </div>
                {record && (
                  <div className="pop-drive-below">
                    {driveRowItems().map((R, i) => (
                      <R key={i} driveId={record.id} mount={d.mount_point} />
                    ))}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
