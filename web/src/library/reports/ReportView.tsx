// The library's "Report a Problem" view: a short form sent as a support ticket, with the Mac's
// facts, the redacted log tail and any attached crash or error text.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { DRIVE_RECORDS_KEY, fetchDriveRecords, type DriveRecord } from "../../shared/drives/records";
import { LocalEvent, onLocal } from "../../shared/frame/events";
import { onStorageKey } from "../../shared/frame/storage";
import { errorText } from "../../shared/shell";
import {
  findPendingCrash,
  markCrashSeen,
  REPORT_ERROR_KEY,
  takeHandedCrash,
  takeReportError,
  type PendingCrash,
} from "../../shared/reports/handover";
import {
  composeProblemReport,
  crashLine,
  cutLogTail,
  formHasContent,
  loadReportContext,
  sendProblemReport,
  type ReportContext,
} from "../../shared/reports/problem";
import { redactionContext, scrubText } from "../../shared/reports/redact";
import type { ViewProps } from "../frame/views";
import "./reports.css";

const labelsOf = (records: readonly DriveRecord[] | undefined): string[] =>
  (records ?? []).map((r) => r.label ?? "").filter((l) => l !== "");

export function ReportView({ route }: ViewProps) {
  const client = useQueryClient();
  const [context, setContext] = useState<ReportContext | null>(null);
  const [contextError, setContextError] = useState<string | null>(null);
  const [labels, setLabels] = useState<string[]>(() => labelsOf(client.getQueryData<DriveRecord[]>(DRIVE_RECORDS_KEY)));
  const [crash, setCrash] = useState<PendingCrash | null>(null);
  const [errorAttached, setErrorAttached] = useState<string | null>(null);
  const [message, setMessage] = useState("");
  const [includeLog, setIncludeLog] = useState(true);
  const [showPayload, setShowPayload] = useState(false);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const textArea = useRef<HTMLTextAreaElement | null>(null);
  const crashFlag = route.crash === true;

  useEffect(() => {
    let gone = false;
    loadReportContext().then(
      (c) => !gone && setContext(c),
      (e) => !gone && setContextError(errorText(e)),
    );
    fetchDriveRecords().then(
      (records) => !gone && setLabels(labelsOf(records)),
      () => {},
    );
    const handed = takeHandedCrash();
    if (handed) setCrash(handed);
    else if (crashFlag) void findPendingCrash().then((c) => !gone && c && setCrash(c));
    return () => {
      gone = true;
    };
  }, [crashFlag]);

  useEffect(() => {
    const first = takeReportError(Date.now());
    if (first !== null) setErrorAttached(first);
    const take = () => {
      const text = takeReportError(Date.now());
      if (text !== null) {
        setErrorAttached(text);
        setSent(null);
      }
    };
    const offLocal = onLocal(LocalEvent.reportError, take);
    const offStorage = onStorageKey(REPORT_ERROR_KEY, (v) => v !== null && take());
    return () => {
      offLocal();
      offStorage();
    };
  }, []);

  const redaction = useMemo(() => (context ? redactionContext(context, labels) : null), [context, labels]);
  // The log is redacted once per context, labels and switch, never per keystroke.
  const scrubbedLog = useMemo(
    () =>
      context && redaction && includeLog && typeof context.logTail === "string" && context.logTail.trim() !== ""
        ? scrubText(cutLogTail(context.logTail), redaction)
        : undefined,
    [context, redaction, includeLog],
  );
  const form = { message, includeLog, crash, errorText: errorAttached };
  const report = context && redaction ? composeProblemReport(form, context, redaction, scrubbedLog) : null;
  const payload = showPayload && report ? JSON.stringify(report, null, 2) : "";

  useEffect(() => {
    if (context) textArea.current?.focus();
  }, [context !== null]);

  const send = async () => {
    if (!report) return;
    setSending(true);
    setSendError(null);
    try {
      const { shortId } = await sendProblemReport(report);
      if (crash) markCrashSeen(crash);
      setSent(shortId);
    } catch (e) {
      setSendError(errorText(e));
    } finally {
      setSending(false);
    }
  };

  let body;
  if (sent !== null) {
    body = (
      <div className="rep-sent" data-testid="report-sent">
        <div className="rep-sent-id">{`Sent · #${sent}`}</div>
        <div className="rep-note">Replies go to your account email.</div>
      </div>
    );
  } else if (contextError !== null) {
    body = (
      <div className="rep-error" role="alert">
        {contextError}
      </div>
    );
  } else if (!context) {
    body = (
      <div className="rep-loading" role="status">
        Loading…
      </div>
    );
  } else {
    body = (
      <div className="rep-form">
        {crash && (
          <div className="rep-crash" data-testid="report-crash">
            {crashLine(crash)}
          </div>
        )}
        {errorAttached !== null && (
          <div className="rep-attached" data-testid="report-error-text">
            <pre>{errorAttached}</pre>
            <button type="button" className="set-button" onClick={() => setErrorAttached(null)}>
              Remove
            </button>
          </div>
        )}
        <textarea
          ref={textArea}
          rows={6}
          className="rep-message"
          aria-label="Message"
          placeholder={crash ? "What were you doing?" : "What happened?"}
          value={message}
          onChange={(e) => setMessage(e.target.value)}
        />
        <label className="rep-check">
          <input type="checkbox" checked={includeLog} onChange={(e) => setIncludeLog(e.target.checked)} /> Include app log
        </label>
        <button type="button" className="set-link" onClick={() => setShowPayload(!showPayload)}>
          {showPayload ? "Hide what's sent" : "See what's sent"}
        </button>
        {showPayload && (
          <pre className="rep-payload" data-testid="report-payload">
            {payload}
          </pre>
        )}
        {sendError !== null && (
          <div className="rep-error" role="alert">
            {sendError}
          </div>
        )}
        <div className="rep-buttons">
          {crash && (
            <button
              type="button"
              className="set-button"
              disabled={sending}
              onClick={() => {
                markCrashSeen(crash);
                setCrash(null);
              }}
            >
              Don't Send
            </button>
          )}
          <button
            type="button"
            className="set-button rep-send"
            disabled={!report || sending || !formHasContent(form)}
            onClick={() => void send()}
          >
            {sending ? "Sending…" : "Send"}
          </button>
        </div>
      </div>
    );
  }

  return (
    <section className="lib-view set-page rep-page" data-testid="view-report">
      <div className="set-overline">Fennel Crag</div>
      <h1 className="lib-view-title">Report a Problem</h1>
      {body}
    </section>
  );
}
