// The problem report: its body, built from the form, the Mac's facts and the redaction, and
// its sending to the hosted service's "support-create-ticket".
import { currentSession, hosted } from "../hosted";
import { invoke } from "../shell";
import type { PendingCrash } from "./handover";
import { headUnits, scrubDeep, scrubText, tailUnits, type ScrubContext } from "./redact";

/** The facts of `report_context`. */
export interface ReportContext {
  app: string;
  os: string;
  arch: string;
  features: unknown;
  logTail: string;
  home: string;
  user: string;
  volumes: string[];
  volumesRoot?: string;
}

export interface ReportForm {
  message: string;
  includeLog: boolean;
  crash: PendingCrash | null;
  errorText: string | null;
}

export interface ProblemReport {
  subject: string;
  message: string;
  source: "desktop_crash" | "desktop_report";
  diagnostics: Record<string, unknown>;
}

const LOG_LIMIT = 150_000;
const SUBJECT_LIMIT = 80;
const SUBJECT_CUT = 77;
export const CRASH_TITLE = "Fennel Crag quit unexpectedly";

/** The report view's line for an attached crash: title, local time and, above 1, the count. */
export function crashLine(crash: PendingCrash): string {
  const when = new Date(crash.at).toLocaleString();
  return `${CRASH_TITLE} · ${when}${typeof crash.count === "number" && crash.count > 1 ? ` · ${crash.count} times` : ""}`;
}

export function loadReportContext(): Promise<ReportContext> {
  return invoke<ReportContext>("report_context");
}

/** The log tail's last 150,000 units, from a line start when a line feed is among them. */
export function cutLogTail(tail: string): string {
  if (tail.length <= LOG_LIMIT) return tail;
  const last = tailUnits(tail, LOG_LIMIT);
  const lf = last.indexOf("\n");
  return lf < 0 ? last : last.slice(lf + 1);
}

export function reportSubject(form: ReportForm): string {
  if (form.crash) return CRASH_TITLE;
  const base = form.message.trim() || (form.errorText ?? "").trim();
  const line = base.split("\n")[0].trim();
  if (line.length > SUBJECT_LIMIT) return headUnits(line, SUBJECT_CUT) + "...";
  return line === "" ? "Problem report" : line;
}

/** Whether the form may be sent (once the report exists and nothing is being sent). */
export function formHasContent(form: ReportForm): boolean {
  return form.message.trim() !== "" || form.crash !== null || (form.errorText !== null && form.errorText !== "");
}

export function composeProblemReport(
  form: ReportForm,
  context: ReportContext,
  redaction: ScrubContext,
  scrubbedLog?: string,
): ProblemReport {
  const diagnostics: Record<string, unknown> = { app: context.app, os: context.os, arch: context.arch, features: context.features };
  if (form.includeLog && typeof context.logTail === "string" && context.logTail.trim() !== "") {
    diagnostics.log = scrubbedLog ?? scrubText(cutLogTail(context.logTail), redaction);
  }
  if (form.crash) diagnostics.crash = scrubDeep(form.crash.report, redaction);
  const parts: string[] = [];
  const typed = form.message.trim();
  if (typed !== "") parts.push(typed);
  const err = (form.errorText ?? "").trim();
  if (err !== "") parts.push("Error shown: " + scrubText(err, redaction));
  let message = parts.join("\n\n");
  if (message === "" && form.crash) message = "Sent from the crash report.";
  return {
    subject: scrubText(reportSubject(form), redaction),
    message,
    source: form.crash ? "desktop_crash" : "desktop_report",
    diagnostics,
  };
}

export class ReportSendError extends Error {}

export interface SendDeps {
  accessToken: () => Promise<string | null>;
  projectUrl: () => string;
  /** The service's public key, which every request carries beside the user's token. */
  projectKey?: () => string;
  fetch: typeof fetch;
}

const liveDeps: SendDeps = {
  accessToken: async () => (await currentSession())?.access_token ?? null,
  projectUrl: () => (hosted() as unknown as { supabaseUrl: string }).supabaseUrl,
  projectKey: () => (hosted() as unknown as { supabaseKey: string }).supabaseKey,
  fetch: (...a) => globalThis.fetch(...a),
};

export async function sendProblemReport(report: ProblemReport, deps: SendDeps = liveDeps): Promise<{ shortId: string }> {
  const token = await deps.accessToken().catch(() => null);
  if (!token) throw new ReportSendError("Sign in to send a report.");
  let res: Response;
  try {
    res = await deps.fetch(`${deps.projectUrl().replace(/\/+$/, "")}/functions/v1/support-create-ticket`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${token}`,
        ...(deps.projectKey ? { apikey: deps.projectKey() } : {}),
      },
      body: JSON.stringify(report),
    });
  } catch (e) {
    throw new ReportSendError(e instanceof Error ? e.message : String(e));
  }
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await res.text());
    if (parsed && typeof parsed === "object") body = parsed as Record<string, unknown>;
  } catch {
    body = {};
  }
  const shortId = body.shortId;
  if (res.status < 200 || res.status > 299 || (typeof shortId !== "string" && typeof shortId !== "number")) {
    const err = body.error;
    throw new ReportSendError(typeof err === "string" && err !== "" ? err : `The report did not send (${res.status}).`);
  }
  return { shortId: String(shortId) };
}
