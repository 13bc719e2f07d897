// The run of one drive report: the one-drive-task lock (or the verify queue behind the running
// task), a certified report from the hosted service or, when the service cannot be reached, one
// built here, the optional outputs written through the agent's file commands onto the output
// folder, the events both windows follow, and the stored outcome.
import { emit, errorText, invoke, listen, writeBinaryFile } from "../shell";
import { AgentEvent, ReportEvent } from "../frame/events";
import { notifyUser } from "../frame/notifier";
import { HostedError, invokeFunction } from "../hosted";
import { hosted, unwrap } from "../hosted";
import { readSettings } from "../settings/store";
import { tokenMountPoint } from "../scans/volume";
import { enqueueVerify, loadScanTree, releaseTaskChannel, takeTaskChannel, blockedByLabel, type VerifyQueueItem } from "../scans";
import { uploadAfterRun } from "../stills/consent";
import type { DetectedDrive } from "../drives/match";
import type { DriveRecord } from "../drives/records";
import type { FileNode } from "../verify/tree";
import type { LookGroup } from "../capture/groups";
import {
  buildReportRecord,
  contactSheetCsv,
  contactSheetHtml,
  gatherContactSheet,
  localReportId,
  outputPath,
  renderContactSheetPdf,
  renderDriveReportPdf,
  reportFileNames,
  type GatherResult,
  type SheetData,
} from "./drive";
import { createSnapshotShare, shareLink } from "./shares";
import { recordReportJob } from "./jobs";

export interface ReportShare {
  password: string;
  expiresAt: string | null;
}

export interface SnapshotResult {
  tree: FileNode | null;
  fileCount: number | null;
  folderCount: number | null;
  totalBytes: number | null;
  rollupHash: string | null;
  algo: string | null;
  agentVersion: string | null;
  verified?: boolean | null;
  scanLabel?: string | null;
}

export interface ReportOptions {
  record: DriveRecord;
  drive: DetectedDrive;
  result: SnapshotResult;
  username: string | null;
  verification: string;
  mismatchCount: number | null;
  includeContactSheet: boolean;
  framesPerClip: 1 | 3 | 5;
  showTimecode: boolean;
  cameraDetail: boolean;
  includeHtml: boolean;
  includeCsv: boolean;
  groups: LookGroup[] | null;
  reuseCaptureId: string | null;
  notes: string | null;
  share: ReportShare | null;
  scanId: string | null;
  outputDir: string | null;
}

export interface ReportOutcome {
  reportId: string;
  pdfPath: string | null;
  driveError: string | null;
  contactSheetPath: string | null;
  htmlPath: string | null;
  csvPath: string | null;
  shareUrl: string | null;
  clipCount: number;
  decodedCount: number;
  truncated: number;
  cancelled: boolean;
  sha256: string | null;
  registered: boolean;
  certified: boolean;
  certifyError: string | null;
  errors: string[];
}

/** The failure of a report that went into the verify queue behind the running task. */
export class QueuedError extends Error {
  readonly queued = true;
  constructor(message: string) {
    super(message);
    this.name = "QueuedError";
  }
}

/** A certification failure; `refused` when the service answered 400-499. */
export class CertifyError extends Error {
  readonly refused: boolean;
  constructor(message: string, refused: boolean) {
    super(message);
    this.name = "CertifyError";
    this.refused = refused;
  }
}

/** The label of a report: the record's label, else its drive id, else the volume's name. */
export function reportLabel(record: Pick<DriveRecord, "label" | "drive_crag_id">, drive: Pick<DetectedDrive, "name"> | null): string {
  return record.label || record.drive_crag_id || drive?.name || "";
}

function base64Bytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = await crypto.subtle.digest("SHA-256", bytes as BufferSource);
  return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** Asks the hosted service for a certified report of a drive. */
