// A remote print job until label printing is built here: it checks the request and names an
// unknown format; a request for a known format ends as not printed.
import type { JobOutcome } from "./agent";

/** The label formats this version knows, by id. */
export const LABEL_FORMAT_IDS: readonly string[] = [
  "avery_5160", "avery_5163", "dymo_30252", "dymo_30334", "brother_dk1201", "brother_dk1209", "dymo_30336",
  "brother_dk1204", "dymo_durable_25x54", "brother_dk2113", "dymo_30256", "brother_dk1202",
];

export async function printRemoteLabels(_driveId: string | null, params: Record<string, unknown> | null, userId: string | null): Promise<JobOutcome> {
  if (!userId) return { ok: false, error: "That Mac is not signed in." };
  const format = params && typeof params.format_id === "string" ? params.format_id : "";
  if (!format) return { ok: false, error: "That print request arrived without a label format." };
  if (!LABEL_FORMAT_IDS.includes(format)) return { ok: false, error: "This version of the app does not know the " + format + " label format." };
  return { ok: false, error: "The label did not print." };
}
