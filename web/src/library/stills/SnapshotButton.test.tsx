// @vitest-environment happy-dom
// The drive page's "Snapshot" asks the first-stills question exactly when the popover's drive
// task would: never for a drive with a hosted scan, a scan waiting in the offline queue or a
// local capture, nor when the hosted lookup fails; otherwise it snapshots with the drive's
// stills choice.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { AgentEvent } from "../../shared/frame/events";
import { clearFirstStillsPrompt, OFF_PRESET, readFirstStillsPrompt } from "../../shared/capture/plans";
import type { DriveRecord } from "../../shared/drives/records";
import type { DrivePageProps } from "../drive/slots";

const hosted = vi.hoisted(() => ({ latest: null as null | { id: string } | Error }));
vi.mock("../drive/data", () => ({
  fetchLatestScan: async () => {
    if (hosted.latest instanceof Error) throw hosted.latest;
    return hosted.latest;
  },
}));
vi.mock("./data", () => ({ useUserId: () => "u1" }));
import { SnapshotButton } from "./CaptureViews";

interface World {
  hosted: null | { id: string } | Error;
  queued: { id: string; driveId: string; scannedAt: string }[];
  captures: unknown[];
}
const NOTHING: World = { hosted: null, queued: [], captures: [] };

async function press(world: World) {
  hosted.latest = world.hosted;
  const shell = fakeShell((cmd, args) => {
    if (cmd === "queue_list") return world.queued;
    if (cmd === "queue_get") return JSON.stringify({ id: args.id, drive_id: "d1" });
    if (cmd === "list_drive_captures") return world.captures;
    return null;
  });
  const props = { record: { id: "d1", label: "CARD" } as DriveRecord, mount: { name: "CARD" }, route: {} } as unknown as DrivePageProps;
  const r = await render(<SnapshotButton {...props} />);
  await act(async () => (r.el.querySelector("button") as HTMLButtonElement).click());
  for (let i = 0; i < 5; i++) await flush();
  await r.unmount();
  const scans = shell.calls.filter(([c, a]) => c === "plugin:event|emit" && a.event === AgentEvent.requestScan).map(([, a]) => a.payload);
  return { asked: readFirstStillsPrompt(), scans };
}

describe("the drive page's Snapshot", () => {
  beforeEach(() => {
    localStorage.clear();
    clearFirstStillsPrompt();
  });

  it("asks about stills for a drive never snapshotted anywhere, and snapshots nothing yet", async () => {
    const { asked, scans } = await press(NOTHING);
    expect(asked).toMatchObject({ driveId: "d1", driveName: "CARD" });
    expect(scans).toEqual([]);
  });

  it.each<[string, Partial<World>]>([
    ["a scan waiting in the offline queue", { queued: [{ id: "q1", driveId: "d1", scannedAt: "2026-12-01T10:00:00Z" }] }],
    ["a hosted scan", { hosted: { id: "s1" } }],
    ["a local capture", { captures: [{ captureId: "c1" }] }],
    ["the hosted lookup failing", { hosted: new Error("offline") }],
  ])("snapshots without asking given %s", async (_, over) => {
    const { asked, scans } = await press({ ...NOTHING, ...over });
    expect(asked).toBeNull();
    expect(scans).toEqual([{ driveId: "d1", deep: false, thumbnails: OFF_PRESET }]);
  });

  it("counts only the drive's own queued scans", async () => {
    const { asked } = await press({ ...NOTHING, queued: [{ id: "q2", driveId: "other", scannedAt: "2026-12-01T10:00:00Z" }] });
    expect(asked).toMatchObject({ driveId: "d1", driveName: "CARD" });
  });
});
