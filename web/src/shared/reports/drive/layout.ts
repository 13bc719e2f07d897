// The drive report's pages on A4 portrait in millimetres: the cover, the body sections and the
// appendix, drawn with jsPDF in the four IBM Plex subsets.
import { jsPDF } from "jspdf";
import type { ReportRecord } from "./record";
import type { SheetData } from "./sheet";

/** A new A4 portrait, millimetre, compressed document. */
export function newReportDocument(): jsPDF {
  return new jsPDF({ orientation: "portrait", unit: "mm", format: "a4", compress: true });
}

/** Draws the cover on page 1 and the body after it; answers the last page's number. */
export function layoutDriveReport(doc: jsPDF, r: ReportRecord): number {
  void doc; void r;
  throw new Error("not built yet");
}

/** The gap before each section heading, in millimetres. */
export function pickSectionGap(r: ReportRecord): number {
  void r;
  throw new Error("not built yet");
}

/** Draws the body pages after the cover; answers the last page's number. */
export function layoutReportBody(doc: jsPDF, r: ReportRecord, gap: number): number {
  void doc; void r; void gap;
  throw new Error("not built yet");
}

/** The report (not certified) as PDF bytes, with the contact sheet appended when given. */
export async function renderDriveReportPdf(r: ReportRecord, sheet?: SheetData | null,
  progress?: (done: number, total: number) => void): Promise<Uint8Array> {
  void r; void sheet; void progress;
  throw new Error("not built yet");
}