export async function issueCertifiedDriveReport(
  driveId: string,
  notes: string | null,
  call: typeof invokeFunction = invokeFunction,
): Promise<{ reportId: string; sha256: string; bytes: Uint8Array }> {
  let answer: { report_id?: unknown; pdf_base64?: unknown; sha256?: unknown } | null;
  try {
    answer = await call("issue-report", {
      kind: "drive",
      driveId,
      timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      notes,
      listInAccount: false,
    });
  } catch (e) {
    const status = e instanceof HostedError ? e.status : null;
    throw new CertifyError(errorText(e), status !== null && status >= 400 && status <= 499);
  }
  if (!answer || typeof answer.report_id !== "string" || !answer.report_id || typeof answer.pdf_base64 !== "string" || !answer.pdf_base64) {
    throw new CertifyError("The report could not be issued.", false);
  }
  let bytes: Uint8Array;
  try {
    bytes = base64Bytes(answer.pdf_base64);
  } catch {
    throw new CertifyError("The report could not be issued.", false);
  }
  return { reportId: answer.report_id, sha256: typeof answer.sha256 === "string" ? answer.sha256 : "", bytes };
}

/** What a run needs of the world; the live one by default, replaced in tests. */
export interface ReportDeps {
  now(): Date;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<void>;
  certify(driveId: string, notes: string | null): Promise<{ reportId: string; sha256: string; bytes: Uint8Array }>;
  gather: typeof gatherContactSheet;
  buildRecord: typeof buildReportRecord;
  renderReport: typeof renderDriveReportPdf;
  renderSheet: typeof renderContactSheetPdf;
  html: typeof contactSheetHtml;
  csv: typeof contactSheetCsv;
  share(scanId: string, password: string, expiresAt: string | null): Promise<string>;
  syncStills(driveId: string, scanId: string | null, g: GatherResult): Promise<string | null>;
  /** Follows the stop of the running task ("agent://cancel-scan") while stills are decoded. */
  watchStop(): { stopped(): boolean; off(): void };
}

function watchStop(): { stopped(): boolean; off(): void } {
  let stopped = false;
  const off = listen(AgentEvent.cancelScan, () => void (stopped = true));
  return {
    stopped: () => stopped,
    off: () =>
      void off.then(
        (f) => f(),
        () => {},
      ),
  };
}

/** The preview sync after a run: its one line for `errors`, or null. */
async function syncStills(driveId: string, scanId: string | null, g: GatherResult): Promise<string | null> {
  if (!g.persistedCaptureId || !readSettings().syncThumbnailsToCloud) return null;
  try {
    const out = await uploadAfterRun({ driveId, scanId, captureId: g.persistedCaptureId, refreshPaths: g.refreshPaths });
    if (out.aborted) return "Preview sync paused — the server isn't accepting uploads right now.";
    if (out.full || out.skipped > 0) return "Some previews weren't synced — cloud storage is full.";
    return null;
  } catch (e) {
    return `Preview sync: ${errorText(e)}`;
  }
}

export const liveReportDeps: ReportDeps = {
  now: () => new Date(),
  invoke: (cmd, args) => invoke(cmd, args),
  emit: (name, payload) => emit(name, payload).catch(() => {}),
  certify: (driveId, notes) => issueCertifiedDriveReport(driveId, notes),
  gather: gatherContactSheet,
  buildRecord: buildReportRecord,
  renderReport: renderDriveReportPdf,
  renderSheet: renderContactSheetPdf,
  html: contactSheetHtml,
  csv: contactSheetCsv,
  share: createSnapshotShare,
  syncStills,
  watchStop,
};

/** The run itself, without lock, events or stored job. */
export async function createReport(o: ReportOptions, deps: ReportDeps = liveReportDeps): Promise<ReportOutcome> {
  await deps.invoke("power_assert_begin").catch(() => {});
  try {
    return await runReport(o, deps);
  } finally {
    await deps.invoke("power_assert_end").catch(() => {});
  }
}

