// The popover's This Mac row, below the drive rows: the scan's state, opening its space map, and
// "Snapshot" / "Stop".
import { useEffect, useState } from "react";
import { emit } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { openSpaceMap, thisMacVolumeKey } from "../../shared/localscan";
import { compactCount, relativeTime } from "../../shared/localscan/rules";
import { useThisMac } from "./store";
import { Laptop, LoaderCircle } from "lucide-react";
import { Button } from "../../shared/ui";
import "./thismac.css";

export function ThisMacRow() {
  const { record, scans, run } = useThisMac();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  if (!record) return null;
  const scanning = run !== null && run.mount === record.mount_point;
  const latest = scans[0];
  const meta = scanning ? "Scanning… " + compactCount(run.files) : latest ? relativeTime(latest.scannedAt, now) : "Not scanned yet";
  const body = (
    <>
      <span className="pop-drive-name">
        <Laptop size={14} aria-hidden="true" className="pop-thismac-icon" />
        {record.name}
      </span>
      <span className="pop-thismac-meta" data-testid="thismac-meta">
        {meta}
      </span>
    </>
  );
  return (
    <div className="pop-drive pop-thismac" data-testid="thismac-row">
      {latest && !scanning ? (
        <button
          type="button"
          className="pop-thismac-open"
          onClick={() => void openSpaceMap(thisMacVolumeKey(record), record.mount_point, record.name)}
        >
          {body}
        </button>
      ) : (
        <div className="pop-thismac-open">{body}</div>
      )}
      {scanning ? (
        <span className="pop-thismac-actions">
          <LoaderCircle className="ui-spin" size={14} aria-hidden="true" />
          <Button size="sm" className="pop-btn" onClick={() => void emit(AgentEvent.cancelScan, null)}>
            Stop
          </Button>
        </span>
      ) : (
        <Button
          size="sm"
          className="pop-btn"
          onClick={() => void emit(AgentEvent.requestLocalScan, { volumeKey: thisMacVolumeKey(record) })}
        >
          Snapshot
        </Button>
      )}
    </div>
  );
}
