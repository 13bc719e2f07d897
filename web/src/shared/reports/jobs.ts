// The stored outcomes of finished drive report runs ("fc.reportJobs"): at most one per drive, the
// newest last; each write fires "fc:report-job-done" in this window.
import { LocalEvent, fireLocal, onLocal } from "../frame/events";
import { readJson, writeKey } from "../frame/storage";
import type { ReportOutcome } from "./run";

export const REPORT_JOBS_KEY = "fc.reportJobs";

export interface ReportJob {
  driveId: string;
  driveName: string;
  outcome: { kind: "ok"; outcome: ReportOutcome } | { kind: "error"; message: string };
  finishedAt: string;
}

export function listReportJobs(): ReportJob[] {
  const v = readJson<unknown>(REPORT_JOBS_KEY);
  return Array.isArray(v)
    ? (v.filter((j) => j && typeof j === "object" && typeof (j as ReportJob).driveId === "string") as ReportJob[])
    : [];
}

export function recordReportJob(job: ReportJob): void {
  writeKey(REPORT_JOBS_KEY, JSON.stringify([...listReportJobs().filter((j) => j.driveId !== job.driveId), job]));
  fireLocal(LocalEvent.reportJobDone, job);
}

export function forgetReportJob(driveId: string): void {
  writeKey(REPORT_JOBS_KEY, JSON.stringify(listReportJobs().filter((j) => j.driveId !== driveId)));
}

export function onReportJob(callback: (job: ReportJob) => void): () => void {
  return onLocal<ReportJob>(LocalEvent.reportJobDone, callback);
}
