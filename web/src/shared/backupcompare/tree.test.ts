import { beforeAll, describe, expect, it } from "vitest";
import { buildTree, type FileNode } from "../verify/tree";
import { setBackupLocale } from "./names";
import { buildSourceIndex, type SourceIndex } from "./checks";
import { buildEntries } from "./sets";
import { walkTree } from "./walk";
import type { BackupLink } from "./status";
import {
  folderLists,
  folderListing,
  folderOptions,
  folderTreeLive,
  folderTreeRecorded,
  holdersText,
  missingFor,
  rowsFromIndex,
  selectEntry,
  snapshotNotes,
} from "./tree";

beforeAll(() => setBackupLocale("en"));

const tree = (root: string, files: [string, number][], dirs: string[] = []): FileNode =>
  buildTree(root, [
    ...files.map(([p, size]) => [p, { name: "", kind: "file", size }] as [string, FileNode]),
    ...dirs.map((p) => [p, { name: "", kind: "directory", children: [] }] as [string, FileNode]),
  ]);

/** A source index whose masks are given per path (link 1 = bit 1, link 2 = bit 2). */
function indexOf(files: [string, number, number][]) {
  const { index } = buildSourceIndex(
    walkTree(
      tree(
        "CARD",
        files.map(([p, s]) => [p, s]),
      ),
    ),
  );
  index.paths.forEach((p, i) => (index.masks[i] = files.find((f) => f[0] === p)![2]));
  return index;
}

const link = (id: string, extra: Partial<BackupLink> = {}): BackupLink =>
  ({
    id,
    direction: "backed_up_by",
    status: "active",
    other_drive_id: `d-${id}`,
    other_drive_label: id.toUpperCase(),
    ...extra,
  }) as BackupLink;

describe("folder tree", () => {
  const idx = indexOf([
    ["A/x.mov", 10, 1],
    ["A/B/y.mov", 20, 2],
    ["A/B/.z", 5, 0],
    ["top.txt", 1, 3],
  ]);

  it("live: folders sum their files, AND and OR the holders under the selection, count own and hidden files", () => {
    const root = folderTreeLive(idx, 3);
    expect(root.name).toBe("Top level");
    expect([root.files, root.bytes, root.missing, root.missingBytes, root.hold, root.anyHold]).toEqual([4, 36, 1, 5, 0, 3]);
    const a = root.children.find((c) => c.name === "A")!;
    const b = a.children[0];
    expect([a.files, a.ownFiles, a.missing]).toEqual([3, 1, 1]);
    expect([b.key, b.files, b.ownFiles, b.ownHidden, b.hold, b.anyHold]).toEqual(["path:A/B", 2, 2, 1, 0, 2]);
    // only link 1 selected: y.mov is no longer held
    expect(folderTreeLive(idx, 1).children.find((c) => c.name === "A")!.missing).toBe(2);
  });

  it("recorded rows add up into their ancestors; the gathering row is the root's last child", () => {
    const root = folderTreeRecorded([
      { path: "Z/Roll", files: 4, bytes: 40, missing: 1, missingBytes: 10, hold: 1 },
      { path: "B", files: 2, bytes: 20, missing: 0, missingBytes: 0, hold: 3 },
      { path: "", files: 3, bytes: 9, missing: 3, missingBytes: 9, hold: 0, other: true },
    ]);
    expect(root.children.map((c) => c.name)).toEqual(["B", "Z", "Everywhere else"]);
    expect(root.children[2].key).toBe("other:");
    expect([root.files, root.missing, root.hold, root.anyHold]).toEqual([9, 4, 0, 3]);
    const z = root.children[1];
    expect([z.files, z.ownFiles, z.hold, z.children[0].ownFiles]).toEqual([4, 0, 1, 4]);
  });

  it("a listing shows a folder's own files by name, hidden ones counted apart, optionally only the missing", () => {
    expect(folderListing(idx, "A/B", 3)).toEqual({
      files: [{ path: "A/B/y.mov", name: "y.mov", size: 20, missing: false, hold: 2 }],
      hidden: 1,
    });
    expect(folderListing(idx, "A/B", 1, { onlyMissing: true, showHidden: true }).files.map((f) => f.name)).toEqual([".z", "y.mov"]);
  });

  it("rows per folder in the order first met, and the same figures from an index given as plain lists", () => {
    expect(rowsFromIndex(idx, 3)).toEqual([
      { path: "A", files: 1, bytes: 10, missing: 0, missingBytes: 0, hold: 1 },
      { path: "A/B", files: 2, bytes: 25, missing: 1, missingBytes: 5, hold: 0 },
      { path: "", files: 1, bytes: 1, missing: 0, missingBytes: 0, hold: 3 },
    ]);
    const plain: SourceIndex = {
      paths: [...idx.paths],
      sizes: [...Array.from(idx.sizes)],
      checksums: [...idx.checksums],
      dataless: [...idx.dataless],
      masks: Uint32Array.from(idx.masks),
      folders: [...idx.folders],
    };
    for (const mask of [1, 3]) {
      expect(rowsFromIndex(plain, mask)).toEqual(rowsFromIndex(idx, mask));
      expect(folderTreeLive(plain, mask)).toEqual(folderTreeLive(idx, mask));
      expect(missingFor(plain, mask)).toEqual(missingFor(idx, mask));
      expect(folderListing(plain, "A/B", mask, { showHidden: true })).toEqual(folderListing(idx, "A/B", mask, { showHidden: true }));
    }
  });

  it("the missing list of a copy keeps to its source scope; the folder lists order by held and missing bytes", () => {
    expect(missingFor(idx, 1)).toEqual(["A/B/.z", "A/B/y.mov"]);
    expect(missingFor(idx, 2, "CARD/A/B")).toEqual(["A/B/.z"]);
    const rows = [
      { path: "a", files: 2, bytes: 20, missing: 1, missingBytes: 5, hold: 0 },
      { path: "b", files: 1, bytes: 30, missing: 0, missingBytes: 0, hold: 1 },
      { path: "c", files: 3, bytes: 9, missing: 3, missingBytes: 9, hold: 0 },
    ];
    const l = folderLists(rows);
    expect(l.backedUp.map((r) => r.path)).toEqual(["b", "a"]);
    expect(l.notCopied.map((r) => r.path)).toEqual(["c", "a"]);
  });
});