const GONE = "gone";

/**
 * The `stat_file` volume of the output folder, or null when it cannot be examined; GONE when the
 * folder is the drive's own mount folder and no longer its mount point (the drive went away).
 */
async function outputVolume(folder: string, mount: string, deps: ReportDeps): Promise<string | null> {
  const s = (await deps.invoke("stat_file", { path: folder }).catch(() => null)) as { volume?: unknown } | null;
  const token = typeof s?.volume === "string" ? s.volume : null;
  if (token === null) return null;
  const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);
  if (trim(folder) === trim(mount) && trim(tokenMountPoint(token)) !== trim(mount)) return GONE;
  return token;
}

async function runReport(o: ReportOptions, deps: ReportDeps): Promise<ReportOutcome> {
  const started = deps.now();
  const label = reportLabel(o.record, o.drive);
  const localId = localReportId(started, o.record.label || o.drive.name);
  const folder = o.outputDir || o.drive.mount_point;
  const outcome: ReportOutcome = {
    reportId: localId,
    pdfPath: null,
    driveError: null,
    contactSheetPath: null,
    htmlPath: null,
    csvPath: null,
    shareUrl: null,
    clipCount: 0,
    decodedCount: 0,
    truncated: 0,
    cancelled: false,
    sha256: null,
    registered: false,
    certified: false,
    certifyError: null,
    errors: [],
  };
  // The volume the outputs go to, as it is now: every write names it, so a drive pulled while the
  // report is assembled is refused by the agent instead of landing in the folder left behind.
  const volume = await outputVolume(folder, o.drive.mount_point, deps);
  const gone = () => Promise.reject(new Error(`A drive went away. Nothing was written to ${folder}.`));
  const writeBytes = (name: string, bytes: Uint8Array) =>
    volume === GONE
      ? gone()
      : writeBinaryFile(outputPath(folder, name), bytes, (cmd, args) => deps.invoke(cmd, args) as Promise<never>, volume);
  const writeText = (name: string, text: string) =>
    volume === GONE
      ? gone()
      : deps.invoke(
          "write_text_file",
          volume === null ? { path: outputPath(folder, name), contents: text } : { path: outputPath(folder, name), contents: text, volume },
        );

  let gathered: GatherResult | null = null;
  if (o.includeContactSheet && o.result.tree) {
    const stop = deps.watchStop();
    try {
      gathered = await deps.gather({
        reportId: localId,
        driveId: o.record.id,
        mountPoint: o.drive.mount_point,
        title: label,
        driveCragId: o.record.drive_crag_id,
        generatedBy: o.username,
        tree: o.result.tree,
        framesPerClip: o.framesPerClip,
        showTimecode: o.showTimecode,
        cameraDetail: o.cameraDetail,
        lutAssignments: o.groups,
        reuseCaptureId: o.reuseCaptureId,
        solidState: o.drive.solid_state ?? null,
        cancelled: stop.stopped,
      });
    } finally {
      stop.off();
    }
    if (gathered.cancelled) return { ...outcome, cancelled: true };
    outcome.clipCount = gathered.clipCount;
    outcome.decodedCount = gathered.decodedCount;
    outcome.truncated = gathered.truncated;
  }
  let sheet: SheetData | null = gathered?.sheet ?? null;

  let issued: { reportId: string; sha256: string; bytes: Uint8Array } | null = null;
  let refused = false;
  try {
    issued = await deps.certify(o.record.id, o.notes);
  } catch (e) {
    outcome.certifyError = errorText(e);
    refused = e instanceof CertifyError && e.refused;
  }

  if (issued) {
    outcome.reportId = issued.reportId;
    outcome.registered = outcome.certified = true;
    outcome.sha256 = issued.sha256 || null;
    if (sheet) sheet = { ...sheet, reportId: issued.reportId };
    const names = reportFileNames(issued.reportId);
    try {
      await writeBytes(names.pdf, issued.bytes);
      outcome.pdfPath = outputPath(folder, names.pdf);
    } catch (e) {
      outcome.driveError = errorText(e);
    }
    if (sheet && sheet.clipCount > 0) {
      try {
        const bytes = await deps.renderSheet({ ...sheet, reportId: `${issued.reportId}-CS` });
        await writeBytes(names.contactSheetPdf, bytes);
        outcome.contactSheetPath = outputPath(folder, names.contactSheetPdf);
      } catch (e) {
        outcome.errors.push(`Contact sheet: ${errorText(e)}`);
      }
    }
  } else if (refused) {
    outcome.driveError = outcome.certifyError;
  } else {
    const record = await deps.buildRecord({
      reportId: localId,
      generatedAt: started.toISOString(),
      generatedBy: o.username,
      notes: o.notes,
      drive: o.record,
      volume: o.drive,
      snapshot: { ...o.result, tree: o.result.tree },
      verificationStatus: o.verification,
      mismatchCount: o.mismatchCount,
      footage: sheet ? sheet.folders : null,
    });
    const names = reportFileNames(localId);
    try {
      const bytes = await deps.renderReport(
        record,
        sheet,
        (done, total) => void deps.emit(ReportEvent.progress, { driveId: o.record.id, done, total }),
      );
      await writeBytes(names.pdf, bytes);
      outcome.pdfPath = outputPath(folder, names.pdf);
      outcome.sha256 = await sha256Hex(bytes);
    } catch (e) {
      outcome.driveError = errorText(e);
    }
  }

  const names = reportFileNames(outcome.reportId);
  if (sheet && o.includeContactSheet && o.includeHtml) {
    try {
      await writeText(names.html, deps.html(sheet));
      outcome.htmlPath = outputPath(folder, names.html);
    } catch (e) {
      outcome.errors.push(`HTML: ${errorText(e)}`);
    }
  }
  if (sheet && o.includeCsv) {
    try {
      await writeText(names.csv, deps.csv(sheet));
      outcome.csvPath = outputPath(folder, names.csv);
    } catch (e) {
      outcome.errors.push(`CSV: ${errorText(e)}`);
    }
  }
  if (o.share && o.scanId) {
    try {
      outcome.shareUrl = shareLink(await deps.share(o.scanId, o.share.password, o.share.expiresAt));
    } catch (e) {
      outcome.errors.push(`Share link: ${errorText(e)}`);
    }
  }
  if (gathered?.persistedCaptureId) {
    await deps.emit(AgentEvent.thumbnailsChanged, { driveId: o.record.id });
    const line = await deps.syncStills(o.record.id, o.scanId, gathered);
    if (line) outcome.errors.push(line);
  }
  return outcome;
}

