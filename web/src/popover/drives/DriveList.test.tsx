// @vitest-environment happy-dom
// The drive list's empty state: "Plug one in to begin." only while the popover lists nothing,
// the This Mac row included.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { DriveListSection } from "./DriveList";
import { configureDriveList, refreshDriveList } from "./store";
import { refreshThisMac } from "../thismac/store";

describe("the popover's empty drive list", () => {
  it("asks to plug a drive in only until the This Mac row is listed", async () => {
    let local: unknown = null;
    fakeShell((cmd) => (cmd === "detect_drives" ? [] : cmd === "detect_local_drive" ? local : null));
    configureDriveList({ readRecords: async () => [], userId: () => null });
    const { el, unmount } = await render(<DriveListSection />);
    await act(async () => refreshDriveList());
    await flush();
    expect(el.textContent).toBe("No external drives connected.Plug one in to begin.");
    local = { name: "Macintosh HD", mount_point: "/", volume_uuid: "L1", total_bytes: 1, free_bytes: 1 };
    await act(async () => refreshThisMac());
    await flush();
    expect(el.textContent).toBe("No external drives connected.");
    await unmount();
  });
});
