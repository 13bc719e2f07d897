// The rules and sentences of the Reports tab's "Drive report" and "Share links" cards, the report
// wizard and the result dialog.
import { relativeTime } from "../../../shared/localscan/rules";
import type { ReportOutcome } from "../../../shared/reports/run";
import { SHARE_PASSWORD_MIN } from "../../../shared/reports/shares";

export const NO_SNAPSHOT = "Snapshot this drive first — a report needs its file list.";
export const NOT_CONNECTED = "Connect the drive to create a report.";
export const SHARE_NEEDS_SYNC = "Snapshot this drive and let it sync online, then you can share it.";
export const PASSWORD_TOO_SHORT = "Password must be at least 4 characters.";

/** Why "Create report" is blocked, or null when it works. */
export function createReportBlocked(connected: boolean, hasSnapshot: boolean): string | null {
  if (!connected) return NOT_CONNECTED;
  return hasSnapshot ? null : NO_SNAPSHOT;
}

export type WizardStep = "Report" | "Thumbnails" | "Output";

export function wizardSteps(contactSheet: boolean): WizardStep[] {
  return contactSheet ? ["Report", "Thumbnails", "Output"] : ["Report", "Output"];
}

/** The hint under the share form's password: shown for 1 to 3 characters. */
export function passwordHint(password: string): string | null {
  return password.length > 0 && password.length < SHARE_PASSWORD_MIN ? PASSWORD_TOO_SHORT : null;
}

export interface CaptureFacts {
  framesPerClip?: number | null;
  clipCount: number;
  capturedAt?: string | null;
  looks: number;
}

const n = (count: number, one: string, many = one + "s") => `${count} ${count === 1 ? one : many}`;

/** "<n> frame(s)/clip · <n> clips · captured <when> · <n> look(s) baked in". */
export function captureHint(c: CaptureFacts, now: number): string {
  const when = (c.capturedAt && relativeTime(c.capturedAt, now)) || "previously";
  const parts = [`${n(c.framesPerClip ?? 1, "frame")}/clip`, n(c.clipCount, "clip"), `captured ${when}`];
  if (c.looks > 0) parts.push(`${n(c.looks, "look")} baked in`);
  return parts.join(" · ");
}

/** The result dialog's lines for an outcome, in order. */
export function outcomeLines(o: ReportOutcome): string[] {
  const lines: string[] = [];
  if (o.pdfPath && o.certified) lines.push("✓ Signed report on drive");
  else if (o.pdfPath) lines.push("✓ Report PDF on drive", o.certifyError ? `Not certified: ${o.certifyError}` : "Not certified");
  else lines.push(o.driveError ? `PDF write failed: ${o.driveError}` : "PDF write failed");
  if (o.contactSheetPath) lines.push("✓ Contact sheet on drive");
  if (o.htmlPath) lines.push("✓ HTML contact sheet on drive");
  if (o.csvPath) lines.push("✓ CSV clip list on drive");
  if (o.shareUrl) lines.push(`✓ Share link · ${o.shareUrl}`);
  return [...lines, ...o.errors];
}
