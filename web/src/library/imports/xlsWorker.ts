// Reads an .xls workbook into sheets of shown texts, away from the page: the lead ends this
// worker when it takes too long, and nothing it parses reaches the page but arrays of texts.
import { read, utils } from "xlsx";

self.onmessage = (e: MessageEvent<ArrayBuffer>) => {
  try {
    const wb = read(new Uint8Array(e.data), { type: "array", cellNF: true, cellText: true, cellDates: false });
    const sheets = wb.SheetNames.map((name) => {
      const rows = utils.sheet_to_json<unknown[]>(wb.Sheets[name], { header: 1, raw: false, defval: "", blankrows: true });
      return { name: String(name), cells: rows.map((r) => (Array.isArray(r) ? r.map((c) => String(c ?? "")) : [])) };
    });
    postMessage({ sheets });
  } catch (err) {
    postMessage({ error: err instanceof Error ? err.message : String(err) });
  }
};