// ---------------------------------------------------------------- the queue's share passwords

/** Hands a queued report's share password to the popover, which keeps it in memory only. */
export const SHARE_PASSWORD_EVENT = "report://queued-share";
const heldPasswords = new Map<string, ReportShare>();

/** The popover's keeper of queued share passwords (never stored); answers its stop. */
export function keepQueuedSharePasswords(): () => void {
  const off = listen<{ driveId: string; share: ReportShare | null }>(SHARE_PASSWORD_EVENT, (ev) => {
    const p = ev.payload;
    if (!p || typeof p.driveId !== "string") return;
    if (p.share && typeof p.share.password === "string") heldPasswords.set(p.driveId, p.share);
    else heldPasswords.delete(p.driveId);
  });
  return () =>
    void off.then(
      (f) => f(),
      () => {},
    );
}

export function holdSharePassword(driveId: string, share: ReportShare | null): void {
  if (share) heldPasswords.set(driveId, share);
  else heldPasswords.delete(driveId);
}

export function takeSharePassword(driveId: string): ReportShare | null {
  const s = heldPasswords.get(driveId) ?? null;
  heldPasswords.delete(driveId);
  return s;
}

// ---------------------------------------------------------------- lock, queue, events, job

export const REPORT_TASK_LABEL = "A drive report";

