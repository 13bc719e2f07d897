// The user's settings, kept in the pages' shared storage under "fc_agent_settings".
import { fireLocal, LocalEvent } from "../frame/events";
import { onStorageKey, readJson, writeKey } from "../frame/storage";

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
  const stored = readJson<Record<string, unknown>>(SETTINGS_KEY);
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_SETTINGS };
  const merged = { ...DEFAULT_SETTINGS, ...stored } as AgentSettings;
  if (!("defaultCadence" in stored) && stored.autoSnapshot === true) merged.defaultCadence = "connect";
  return merged;
}

/** Stores the whole settings object and tells this page's readers. */
export function writeSettings(settings: AgentSettings): void {
  writeKey(SETTINGS_KEY, JSON.stringify(settings));
  fireLocal(LocalEvent.settingsChanged);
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
