import { describe, expect, it } from "vitest";
import { scheduleLine } from "./schedule";

const now = Date.parse("2026-06-30T12:00:00Z");
const ago = (days: number) => new Date(now - days * 86_400_000 - 1000).toISOString();
const AWAY = " Not connected, so nothing will run until you plug it in.";

describe("the schedule dialog's line", () => {
  it.each<[string, Partial<Parameters<typeof scheduleLine>[0]>, string]>([
    ["never scanned, off, away", { connected: false }, "Never snapshotted."],
    ["never scanned, weekly, away", { cadence: "weekly", connected: false }, "Never snapshotted." + AWAY],
    ["never scanned, on connect, here", { cadence: "connect" }, "Never snapshotted."],
    ["an unknown cadence runs nothing", { cadence: "hourly", connected: false }, "Never snapshotted."],
    ["scanned this morning", { lastSnapshotAt: ago(0) }, "Last checked today."],
    ["scanned yesterday", { lastSnapshotAt: ago(1) }, "Last checked yesterday."],
    ["59 days", { lastSnapshotAt: ago(59) }, "Last checked 59 days ago."],
    ["60 days read as months", { lastSnapshotAt: ago(60) }, "Last checked 2 months ago."],
    [
      "the later of scan and check",
      { lastSnapshotAt: ago(40), lastCheckAt: ago(3), cadence: "daily", connected: false },
      "Last checked 3 days ago." + AWAY,
    ],
    ["an unreadable check time is left out", { lastSnapshotAt: ago(5), lastCheckAt: "soon" }, "Last checked 5 days ago."],
  ])("%s", (_, over, want) => {
    expect(scheduleLine({ cadence: "off", lastSnapshotAt: null, lastCheckAt: null, connected: true, now, ...over })).toBe(want);
  });
});
