// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SETTINGS, onSettingsChange, readSettings, SETTINGS_KEY, writeSettings } from "./store";

beforeEach(() => localStorage.clear());

describe("the settings store", () => {
  it.each([
    ["nothing stored", null, DEFAULT_SETTINGS],
    ["unreadable JSON", "{oops", DEFAULT_SETTINGS],
    ["a stored choice over the defaults", JSON.stringify({ notify: false }), { ...DEFAULT_SETTINGS, notify: false }],
    ["the older auto-snapshot switch without a cadence", JSON.stringify({ autoSnapshot: true }), { ...DEFAULT_SETTINGS, autoSnapshot: true, defaultCadence: "connect" }],
    ["a cadence beside the older switch", JSON.stringify({ autoSnapshot: true, defaultCadence: "weekly" }), { ...DEFAULT_SETTINGS, autoSnapshot: true, defaultCadence: "weekly" }],
  ])("reads %s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(SETTINGS_KEY, stored);
    expect(readSettings()).toEqual(expected);
  });

  it("writes the whole object and tells this page's readers", () => {
    const seen = vi.fn();
    const off = onSettingsChange(seen);
    writeSettings({ ...DEFAULT_SETTINGS, idleThresholdMin: 30 });
    off();
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).idleThresholdMin).toBe(30);
    expect(seen).toHaveBeenCalledOnce();
  });
});
