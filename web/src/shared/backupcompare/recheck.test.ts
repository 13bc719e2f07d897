// @vitest-environment happy-dom
import { beforeEach, expect, it } from "vitest";
import { findQueued } from "../scans/verifyQueue";
import { readSettings, writeSettings, DEFAULT_SETTINGS } from "../settings/store";
import { LocalEvent } from "../frame/events";
import { queueRecheckTonight } from "./service";

beforeEach(() => localStorage.clear());

it.each([
  [false, 1],
  [true, 0],
])("a re-read tonight queues a deep overnight item; overnight verification was on: %s → %i change events", (on, events) => {
  writeSettings({ ...DEFAULT_SETTINGS, overnightVerify: on });
  let heard = 0;
  window.addEventListener(LocalEvent.settingsChanged, () => heard++);
  queueRecheckTonight("bk-1", "  ");
  expect(findQueued("bk-1", "deep")).toMatchObject({ driveLabel: "Drive", when: "overnight" });
  expect(readSettings().overnightVerify).toBe(true);
  expect(heard).toBe(events);
});
