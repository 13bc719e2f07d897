import { describe, expect, it, vi } from "vitest";
import { buildPlans, commitDcmPlan, countOf, importRouteFor, planCapacityGb, sizeText, type CommitDeps } from "./commit";
import type { DcmDisk } from "./dcm";

const disk = (name: string, tree = { name, kind: "directory" as const, children: [] }, extra: Partial<DcmDisk> = {}): DcmDisk => ({
  name,
  catalogedAt: "2024-05-01T12:00:00.000Z",
  volumeUuid: null,
  filesystem: "hfs",
  fileTree: tree,
  fileCount: 0,
  folderCount: 0,
  totalBytes: 0,
  ...extra,
});

describe("plans", () => {
  it.each([
    [0, null],
    [300e9, 500],
    [24000e9, 24000],
    [24001e9, null],
    [1, 250],
  ])("%d bytes give capacity %j", (bytes, gb) => {
    expect(planCapacityGb(bytes)).toBe(gb);
  });

  it("a disk named like a drive of the context is an unselected duplicate", () => {
    const plans = buildPlans([disk(" Footage A "), disk("New")], ["footage a"]);
    expect(plans.map((p) => [p.duplicate, p.selected])).toEqual([
      [true, false],
      [false, true],
    ]);
  });

  it.each([
    [0, "0 B"],
    [1500, "1.5 KB"],
    [2e9, "2 GB"],
    [999, "999 B"],
    [1_234_000_000_000, "1.2 TB"],
  ])("%d bytes read %s", (b, t) => {
    expect(sizeText(b)).toBe(t);
  });

  it("counts with nouns", () => {
    expect([countOf(1, "disk"), countOf(1234, "file")]).toEqual(["1 disk", "1,234 files"]);
  });
});

describe("committing a plan", () => {
  const ctx = { userId: "u1", teamId: null };
  function deps(over: Partial<CommitDeps> = {}) {
    const d = {
      insertDrive: vi.fn(async () => "d1"),
      deleteDrive: vi.fn(async () => {}),
      insertScan: vi.fn(async () => {}),
      upload: vi.fn(async () => {}),
      removeObject: vi.fn(async () => {}),
      newId: () => "s1",
      now: () => new Date(0),
      ...over,
    };
    return d;
  }
  // A tree whose JSON is exactly `bytes` long.
  const treeOfSize = (bytes: number) => {
    const empty = JSON.stringify({ name: "", kind: "directory", children: [] }).length;
    return { name: "x".repeat(bytes - empty), kind: "directory" as const, children: [] };
  };

  it("keeps a tree of 8 MiB in the row and offloads one byte more", async () => {
    const inline = deps();
    const plan = buildPlans([disk("A", treeOfSize(8_388_608))], [])[0];
    expect(await commitDcmPlan(plan, ctx, inline)).toEqual({ label: "A", driveId: "d1", scanId: "s1" });
    expect(vi.mocked(inline.upload).mock.calls).toHaveLength(0);
    expect(vi.mocked(inline.insertScan).mock.calls[0][0]).toMatchObject({
      id: "s1",
      drive_id: "d1",
      scan_label: "Imported from DiskCatalogMaker",
      source: "import",
      verification_status: "indexed",
      free_bytes: 0,
      scanned_by: "u1",
      scanned_at: "2024-05-01T12:00:00.000Z",
      device_metadata: { filesystem: "hfs", source: "diskcatalogmaker" },
    });
    const off = deps();
    await commitDcmPlan(buildPlans([disk("A", treeOfSize(8_388_609))], [])[0], ctx, off);
    expect(vi.mocked(off.upload).mock.calls[0][0]).toBe("d1/s1.json.gz");
    expect(vi.mocked(off.insertScan).mock.calls[0][0]).toMatchObject({ file_tree: null, tree_storage_path: "d1/s1.json.gz" });
  });

  it("a blank label imports under the disk's name, with the owner fields of the context", async () => {
    const d = deps();
    const plan = { ...buildPlans([disk("Disk 1")], [])[0], label: "   " };
    expect(await commitDcmPlan(plan, { userId: "u1", teamId: "t1" }, d)).toEqual({ label: "Disk 1", driveId: "d1", scanId: "s1" });
    expect(vi.mocked(d.insertDrive).mock.calls[0][0]).toMatchObject({
      label: "Disk 1",
      customer_id: null,
      team_id: "t1",
      status: "local",
      capacity_gb: null,
    });
  });

  it.each<[string, Partial<CommitDeps>, string, boolean, boolean]>([
    [
      "a refused drive insert",
      {
        insertDrive: async () => {
          throw new Error("denied");
        },
      },
      "denied",
      false,
      false,
    ],
    ["no id back", { insertDrive: async () => null }, "the drive could not be registered", false, false],
    [
      "a failed upload",
      {
        upload: async () => {
          throw new Error("quota");
        },
      },
      "couldn't upload the file list (8.0 MB): quota",
      true,
      false,
    ],
    [
      "a refused scan insert",
      {
        insertScan: async () => {
          throw new Error("out of range");
        },
      },
      "out of range",
      true,
      true,
    ],
  ])("%s leaves no drive and no file list behind", async (_n, over, error, deleted, removed) => {
    const d = deps(over);
    const r = await commitDcmPlan(buildPlans([disk("A", treeOfSize(8_388_609))], [])[0], ctx, d);
    expect(r).toEqual({ label: "A", error });
    expect(vi.mocked(d.deleteDrive).mock.calls.length > 0).toBe(deleted);
    expect(vi.mocked(d.removeObject).mock.calls.length > 0).toBe(removed);
  });
});

describe("routing a chosen file", () => {
  it.each<[string, string[] | null]>([
    ["/h/Cat.NeoFinder7", ["import", "neofinder"]],
    ["/h/drives.XLSX", ["import", "sheet"]],
    ["/h/a.csv", ["import", "sheet"]],
    ["/h/Shoot.dcmd/", ["import"]],
    ["/h/Shoot.DCM", ["import"]],
    ["/h/notes.txt", null],
    ["/h/dcmd", null],
  ])("%s goes to %j", (path, segments) => {
    expect(importRouteFor(path)?.segments ?? null).toEqual(segments);
  });
});
