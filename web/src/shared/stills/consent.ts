// The user's say over cloud stills: the one-time question (kept in page storage for the user it
// was asked for), and the back-off after a failed sync that pauses uploads for six hours.
import { LocalEvent, fireLocal, onLocal } from "../frame/events";
import { realClock, type Clock } from "../frame/clock";
import { onStorageKey, readKey, removeKey, writeKey } from "../frame/storage";
import { announceSettingsChange, cloudSyncAsked, CLOUD_SYNC_HINT, setCloudSync } from "../settings/store";
import { hostedCloud, type CloudService } from "./cloud";
import { uploadCapture, type UploadOutcome, type UploadRequest } from "./upload";

export const SYNC_PROMPT_KEY = "fc.cloudSyncPrompt";
export const BACKOFF_KEY = "fc_thumb_backfill_backoff_until";
export const BACKOFF_MS = 21_600_000;

export interface SyncQuestion {
  /** The user the question was asked for; a question of another user is never shown. */
  userId: string;
  driveId: string;
  driveName: string;
  scanId: string | null;
  captureId: string;
  refreshPaths: string[];
  refreshSlatePaths: string[];
  frames: number;
  askedAt: string;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** A stored question in its sound form, or null when it is missing, damaged or incomplete. */
export function parseSyncQuestion(text: string | null): SyncQuestion | null {
  if (text === null) return null;
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || typeof v.driveId !== "string" || typeof v.captureId !== "string" || typeof v.userId !== "string")
    return null;
  const frames = typeof v.frames === "number" && v.frames > 0 ? v.frames : 0;
  return {
    userId: v.userId,
    driveId: v.driveId,
    driveName: typeof v.driveName === "string" && v.driveName !== "" ? v.driveName : "This drive",
    scanId: typeof v.scanId === "string" ? v.scanId : null,
    captureId: v.captureId,
    refreshPaths: texts(v.refreshPaths),
    refreshSlatePaths: texts(v.refreshSlatePaths),
    frames,
    askedAt: typeof v.askedAt === "string" ? v.askedAt : new Date(0).toISOString(),
  };
}

/** The stored question when it was asked for this user; null otherwise. */
export function readSyncQuestion(userId: string | null): SyncQuestion | null {
  const q = parseSyncQuestion(readKey(SYNC_PROMPT_KEY));
  return q && userId && q.userId === userId ? q : null;
}

export function writeSyncQuestion(q: SyncQuestion): void {
  writeKey(SYNC_PROMPT_KEY, JSON.stringify(q));
  fireLocal(LocalEvent.cloudSyncPrompt, q);
}

export function clearSyncQuestion(): void {
  removeKey(SYNC_PROMPT_KEY);
}

/** Stores the question after a capture, for a user who has not been asked yet. */
export function askSyncQuestion(
  q: Omit<SyncQuestion, "askedAt" | "driveName"> & { driveName?: string | null },
  clock: Clock = realClock,
): boolean {
  if (cloudSyncAsked(q.userId)) return false;
  writeSyncQuestion({ ...q, driveName: q.driveName || "This drive", askedAt: new Date(clock.now()).toISOString() });
  return true;
}

/**
 * The user's answer: forgets the question, stores the choice and the asked mark, tells the
 * hosted profile, and for "Sync" sends the question's capture (a failure there is only logged).
 */
export async function answerSyncQuestion(
  q: SyncQuestion,
  sync: boolean,
  deps: { cloud: CloudService; upload: typeof uploadCapture } = { cloud: hostedCloud, upload: uploadCapture },
): Promise<UploadOutcome | null> {
  clearSyncQuestion();
  setCloudSync(q.userId, sync);
  announceSettingsChange();
  await deps.cloud.dismissHint(CLOUD_SYNC_HINT).catch(() => {});
  if (!sync) return null;
  try {
    return await deps.upload({
      driveId: q.driveId,
      scanId: q.scanId,
      captureId: q.captureId,
      refreshPaths: q.refreshPaths,
      refreshSlatePaths: q.refreshSlatePaths,
    });
  } catch (e) {
    console.warn("cloud sync after consent failed", e);
    return null;
  }
}

/** Calls back when a question is written in this window or the other one. */
export function onSyncQuestion(callback: () => void): () => void {
  const offLocal = onLocal(LocalEvent.cloudSyncPrompt, () => callback());
  const offStorage = onStorageKey(SYNC_PROMPT_KEY, (v) => {
    if (v !== null) callback();
  });
  return () => {
    offLocal();
    offStorage();
  };
}

// ---- back-off ----

/**
 * The upload of a capture that a snapshot or a contact sheet just stored: its outcome is logged,
 * and a tripped breaker starts the back-off, so the sweep does not send again for six hours. A
 * failure is logged and passed on.
 */
export async function uploadAfterRun(
  req: UploadRequest,
  deps: { upload: typeof uploadCapture; clock: Clock } = { upload: uploadCapture, clock: realClock },
): Promise<UploadOutcome> {
  try {
    const out = await deps.upload(req);
    console.info("[cloud-thumbs] sync", out);
    if (out.aborted) startBackoff(deps.clock);
    return out;
  } catch (e) {
    console.warn("[cloud-thumbs] sync error", e);
    throw e;
  }
}

export function startBackoff(clock: Clock = realClock): void {
  writeKey(BACKOFF_KEY, String(clock.now() + BACKOFF_MS));
}

/** The back-off's end when it is a finite time later than now; else null. */
export function backoffUntil(clock: Clock = realClock): number | null {
  const raw = readKey(BACKOFF_KEY);
  if (raw === null) return null;
  const n = Number(raw);
  return Number.isFinite(n) && n > clock.now() ? n : null;
}

export function backoffActive(clock: Clock = realClock): boolean {
  return backoffUntil(clock) !== null;
}

export function clearBackoff(): void {
  removeKey(BACKOFF_KEY);
}
