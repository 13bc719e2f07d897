// Reading a spreadsheet of drives into sheets of text cells: CSV, .xlsx (with the cells' number
// formats rendered, so '0 "TB"' reads "2 TB" and a date as shown) and .xls (read in a worker that
// is ended after a time limit, since that reader has known flaws on crafted files).

export interface ReadSheet {
  name: string;
  cells: string[][];
  /** Rows with a non-blank cell, less the header. */
  rowCount: number;
}

export class SheetReadError extends Error {}

export const XLS_TIME_LIMIT_MS = 20_000;

const blankRow = (r: readonly string[]) => r.every((c) => c.trim() === "");
const countRows = (cells: string[][]) => Math.max(0, cells.filter((r) => !blankRow(r)).length - 1);
const sheetOf = (name: string, cells: string[][]): ReadSheet => ({ name, cells, rowCount: countRows(cells) });

export function extensionOf(path: string): string {
  const base = path.split("/").pop() ?? path;
  const dot = base.lastIndexOf(".");
  return dot < 0 ? "" : base.slice(dot + 1).toLowerCase();
}

/** The sheets of a file; raises SheetReadError with the sentence to show. */
export async function readSpreadsheet(name: string, bytes: ArrayBuffer): Promise<ReadSheet[]> {
  const ext = extensionOf(name);
  if (ext !== "csv" && ext !== "xlsx" && ext !== "xls") throw new SheetReadError("Choose a .csv, .xlsx or .xls file.");
  if (ext === "csv") {
    const { default: Papa } = await import("papaparse");
    const parsed = Papa.parse<string[]>(new TextDecoder().decode(bytes), { skipEmptyLines: true });
    const cells = parsed.data.map((r) => r.map((c) => String(c ?? "")));
    if (cells.length === 0) throw new SheetReadError("The file appears to be empty.");
    return [sheetOf(name.split("/").pop() ?? name, cells)];
  }
  return ext === "xlsx" ? readXlsx(bytes) : readXls(bytes);
}

/** Days since 1899-12-30, the serial number spreadsheet formats count dates in. */
const serialOf = (d: Date) => (d.getTime() - Date.UTC(1899, 11, 30)) / 86_400_000;

async function readXlsx(bytes: ArrayBuffer): Promise<ReadSheet[]> {
  const [{ default: ExcelJS }, SSF] = await Promise.all([import("exceljs"), import("ssf")]);
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes);
  const out: ReadSheet[] = [];
  wb.eachSheet((ws) => {
    const cells: string[][] = [];
    ws.eachRow({ includeEmpty: true }, (row, n) => {
      const texts: string[] = [];
      row.eachCell({ includeEmpty: true }, (cell, col) => {
        texts[col - 1] = cellText(cell.value, cell.numFmt, SSF);
      });
      cells[n - 1] = Array.from(texts, (t) => t ?? "");
    });
    out.push(
      sheetOf(
        ws.name,
        Array.from(cells, (r) => r ?? []),
      ),
    );
  });
  return out;
}

type Ssf = { format: (fmt: string, v: number) => string };

/** A cell's text: numbers and dates with a format other than "General" as the format shows them. */
function cellText(value: unknown, numFmt: string | undefined, ssf: Ssf): string {
  if (value === null || value === undefined) return "";
  const fmt = numFmt && numFmt !== "General" ? numFmt : null;
  if (typeof value === "number") return fmt ? (safeFormat(ssf, fmt, value) ?? String(value)) : String(value);
  if (value instanceof Date) return fmt ? (safeFormat(ssf, fmt, serialOf(value)) ?? value.toISOString()) : value.toISOString();
  if (typeof value === "object") {
    const v = value as { richText?: { text: string }[]; text?: unknown; result?: unknown; hyperlink?: string };
    if (Array.isArray(v.richText)) return v.richText.map((t) => t.text).join("");
    if (v.result !== undefined) return cellText(v.result, numFmt, ssf);
    if (v.text !== undefined) return String(v.text);
    return "";
  }
  return String(value);
}

function safeFormat(ssf: Ssf, fmt: string, v: number): string | null {
  try {
    return ssf.format(fmt, v);
  } catch {
    return null;
  }
}

function readXls(bytes: ArrayBuffer): Promise<ReadSheet[]> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL("./xlsWorker.ts", import.meta.url), { type: "module" });
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error("reading it took too long"));
    }, XLS_TIME_LIMIT_MS);
    worker.onmessage = (e: MessageEvent<{ sheets?: { name: string; cells: string[][] }[]; error?: string }>) => {
      clearTimeout(timer);
      worker.terminate();
      if (e.data.error !== undefined) reject(new Error(e.data.error));
      else resolve((e.data.sheets ?? []).map((s) => sheetOf(s.name, s.cells)));
    };
    worker.onerror = (e) => {
      clearTimeout(timer);
      worker.terminate();
      reject(new Error(e.message || "the reader stopped"));
    };
    worker.postMessage(bytes, [bytes]);
  });
}
