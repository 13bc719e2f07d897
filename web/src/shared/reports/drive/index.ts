// Drive reports built on this machine: the record, the PDF pages, the contact sheet and the
// output file names.
export * from "./names";
export * from "./record";
export * from "./format";
export { registerPlexFonts, printable } from "./fonts";
export { newReportDocument, layoutDriveReport, layoutReportBody, pickSectionGap, renderDriveReportPdf } from "./layout";
export {
  layoutContactSheet,
  renderContactSheetPdf,
  contactSheetHtml,
  contactSheetCsv,
  type SheetData,
  type SheetClip,
  type SheetFolder,
  type SheetProgress,
} from "./sheet";
export { gatherContactSheet, type GatherOptions, type GatherResult } from "./gather";