/** The stored options of a queued report: everything but the share password. */
export function queuedReportOptions(o: ReportOptions): Record<string, unknown> {
  return {
    username: o.username,
    includeContactSheet: o.includeContactSheet,
    framesPerClip: o.framesPerClip,
    showTimecode: o.showTimecode,
    cameraDetail: o.cameraDetail,
    includeHtml: o.includeHtml,
    includeCsv: o.includeCsv,
    lutAssignments: o.groups,
    reuseCaptureId: o.reuseCaptureId,
    notes: o.notes,
    share: o.share ? { expiresAt: o.share.expiresAt } : null,
    outputDir: o.outputDir,
  };
}

export interface GenerateDeps {
  take(driveId: string): boolean;
  release(): void;
  blockedBy(): string;
  enqueue: typeof enqueueVerify;
  handOver(driveId: string, share: ReportShare | null): void;
  emit(name: string, payload: unknown): Promise<void>;
  create(o: ReportOptions): Promise<ReportOutcome>;
  record: typeof recordReportJob;
  now(): Date;
}

export const liveGenerateDeps: GenerateDeps = {
  take: (driveId) => takeTaskChannel(driveId, { label: REPORT_TASK_LABEL, kind: "report" }),
  release: releaseTaskChannel,
  blockedBy: blockedByLabel,
  enqueue: enqueueVerify,
  handOver: (driveId, share) => {
    holdSharePassword(driveId, share);
    void emit(SHARE_PASSWORD_EVENT, { driveId, share }).catch(() => {});
  },
  emit: (name, payload) => emit(name, payload).catch(() => {}),
  create: (o) => createReport(o),
  record: recordReportJob,
  now: () => new Date(),
};

/** The entry point of the wizard and the queue runner. Fails with QueuedError when queued. */
export async function generateReport(o: ReportOptions, deps: GenerateDeps = liveGenerateDeps): Promise<ReportOutcome> {
  const label = reportLabel(o.record, o.drive);
  const driveId = o.record.id;
  if (!deps.take(driveId)) {
    const running = deps.blockedBy();
    deps.enqueue({ driveId, driveLabel: label, kind: "report", when: "now", report: queuedReportOptions(o) });
    deps.handOver(driveId, o.share);
    throw new QueuedError(`${running} is still running. This report will start on its own as soon as that finishes.`);
  }
  try {
    await deps.emit(ReportEvent.active, { driveId, active: true });
    await deps.emit(AgentEvent.scanStarted, { driveId });
    let outcome: ReportOutcome;
    try {
      outcome = await deps.create(o);
    } catch (e) {
      deps.record({ driveId, driveName: label, outcome: { kind: "error", message: errorText(e) }, finishedAt: deps.now().toISOString() });
      throw e;
    }
    if (!outcome.cancelled)
      deps.record({ driveId, driveName: label, outcome: { kind: "ok", outcome }, finishedAt: deps.now().toISOString() });
    return outcome;
  } finally {
    await deps.emit(ReportEvent.active, { driveId, active: false });
    await deps.emit(AgentEvent.scanDone, { driveId });
    deps.release();
  }
}

// ---------------------------------------------------------------- re-reading a snapshot

export interface RehydratedSnapshot {
  result: SnapshotResult;
  verification: string;
  mismatchCount: number | null;
  scanId: string;
}

interface LatestScanRow {
  id: string;
  file_count: number | null;
  folder_count: number | null;
  total_bytes: number | null;
  rollup_hash: string | null;
  algo: string | null;
  agent_version: string | null;
  verification_status: string | null;
  mismatch_count: number | null;
  scan_label: string | null;
}

