// Hands a text to the problem report: kept for the report page, which the library opens.
import { invoke } from "../shell";
import { fireLocal, LocalEvent } from "../frame/events";
import { writeKey } from "../frame/storage";

export const REPORT_ERROR_KEY = "fc.reportError";
const TEXT_LIMIT = 4000;

export function reportError(text: string, now: () => number = Date.now): void {
  writeKey(REPORT_ERROR_KEY, JSON.stringify({ text: text.slice(0, TEXT_LIMIT), at: now() }));
  fireLocal(LocalEvent.reportError);
  invoke("open_library", { route: "/report?error=1" }).catch(() => {});
}
