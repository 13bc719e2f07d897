// The size format of the pages: under 1000 bytes "N B"; otherwise divided by 1000 for each larger
// unit (KB, MB, GB, TB) while it is 1000 or more, with one decimal below 10 and none from 10 on.
const UNITS = ["KB", "MB", "GB", "TB"];

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1000) return `${Math.max(0, Math.round(Number.isFinite(bytes) ? bytes : 0))} B`;
  let v = bytes / 1000;
  let unit = 0;
  while (v >= 1000 && unit < UNITS.length - 1) {
    v /= 1000;
    unit++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[unit]}`;
}
