// The formats of the drive report pages: sizes, dates, counts.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

/** "—" for none, "0 B", else decimal units with one decimal dropped when 0 ("1.5 GB", "2 TB"). */
export function reportSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "—";
  if (bytes === 0) return "0 B";
  let v = Math.abs(bytes);
  let u = 0;
  while (v >= 1000 && u < SIZE_UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  let s = (Math.round(v * 10) / 10).toFixed(1);
  if (s.endsWith(".0")) s = s.slice(0, -2);
  return `${bytes < 0 ? "-" : ""}${s} ${SIZE_UNITS[u]}`;
}

const valid = (iso: string | null | undefined): Date | null => {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
};

/** "Mar 17, 2026" in the local time zone; "—" for none or an invalid value. */
export function reportDate(iso: string | null | undefined): string {
  const d = valid(iso);
  return d ? d.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }) : "—";
}

/** "Mar 17, 2026, 09:15 AM" in the local time zone; "—" for none or an invalid value. */
export function reportDateTime(iso: string | null | undefined): string {
  const d = valid(iso);
  if (!d) return "—";
  const time = d.toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", hour12: true });
  return `${reportDate(iso)}, ${time}`;
}

export function reportCount(n: number): string {
  return new Intl.NumberFormat("en-US").format(n);
}

/** "1 file", "12,345 files". */
export function plural(n: number, word: string, many = word + "s"): string {
  return `${reportCount(n)} ${n === 1 ? word : many}`;
}
