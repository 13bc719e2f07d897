// The Reports tab's "Drive report" card: "Create report" opens the wizard when the drive is
// connected and has a synced snapshot; otherwise a click shows why for 6 seconds.
import { useEffect, useState } from "react";
import type { DrivePageProps } from "../slots";
import { useLatestScanId } from "./reportData";
import { createReportBlocked } from "./reportTexts";
import { ReportWizard } from "./ReportWizard";
import "../../reports/reports.css";

export function DriveReportCard(props: DrivePageProps) {
  const { record, mount } = props;
  const latest = useLatestScanId(record.id);
  const [reason, setReason] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const blocked = createReportBlocked(mount !== null, latest.data != null);
  useEffect(() => {
    if (!reason) return;
    const t = setTimeout(() => setReason(null), 6000);
    return () => clearTimeout(t);
  }, [reason]);
  return (
    <div className="lib-card" data-testid="drive-report">
      <h3>Drive report</h3>
      <p>Generate a PDF with the custody timeline, drive identity, and a contact sheet of every video and photo.</p>
      <button
        type="button"
        title="Create a PDF report"
        data-blocked={blocked !== null}
        className={blocked ? "blocked" : undefined}
        onClick={() => (blocked ? setReason(blocked) : setOpen(true))}
      >
        Create report
      </button>
      {reason && (
        <span role="alert" className="rep-blocked">
          {reason}
        </span>
      )}
      {open && <ReportWizard {...props} onClose={() => setOpen(false)} />}
    </div>
  );
}
