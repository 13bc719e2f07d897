// The contact sheet: every clip of a snapshot with its stills and caption, grouped by folder, as
// PDF pages (a document of its own or appended to a report), a self-contained HTML page and a
// CSV clip list.
import type { jsPDF } from "jspdf";
import type { ClipMeta } from "../../search/query";

export interface SheetClip {
  name: string;
  /** Lower-case extension. */
  ext: string;
  /** Base64 JPEG stills. */
  frames: string[];
  sizeBytes: number | null;
  modifiedMs: number | null;
  meta: ClipMeta | null;
  posterFraction: number | null;
  /** Base64 JPEG of the clapperboard crop. */
  slate: string | null;
  /** The clip's look, when one was applied. */
  look?: string | null;
}

export interface SheetFolder { path: string; clips: SheetClip[] }

export interface SheetData {
  title: string;
  driveCragId: string | null;
  capturedAt: string;
  generatedAt: string;
  reportId: string;
  generatedBy: string | null;
  folders: SheetFolder[];
  clipCount: number;
  decodedCount: number;
  truncated: number;
  luts: string[];
  renders: string[];
  showTimecode?: boolean;
  cameraDetail?: boolean;
}

export type SheetProgress = (done: number, total: number) => void;

/** Adds the sheet's pages after the document's current last page (page 1 of a fresh document is
 * used when `firstPage` is 1); answers the last page's number. Yields to the event loop every 5 clips. */
export async function layoutContactSheet(doc: jsPDF, sheet: SheetData, firstPage: number, progress?: SheetProgress): Promise<number> {
  void doc; void sheet; void firstPage; void progress;
  throw new Error("not built yet");
}

/** The contact sheet as a PDF of its own. */
export async function renderContactSheetPdf(sheet: SheetData, progress?: SheetProgress): Promise<Uint8Array> {
  void sheet; void progress;
  throw new Error("not built yet");
}

/** The HTML page: one self-contained document, stills embedded, a small filter/zoom script. */
export function contactSheetHtml(sheet: SheetData): string {
  void sheet;
  throw new Error("not built yet");
}

/** The CSV clip list, CR LF line ends. */
export function contactSheetCsv(sheet: SheetData): string {
  void sheet;
  throw new Error("not built yet");
}
