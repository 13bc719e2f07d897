// @vitest-environment happy-dom
// The popover's drive list leaves the records where the library's query cache finds them.
import { beforeEach, describe, expect, it, vi } from "vitest";
vi.mock("../../shared/shell", async (orig) => ({
  ...(await orig<typeof import("../../shared/shell")>()),
  invoke: vi.fn(async (cmd: string) => (cmd === "detect_drives" ? [] : null)),
}));
import { cacheEntries, setCacheOwner } from "../../shared/frame/cache";
import { DRIVE_RECORDS_KEY } from "../../shared/drives/records";
import { configureDriveList, refreshDriveList } from "./store";

beforeEach(() => localStorage.clear());

describe("the popover's drive records in the shared data cache", () => {
  it("are kept under the key the library reads", async () => {
    setCacheOwner("u1");
    const records = [{ id: "rec-1", label: "A001" }];
    configureDriveList({ readRecords: async () => records as never, userId: () => "u1" });
    await refreshDriveList();
    const entry = cacheEntries().find((e) => JSON.stringify(e.key) === JSON.stringify(DRIVE_RECORDS_KEY));
    expect(entry?.data).toEqual(records);
  });
});

describe("the warm-up's latest scan heads", () => {
  it("are cache entries per record, with the scan's id and time", async () => {
    const { headEntries } = await import("../scans/prefetch");
    expect(
      headEntries(
        [{ drive_id: "rec-1", id: "s9", scanned_at: "2026-12-01T00:00:00Z", file_count: 3, total_bytes: 1, tree_storage_path: null }],
        5,
      ),
    ).toEqual([{ key: ["latestScanHead", "rec-1"], data: { id: "s9", scanned_at: "2026-12-01T00:00:00Z" }, updatedAt: 5 }]);
  });
});