/** The drive's latest synced snapshot, re-read from the hosted service; null when it has none. */
export async function rehydrateReportSnapshot(driveId: string): Promise<RehydratedSnapshot | null> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,file_count,folder_count,total_bytes,rollup_hash,algo,agent_version,verification_status,mismatch_count,scan_label")
      .eq("drive_id", driveId)
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as LatestScanRow[];
  const row = rows[0];
  if (!row) return null;
  const tree = await loadScanTree(row.id);
  if (!tree) return null;
  const verification = row.verification_status || "indexed";
  return {
    scanId: row.id,
    verification,
    mismatchCount: row.mismatch_count ?? null,
    result: {
      tree,
      fileCount: row.file_count,
      folderCount: row.folder_count,
      totalBytes: row.total_bytes,
      rollupHash: row.rollup_hash,
      algo: row.algo,
      agentVersion: row.agent_version,
      verified: verification === "verified",
      scanLabel: row.scan_label,
    },
  };
}

const FRAMES = new Set([1, 3, 5]);
/** "Share link: …" when a queued report asked for a link whose password did not survive the wait. */
export const SHARE_PASSWORD_GONE = "Share link: the password was not kept while the report waited — create the link under Share links.";

/**
 * Runs a queued report item (the popover's queue runner): the drive's latest synced snapshot and
 * the stored options; the share password from memory, else a "Share link: …" line. Answers
 * "done" also when the item was dropped for want of a snapshot.
 */
export async function runQueuedReport(
  item: VerifyQueueItem,
  c: { record: DriveRecord; drive: DetectedDrive },
  deps: { rehydrate: typeof rehydrateReportSnapshot; generate: typeof generateReport; notify: typeof notifyUser; run?: GenerateDeps } = {
    rehydrate: rehydrateReportSnapshot,
    generate: generateReport,
    notify: notifyUser,
  },
): Promise<"done"> {
  const base = deps.run ?? liveGenerateDeps;
  const snap = await deps.rehydrate(item.driveId);
  if (!snap) {
    const text = `Report skipped: ${item.driveLabel || "the drive"} has no snapshot to report on any more.`;
    await deps.notify({ level: "routine", title: "Report skipped", body: text, toast: text }).catch(() => {});
    return "done";
  }
  const r = (item.report ?? {}) as Record<string, unknown>;
  const asked = r.share && typeof r.share === "object" ? (r.share as { expiresAt?: string | null }) : null;
  const held = asked ? takeSharePassword(item.driveId) : null;
  const frames = Number(r.framesPerClip);
  const o: ReportOptions = {
    record: c.record,
    drive: c.drive,
    result: snap.result,
    username: typeof r.username === "string" ? r.username : null,
    verification: snap.verification,
    mismatchCount: snap.mismatchCount,
    includeContactSheet: r.includeContactSheet === true,
    framesPerClip: (FRAMES.has(frames) ? frames : 1) as 1 | 3 | 5,
    showTimecode: r.showTimecode !== false,
    cameraDetail: r.cameraDetail === true,
    includeHtml: r.includeHtml === true,
    includeCsv: r.includeCsv === true,
    groups: Array.isArray(r.lutAssignments) ? (r.lutAssignments as LookGroup[]) : null,
    reuseCaptureId: typeof r.reuseCaptureId === "string" ? r.reuseCaptureId : null,
    notes: typeof r.notes === "string" ? r.notes : null,
    share: held ? { password: held.password, expiresAt: asked?.expiresAt ?? held.expiresAt ?? null } : null,
    scanId: snap.scanId,
    outputDir: typeof r.outputDir === "string" ? r.outputDir : null,
  };
  const gone = asked !== null && held === null;
  await deps.generate(
    o,
    gone
      ? {
          ...base,
          create: async (x) => {
            const out = await base.create(x);
            out.errors.push(SHARE_PASSWORD_GONE);
            return out;
          },
        }
      : base,
  );
  return "done";
}
