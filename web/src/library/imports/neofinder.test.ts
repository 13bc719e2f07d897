import { describe, expect, it, vi } from "vitest";
import { catalogLabel, commitNfPlan, labelKind, nfCapacityGb, planSummaries, rootName, type NfSummary } from "./neofinder";

const summary = (over: Partial<NfSummary> = {}): NfSummary => ({
  path: "/h/a.neofinder7",
  fileName: "a.neofinder7",
  catalogName: "Shoot disk",
  volumeName: "SHOOT",
  folderCatalog: false,
  folderPath: null,
  files: 2,
  folders: 1,
  totalBytes: 1290,
  volumeSize: 2_500_000_000,
  freeSpace: 10,
  fileSystem: "APFS",
  createdAt: null,
  updatedAt: "2024-03-01T10:00:00+00:00",
  writerVersion: "8.1.0",
  catalogUuid: "U1",
  thumbCount: 1,
  thumbBytes: 12,
  error: null,
  ...over,
});

describe("catalogue plans", () => {
  it.each<[Partial<NfSummary>, string, string]>([
    [{}, "Shoot disk", "SHOOT"],
    [{ folderCatalog: true, folderPath: "/Users/a/Projects/Edit//" }, "Edit", "Edit"],
    [{ folderCatalog: true, folderPath: "/", catalogName: null, volumeName: null }, "a", "a"],
    [{ catalogName: null }, "SHOOT", "SHOOT"],
    [{ catalogName: null, volumeName: null, fileName: "Card.NeoFinder7" }, "Card", "Card"],
  ])("%j is labelled %j with root %j", (over, label, root) => {
    expect([catalogLabel(summary(over)), rootName(summary(over))]).toEqual([label, root]);
  });

  it("gives each summary its kind against earlier imports and the context's labels", () => {
    const priors = new Map([
      ["U-old", { uuid: "U-old", driveId: "d1", label: "Old one", importedUpTo: "2024-03-01T10:00:00Z" }],
      ["U-new", { uuid: "U-new", driveId: "d2", label: "Grown", importedUpTo: "2024-01-01T00:00:00Z" }],
    ]);
    const plans = planSummaries(
      [
        summary({ error: "This catalog is damaged." }),
        summary({ catalogUuid: "U-old" }),
        summary({ catalogUuid: "U-new" }),
        summary({ catalogUuid: null, catalogName: "shoot DISK " }),
        summary({ catalogUuid: "U9", catalogName: "Fresh" }),
      ],
      ["Shoot Disk"],
      priors,
    );
    expect(plans.map((p) => [p.kind, p.label, p.driveId, p.selected])).toEqual([
      ["refused", "Shoot disk", null, false],
      ["current", "Old one", "d1", false],
      ["update", "Grown", "d2", true],
      ["duplicate", "shoot DISK ", null, false],
      ["new", "Fresh", null, true],
    ]);
    expect(labelKind("Another", new Set(["shoot disk"]))).toBe("new");
  });

  it.each([
    [summary(), 3],
    [summary({ volumeSize: 1_499_999_999 }), 1],
    [summary({ volumeSize: 0 }), null],
    [summary({ folderCatalog: true }), null],
  ])("capacity of %# is %j", (s, gb) => expect(nfCapacityGb(s)).toBe(gb));
});

describe("committing a catalogue", () => {
  const parsed = {
    tree: { name: "SHOOT", kind: "directory" as const, children: [] },
    clipMeta: { "SHOOT/a.mov": { codec: "avc1" } },
    fileCount: 2,
    folderCount: 1,
    totalBytes: 1290,
  };
  const ctx = { userId: "u1", teamId: null };
  function deps() {
    const commit = {
      insertDrive: vi.fn(async (_row: Record<string, unknown>) => "new-drive"),
      deleteDrive: vi.fn(async (_id: string) => {}),
      insertScan: vi.fn(async (_row: Record<string, unknown>) => {}),
      upload: vi.fn(async () => {}),
      removeObject: vi.fn(async () => {}),
      newId: () => "scan-1",
      now: () => new Date(0),
    };
    return { parse: vi.fn(async () => parsed), writeThumbs: vi.fn(async () => ({ written: 1 })), syncCapture: vi.fn(), commit };
  }

  it("a new catalogue registers a drive, records its scan with the clip metadata and writes its stills", async () => {
    const d = deps();
    const [plan] = planSummaries([summary()], [], new Map());
    expect(await commitNfPlan(plan, ctx, true, d)).toEqual({ label: "Shoot disk", driveId: "new-drive", scanId: "scan-1", stills: 1 });
    expect(d.commit.insertDrive.mock.calls[0][0]).toMatchObject({ capacity_gb: 3, volume_uuid: null });
    expect(d.commit.insertScan.mock.calls[0][0]).toMatchObject({
      scan_label: "Imported from NeoFinder",
      free_bytes: 10,
      clip_meta: parsed.clipMeta,
      scanned_at: "2024-03-01T10:00:00+00:00",
      device_metadata: { source: "neofinder", neofinder_catalog_uuid: "U1", total_bytes: 2_500_000_000, folder_path: null },
    });
    expect(d.writeThumbs).toHaveBeenCalledWith({
      path: "/h/a.neofinder7",
      rootName: "SHOOT",
      driveId: "new-drive",
      captureId: "scan-1",
      scanId: "scan-1",
    });
    expect(d.syncCapture).toHaveBeenCalledWith("u1", { driveId: "new-drive", scanId: "scan-1", captureId: "scan-1" });
  });

  it("an update adds a scan to the earlier drive, and a failed scan leaves that drive alone", async () => {
    const d = deps();
    const plan = { ...planSummaries([summary()], [], new Map())[0], kind: "update" as const, driveId: "d2" };
    expect(await commitNfPlan(plan, ctx, false, d)).toMatchObject({ driveId: "d2" });
    expect(d.commit.insertDrive).not.toHaveBeenCalled();
    expect(d.writeThumbs).not.toHaveBeenCalled();
    d.commit.insertScan.mockRejectedValueOnce(new Error("refused"));
    expect(await commitNfPlan(plan, ctx, false, d)).toEqual({ label: "Shoot disk", error: "refused" });
    expect(d.commit.deleteDrive).not.toHaveBeenCalled();
  });

  it("a folder catalogue has no capacity and no free bytes; a failed thumbnail write keeps the import", async () => {
    const d = deps();
    d.writeThumbs.mockRejectedValueOnce(new Error("disk full"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const [plan] = planSummaries([summary({ folderCatalog: true, folderPath: "/x/Edit" })], [], new Map());
    expect(await commitNfPlan(plan, ctx, true, d)).toMatchObject({ driveId: "new-drive", stills: 0 });
    expect(d.commit.insertDrive.mock.calls[0][0]).toMatchObject({ capacity_gb: null });
    expect(d.commit.insertScan.mock.calls[0][0]).toMatchObject({ free_bytes: 0 });
    expect(warn).toHaveBeenCalledWith("[neofinder] thumbnails were not written", expect.any(Error));
    warn.mockRestore();
  });
});
