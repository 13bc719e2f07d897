import ExcelJS from "exceljs";
import { describe, expect, it } from "vitest";
import { readSpreadsheet, SheetReadError } from "./sheetRead";

const bytes = (s: string) => new TextEncoder().encode(s).buffer as ArrayBuffer;

describe("reading spreadsheets", () => {
  it("shows a workbook's formatted numbers and dates as the sheet shows them, and counts rows past the header", async () => {
    const wb = new ExcelJS.Workbook();
    const ws = wb.addWorksheet("Drives");
    ws.addRow(["Name", "Capacity", "Bought", "Serial"]);
    const r = ws.addRow(["Alpha", 2, new Date(Date.UTC(2024, 0, 15)), 12345]);
    r.getCell(2).numFmt = '0 "TB"';
    r.getCell(3).numFmt = "mmm d, yyyy";
    ws.addRow([]);
    ws.addRow(["Beta", 500]);
    wb.addWorksheet("Empty");
    const [drives, empty] = await readSpreadsheet("list.xlsx", (await wb.xlsx.writeBuffer()) as ArrayBuffer);
    expect(drives.cells[1]).toEqual(["Alpha", "2 TB", "Jan 15, 2024", "12345"]);
    expect(drives.rowCount).toBe(2);
    expect([empty.name, empty.rowCount]).toEqual(["Empty", 0]);
  });

  it.each<[string, string, string]>([
    ["notes.txt", "a,b", "Choose a .csv, .xlsx or .xls file."],
    ["empty.csv", "\n\n", "The file appears to be empty."],
  ])("%s is refused: %s", async (name, text, message) => {
    await expect(readSpreadsheet(name, bytes(text))).rejects.toThrow(new SheetReadError(message));
  });

  it("reads quoted CSV cells and skips empty lines", async () => {
    const [s] = await readSpreadsheet("/home/a/drives.CSV", bytes('Name,Notes\n\n"Disk, 1","say ""hi"""\n'));
    expect([s.name, s.cells]).toEqual([
      "drives.CSV",
      [
        ["Name", "Notes"],
        ["Disk, 1", 'say "hi"'],
      ],
    ]);
  });
});
