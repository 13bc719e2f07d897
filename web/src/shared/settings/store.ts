// The user's settings, kept in the pages' shared storage under "fc_agent_settings".
import { LocalEvent } from "../frame/events";
import { onStorageKey, readKey, writeKey } from "../frame/storage";

export const SETTINGS_KEY = "fc_agent_settings";

export interface AgentSettings {
  autoSnapshot: boolean;
  defaultCadence: string;
  notify: boolean;
  captureThumbnails: boolean;
  syncThumbnailsToCloud: boolean;
  overnightVerify: boolean;
  idleThresholdMin: number;
  readBackAlways: boolean;
  [key: string]: unknown;
}

export const DEFAULT_SETTINGS: Readonly<AgentSettings> = Object.freeze({
  autoSnapshot: false,
  defaultCadence: "off",
  notify: true,
  captureThumbnails: false,
  syncThumbnailsToCloud: false,
  overnightVerify: true,
  idleThresholdMin: 15,
  readBackAlways: false,
});

/** The stored settings merged over the defaults; unreadable storage gives the defaults. */
export function readSettings(): AgentSettings {
  let stored: unknown;
  try {
    stored = JSON.parse(readKey(SETTINGS_KEY) ?? "{}");
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_SETTINGS };
  const record = stored as Record<string, unknown>;
  const merged = { ...DEFAULT_SETTINGS, ...record } as AgentSettings;
  if (!("defaultCadence" in record) && record.autoSnapshot === true) merged.defaultCadence = "connect";
  return merged;
}

/**
 * Stores the whole settings object; a storage failure is ignored. It fires no event: the writer
 * fires "fc:settings-changed" (`announceSettingsChange`) in its window.
 */
export function writeSettings(settings: AgentSettings): void {
  writeKey(SETTINGS_KEY, JSON.stringify(settings));
}

/** Tells this window's readers that the settings were written. */
export function announceSettingsChange(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(LocalEvent.settingsChanged));
}

// ---- the cloud-stills question, per user ----

export const CLOUD_SYNC_ASKED_PREFIX = "fc_cloud_sync_asked:";
export const CLOUD_SYNC_HINT = "cloud_sync_asked";

/** Whether the user was asked about syncing stills; true without a user or readable storage. */
export function cloudSyncAsked(userId: string | null | undefined): boolean {
  if (!userId) return true;
  try {
    const s = globalThis.localStorage;
    if (!s) return true;
    return s.getItem(CLOUD_SYNC_ASKED_PREFIX + userId) === "1";
  } catch {
    return true;
  }
}

export function markCloudSyncAsked(userId: string): void {
  writeKey(CLOUD_SYNC_ASKED_PREFIX + userId, "1");
}

/** Marks the question asked when the user's hosted dismissed hints hold it; failures ignored. */
export async function adoptDismissedHints(userId: string, fetchHints: () => Promise<readonly string[]>): Promise<void> {
  try {
    const hints = await fetchHints();
    if (Array.isArray(hints) && hints.includes(CLOUD_SYNC_HINT)) markCloudSyncAsked(userId);
  } catch {
    // ignored
  }
}

export function cloudSyncEnabled(userId: string | null | undefined): boolean {
  return cloudSyncAsked(userId) && readSettings().syncThumbnailsToCloud === true;
}

/** Answers the cloud-stills question: stores the choice (no event) and marks the question asked. */
export function setCloudSync(userId: string, on: boolean): void {
  writeSettings({ ...readSettings(), syncThumbnailsToCloud: on });
  markCloudSyncAsked(userId);
}

/** Calls back when either page changed the settings. */
export function onSettingsChange(callback: () => void): () => void {
  const offStorage = onStorageKey(SETTINGS_KEY, () => callback());
  const h = () => callback();
  if (typeof window !== "undefined") window.addEventListener(LocalEvent.settingsChanged, h);
  return () => {
    offStorage();
    if (typeof window !== "undefined") window.removeEventListener(LocalEvent.settingsChanged, h);
  };
}
