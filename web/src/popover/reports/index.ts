// The popover's part of drive reports: it runs the verify queue, so it keeps the share passwords
// of queued reports, in memory only, from the moment the page loads.
import { keepQueuedSharePasswords } from "../../shared/reports/run";

export function registerReportRuns(): void {
  keepQueuedSharePasswords();
}
