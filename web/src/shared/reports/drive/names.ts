// File names of a drive report's outputs. Report ids come from the hosted service or are made
// here; either way only A-Z, a-z, 0-9, "_" and "-" reach a file name, so an id can never name a
// folder above the output folder or a hidden file.

/** An id as it may enter a file name: every other character becomes "_"; empty becomes "report". */
export function safeReportId(id: string): string {
  const s = id.replace(/[^A-Za-z0-9_-]/g, "_");
  return s === "" ? "report" : s;
}

/** The label part of a local report id: runs of other characters become one "_", outer "_"
 * trimmed, at most 32 characters, "drive" when nothing is left. */
export function reportLabelPart(label: string | null | undefined): string {
  const s = (label ?? "")
    .replace(/[^A-Za-z0-9_-]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 32);
  return s === "" ? "drive" : s;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** "FC-DR-<YYYYMMDD>-<HHMMSS>-<label>" from the run's start in the local time zone. */
export function localReportId(at: Date, label: string | null | undefined): string {
  const date = `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}`;
  const time = `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `FC-DR-${date}-${time}-${reportLabelPart(label)}`;
}

export interface ReportFileNames {
  pdf: string;
  contactSheetPdf: string;
  html: string;
  csv: string;
}

/** The four output names of a report id (made safe first). */
export function reportFileNames(reportId: string): ReportFileNames {
  const id = safeReportId(reportId);
  return { pdf: `${id}.pdf`, contactSheetPdf: `${id} Contact Sheet.pdf`, html: `${id}.html`, csv: `${id}.csv` };
}

/** "<folder>/<name>" without doubling a trailing "/" of the folder. */
export function outputPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}
