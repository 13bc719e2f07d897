// The result dialog of finished drive reports: the first stored job, then the next ones, each
// forgotten by "Dismiss" (or a click outside, or Escape), "View report" (opens the PDF) or "View drive".
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { errorText, invoke, openedOrExplained } from "../../shared/shell";
import { relativeTime } from "../../shared/localscan/rules";
import { forgetReportJob, listReportJobs, onReportJob, type ReportJob } from "../../shared/reports/jobs";
import { snapshotSharesKey } from "../../shared/reports/shares";
import { navigate } from "../frame/router";
import { outcomeLines } from "../drive/reports/reportTexts";
import { Button, Dialog } from "../../shared/ui";
import "./reports.css";

export function ReportResultDialog() {
  const client = useQueryClient();
  const [jobs, setJobs] = useState<ReportJob[]>(listReportJobs);
  const [error, setError] = useState<string | null>(null);
  useEffect(
    () =>
      onReportJob((job) => {
        if (job.outcome.kind === "ok" && job.outcome.outcome.shareUrl)
          void client.invalidateQueries({ queryKey: snapshotSharesKey(job.driveId) });
        setJobs(listReportJobs());
      }),
    [client],
  );
  const job = jobs[0];
  if (!job) return null;
  const forget = () => {
    forgetReportJob(job.driveId);
    setError(null);
    setJobs(listReportJobs());
  };
  const ok = job.outcome.kind === "ok" ? job.outcome.outcome : null;
  const pdf = ok?.pdfPath ?? null;
  const view = async () => {
    try {
      await invoke("plugin:opener|open_path", { path: pdf });
    } catch (e) {
      setError(`Couldn’t open the report. ${errorText(e)}`);
      return;
    }
    try {
      await openedOrExplained(pdf!);
      forget();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && forget()}
      title={ok ? "Report ready" : "Report failed"}
      description={
        <>
          {job.driveName} · {relativeTime(job.finishedAt, Date.now())}
        </>
      }
      noClose
      width={480}
      className="rep-result"
      data-testid="report-result"
      footer={
        <>
          <Button onClick={forget}>Dismiss</Button>
          {pdf ? (
            <Button variant="primary" onClick={() => void view()}>
              View report
            </Button>
          ) : (
            <Button
              variant="primary"
              onClick={() => {
                navigate(["drive", job.driveId, "reports"]);
                forget();
              }}
            >
              View drive
            </Button>
          )}
        </>
      }
    >
      {ok ? outcomeLines(ok).map((l, i) => <p key={i}>{l}</p>) : <p>{job.outcome.kind === "error" ? job.outcome.message : ""}</p>}
      {error && (
        <p role="alert" className="rep-error">
          {error}
        </p>
      )}
      {jobs.length > 1 && <p className="rep-note">{jobs.length - 1} more waiting</p>}
    </Dialog>
  );
}
