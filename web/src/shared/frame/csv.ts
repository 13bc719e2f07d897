// The one CSV writer of every export the pages write (the missing-files list, a backup set's
// file list, the contact sheet's clip list), so that each is as safe to open in a spreadsheet.

/**
 * One CSV field, written as text. A value that begins with "=", "+", "-", "@", a tab or a carriage
 * return gets a leading "'" so that spreadsheets do not read it as a formula; one that holds a
 * double quote, a comma, a line feed or a carriage return is put in double quotes with its inner
 * quotes doubled. Null and undefined are empty.
 */
export function csvField(v: unknown): string {
  let s = v === null || v === undefined ? "" : String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[",\n\r]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

/** One CSV line (without its line end) of `values`, each written by `csvField`. */
export function csvRow(values: readonly unknown[]): string {
  return values.map(csvField).join(",");
}
