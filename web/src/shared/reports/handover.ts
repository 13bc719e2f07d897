// What the two windows hand each other through the pages' storage for a problem report: an
// error text the user chose to report, the crash the popover offered, and the moment up to
// which crashes count as dealt with.
import { invoke } from "../shell";
import { fireLocal, LocalEvent } from "../frame/events";
import { readKey, removeKey, writeKey } from "../frame/storage";
import { headUnits } from "./redact";

export const REPORT_ERROR_KEY = "fc.reportError";
export const CRASH_SEEN_KEY = "fc.crashSeenAt";
export const CRASH_FOR_REPORT_KEY = "fc.crashForReport";
const TEXT_LIMIT = 4000;
const ERROR_FRESH_MS = 60_000;

/** A crash the agent found (`pending_crash`). */
export interface PendingCrash {
  id: string;
  at: number;
  count?: number;
  report: unknown;
}

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
let call: Call = (cmd, args) => invoke(cmd, args ?? {});
/** Replaces the command client (tests); answers the restore. */
export function setReportInvoke(fn: Call): () => void {
  const before = call;
  call = fn;
  return () => {
    call = before;
  };
}

/** Hands an error text to the report view and opens it. */
export function reportErrorText(text: string, now: () => number = Date.now): void {
  writeKey(REPORT_ERROR_KEY, JSON.stringify({ text: headUnits(text, TEXT_LIMIT), at: now() }));
  try {
    fireLocal(LocalEvent.reportError);
  } catch {
    // a page without the event still finds the text on entry
  }
  call("open_library", { route: "/report?error=1" }).catch(() => {});
}

/** The handed-over error text, when it is at most 60 s old; the key is consumed. */
export function takeReportError(now: number): string | null {
  const raw = readKey(REPORT_ERROR_KEY);
  if (raw === null) return null;
  removeKey(REPORT_ERROR_KEY);
  try {
    const v = JSON.parse(raw) as { text?: unknown; at?: unknown };
    if (typeof v.text !== "string" || typeof v.at !== "number") return null;
    return now - v.at <= ERROR_FRESH_MS ? v.text : null;
  } catch {
    return null;
  }
}

/** Crashes at or before this moment are not offered; the first lookup ever stores `now`. */
export function crashSeenSince(now: number): number {
  const raw = readKey(CRASH_SEEN_KEY);
  const v = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (Number.isFinite(v)) return v;
  writeKey(CRASH_SEEN_KEY, String(now));
  return now;
}

export async function findPendingCrash(now: number = Date.now()): Promise<PendingCrash | null> {
  try {
    const found = await call("pending_crash", { sinceMs: crashSeenSince(now) });
    return isCrash(found) ? found : null;
  } catch {
    return null;
  }
}

export function markCrashSeen(crash: PendingCrash, now: number = Date.now()): void {
  writeKey(CRASH_SEEN_KEY, String(Math.max(crash.at, crashSeenSince(now))));
  if (crash.id.startsWith("panic-")) call("dismiss_panic_marker", {}).catch(() => {});
}

export function handCrashToReport(crash: PendingCrash): void {
  writeKey(CRASH_FOR_REPORT_KEY, JSON.stringify(crash));
}

function isCrash(v: unknown): v is PendingCrash {
  return !!v && typeof v === "object" && typeof (v as PendingCrash).id === "string" && typeof (v as PendingCrash).at === "number";
}

export function takeHandedCrash(): PendingCrash | null {
  const raw = readKey(CRASH_FOR_REPORT_KEY);
  if (raw === null) return null;
  removeKey(CRASH_FOR_REPORT_KEY);
  try {
    const v: unknown = JSON.parse(raw);
    return isCrash(v) ? v : null;
  } catch {
    return null;
  }
}
