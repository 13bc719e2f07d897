// The vocabulary of events between the two pages and the native side. An event emitted by
// either page reaches the listeners of both pages through the shell's event bus; there is no
// relay of our own. Window-local events ("fc:" + topic) are DOM events of one page only;
// the other page learns of the same change through storage events.

export const AgentEvent = {
  requestScan: "agent://request-scan",
  requestQuietSnapshot: "agent://request-quiet-snapshot",
  requestLocalScan: "agent://request-local-scan",
  cancelScan: "agent://cancel-scan",
  scanStarted: "agent://scan-started",
  scanSaving: "agent://scan-saving",
  scanDone: "agent://scan-done",
  localScanStarted: "agent://local-scan-started",
  localScanDone: "agent://local-scan-done",
  toast: "agent://toast",
  recordsChanged: "agent://records-changed",
  custodyChanged: "agent://custody-changed",
  contextChanged: "agent://context-changed",
  thumbnailsChanged: "agent://thumbnails-changed",
  scanTreeChanged: "agent://scan-tree-changed",
  requestPreviewSync: "agent://request-preview-sync",
  cancelPreviewSweep: "agent://cancel-preview-sweep",
} as const;

export const CloudEvent = { progress: "cloud://progress", sweep: "cloud://sweep" } as const;
export const ReportEvent = { active: "report://active", progress: "report://progress" } as const;
export const MhlEvent = { active: "mhl://active", progress: "mhl://progress" } as const;
export const BackupEvent = { run: "backupcopy://run" } as const;
export const RunEvent = { measure: "run://measure", measureRequest: "run://measure-request" } as const;

/** Native events the frame follows. */
export const NativeEvent = {
  snapshotProgress: "snapshot://progress",
  clipmetaProgress: "clipmeta://progress",
  thumbnailsItem: "thumbnails://item",
  trayNavigate: "tray://navigate",
  libraryNavigate: "library://navigate",
  libraryRecycle: "library://recycle",
} as const;

/** Window-local events: DOM events of one page, never crossing windows. */
export const LocalEvent = {
  settingsChanged: "fc:settings-changed",
  verifyQueueChanged: "fc:verify-queue-changed",
  taskChannelChanged: "fc:task-channel-changed",
  taskChannelFree: "fc:task-channel-free",
  firstStillsPrompt: "fc:first-stills-prompt",
  cloudSyncPrompt: "fc:cloud-sync-prompt",
  reportJobDone: "fc:report-job-done",
  reportError: "fc:report-error",
  backupLinksChanged: "fc:backup-links-changed",
} as const;

export type WindowLabel = "main" | "library";
export type Tone = "neutral" | "info" | "success" | "warning";

export interface ToastEventPayload {
  target: WindowLabel;
  message: string;
  tone: Tone;
  report?: string;
  pendingId?: string;
}

export interface ScanTreeChangedPayload {
  scanId: string;
  driveId: string;
}

/** Fires a window-local event on this page. */
export function fireLocal(name: string, detail?: unknown): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Listens to a window-local event of this page; answers its removal. */
export function onLocal<T = unknown>(name: string, handler: (detail: T) => void): () => void {
  if (typeof window === "undefined") return () => {};
  const h = (e: Event) => handler((e as CustomEvent<T>).detail);
  window.addEventListener(name, h);
  return () => window.removeEventListener(name, h);
}
