// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  adoptDismissedHints,
  announceSettingsChange,
  cloudSyncAsked,
  cloudSyncEnabled,
  DEFAULT_SETTINGS,
  markCloudSyncAsked,
  onSettingsChange,
  readSettings,
  setCloudSync,
  SETTINGS_KEY,
  writeSettings,
} from "./store";

beforeEach(() => localStorage.clear());

describe("the settings store", () => {
  it.each([
    ["nothing stored", null, DEFAULT_SETTINGS],
    ["unreadable JSON", "{oops", DEFAULT_SETTINGS],
    ["JSON that is not an object", "[1,2]", DEFAULT_SETTINGS],
    ["a JSON number", "42", DEFAULT_SETTINGS],
    ["a stored choice over the defaults", JSON.stringify({ notify: false }), { ...DEFAULT_SETTINGS, notify: false }],
    ["a further key kept as it is", JSON.stringify({ extra: [1] }), { ...DEFAULT_SETTINGS, extra: [1] }],
    [
      "the older auto-snapshot switch without a cadence",
      JSON.stringify({ autoSnapshot: true }),
      { ...DEFAULT_SETTINGS, autoSnapshot: true, defaultCadence: "connect" },
    ],
    [
      "a cadence beside the older switch",
      JSON.stringify({ autoSnapshot: true, defaultCadence: "off" }),
      { ...DEFAULT_SETTINGS, autoSnapshot: true, defaultCadence: "off" },
    ],
  ])("reads %s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(SETTINGS_KEY, stored);
    expect(readSettings()).toEqual(expected);
  });

  it("writes the whole object without an event; the writer announces it", () => {
    const seen = vi.fn();
    const off = onSettingsChange(seen);
    writeSettings({ ...DEFAULT_SETTINGS, idleThresholdMin: 30 });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).idleThresholdMin).toBe(30);
    expect(seen).not.toHaveBeenCalled();
    announceSettingsChange();
    expect(seen).toHaveBeenCalledOnce();
    off();
  });

  it("hears the other window's write through the storage notice", () => {
    const seen = vi.fn();
    const off = onSettingsChange(seen);
    window.dispatchEvent(new StorageEvent("storage", { key: SETTINGS_KEY, newValue: "{}" }));
    window.dispatchEvent(new StorageEvent("storage", { key: "something.else", newValue: "{}" }));
    expect(seen).toHaveBeenCalledOnce();
    off();
  });
});

describe("the cloud-stills question", () => {
  it("is enabled only once asked, by a dismissed hint or an answer", async () => {
    writeSettings({ ...DEFAULT_SETTINGS, syncThumbnailsToCloud: true });
    expect(cloudSyncAsked(null)).toBe(true);
    expect(cloudSyncEnabled("u1")).toBe(false);
    await adoptDismissedHints("u1", async () => ["other"]);
    expect(cloudSyncEnabled("u1")).toBe(false);
    await adoptDismissedHints("u1", async () => {
      throw new Error("offline");
    });
    expect(cloudSyncEnabled("u1")).toBe(false);
    await adoptDismissedHints("u1", async () => ["cloud_sync_asked"]);
    expect(cloudSyncEnabled("u1")).toBe(true);

    setCloudSync("u2", false);
    expect([cloudSyncAsked("u2"), cloudSyncEnabled("u2"), readSettings().syncThumbnailsToCloud]).toEqual([true, false, false]);
    markCloudSyncAsked("u3");
    expect(localStorage.getItem("fc_cloud_sync_asked:u3")).toBe("1");
  });
});
