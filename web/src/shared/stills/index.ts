// The stills library as the pages use it. Store wrappers and clip lookup: ./store; proxy and
// original matching: ./proxies; cloud stills sync: upload, download, sweep, consent and stops.
export * from "./store";
export * from "./proxies";
export { uploadCapture, type UploadRequest, type UploadOutcome } from "./upload";
export { downloadDrive, downloadPaths, type DownloadOutcome } from "./download";
export { stopAll, stopDownloads } from "./stops";
export {
  askSyncQuestion,
  answerSyncQuestion,
  readSyncQuestion,
  writeSyncQuestion,
  clearSyncQuestion,
  onSyncQuestion,
  type SyncQuestion,
  startBackoff,
  backoffActive,
  backoffUntil,
  clearBackoff,
  uploadAfterRun,
  SYNC_PROMPT_KEY,
  BACKOFF_KEY,
} from "./consent";
export { cloudSyncAsked as syncAsked, cloudSyncEnabled as syncOn, setCloudSync as setSync, adoptDismissedHints } from "../settings/store";
export { dropCloudIndex as dropCloudManifest, clearCloudIndexCache as dropAllCloudManifests } from "./cloudIndexCache";