describe("selection, holders and scopes", () => {
  const a = link("a", { last_check: { files_total: 10, files_missing: 4 } as BackupLink["last_check"] });
  const b = link("b", { last_check: { files_total: 10, files_missing: 1 } as BackupLink["last_check"], group_id: "g" });
  const c = link("c", { group_id: "g" });
  const entries = buildEntries([a, b, c], [{ id: "g", label: "Set" }], (l) => l.other_drive_label!);

  it.each([
    ["the picked entry", "l:a", null, null, "l:a"],
    ["the entry whose run just ended", null, "g:g", null, "g:g"],
    [
      "most held files",
      null,
      null,
      new Map([
        ["l:a", { files: 9, bytes: 0, fraction: 0.9 }],
        ["g:g", { files: 9, bytes: 0, fraction: 0.9 }],
      ]),
      "l:a",
    ],
    ["the single entry of the best checked link", null, null, null, null],
  ])("%s", (_, picked, ran, cov, key) => {
    expect(selectEntry(entries, picked, ran, cov, 10)?.key ?? null).toBe(key);
  });

  it("names the pieces of a set holding a file", () => {
    const bits = new Map([
      ["b", 2],
      ["c", 4],
    ]);
    expect(holdersText(entries[1], 6, bits, (l) => l.other_drive_label!)).toBe("B +1");
    expect(holdersText(entries[1], 4, bits, (l) => l.other_drive_label!)).toBe("C");
  });

  it("offers folders to depth 2 under the tree's name, skipping hidden ones, at most the cap", () => {
    const t = tree("CARD", [
      ["A/B/C/x", 1],
      [".Trash/x", 1],
      ["A/D/y", 1],
      ["E/z", 1],
    ]);
    expect(folderOptions(t)).toEqual(["CARD/A", "CARD/A/B", "CARD/A/D", "CARD/E"]);
    expect(folderOptions(t, 2)).toEqual(["CARD/A", "CARD/A/B"]);
  });
});

describe("snapshot notes", () => {
  const now = Date.parse("2026-01-10T12:00:00Z");
  it.each([
    [[{ name: "CARD", live: true, unreadable: false, scannedAt: null }], [], null],
    [
      [{ name: "BK", live: false, unreadable: false, scannedAt: "2026-01-10T09:00:00Z" }],
      ["BK from its snapshot, 3 hours ago"],
      "Read from a stored snapshot, the oldest 3 hours ago.",
    ],
    [
      [
        { name: "CARD", live: false, unreadable: false, scannedAt: null },
        { name: "BK", live: false, unreadable: false, scannedAt: "2026-01-08T12:00:00Z" },
      ],
      ["CARD from its snapshot", "BK from its snapshot, 2 days ago"],
      "Read from 2 stored snapshots, the oldest 2 days ago.",
    ],
    [
      [{ name: "BK", live: false, unreadable: true, scannedAt: "2026-01-10T11:59:00Z" }],
      ["Couldn't read BK · from its snapshot, just now"],
      "Read from stored snapshots. 1 side could not be read from the drive, and the oldest reading is just now.",
    ],
  ])("%j", (sides, lines, summary) => {
    expect(snapshotNotes(sides, now)).toEqual({ lines, summary });
  });
});
