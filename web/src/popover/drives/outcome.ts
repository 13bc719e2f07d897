// What a drive's row says after its task: the outcome's summary (files recorded, the verdict)
// and when, in words that are re-read as time passes.

/** "just now", "12 min ago", "3 h ago", "2 d ago" for a time in milliseconds; "" without one. */
export function relativeTime(at: number | string | null | undefined, now: number): string {
  if (at === null || at === undefined || at === "") return "";
  const t = typeof at === "number" ? at : Date.parse(at);
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  if (s < 86400) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " d ago";
}

/** The row's line for a finished snapshot or verify: "{summary} · {when}". */
export function outcomeLine(summary: string, at: number, now: number): string {
  return `${summary} · ${relativeTime(at, now)}`;
}
