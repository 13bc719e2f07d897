import { describe, expect, it } from "vitest";
import { baselineChain, fetchVerifyBaseline, mergeBaseline, type VerifyRow } from "./baseline";
import { compareTrees, editedCount } from "./compare";
import { type FileNode, flatten } from "./tree";
import { buildProblemFiles, settleQueuedVerify, snapshotVerdict, summaryText } from "./verdict";

const f = (name: string, size: number, lastModified?: number, checksum?: string, extra: Partial<FileNode> = {}): FileNode => ({
  name,
  kind: "file",
  size,
  ...(lastModified !== undefined ? { lastModified } : {}),
  ...(checksum ? { checksum } : {}),
  ...extra,
});
const d = (name: string, ...children: FileNode[]): FileNode => ({ name, kind: "directory", children });

describe("compareTrees", () => {
  const old = d(
    "Card",
    f("a.mov", 100, 1, "aa"), // corrupt: same size and time
    f("b.mov", 100, 1, "bb"), // truncated: smaller, same time
    f("c.mov", 100, 1, "cc"), // edited: new time
    f("cloud.mov", 10, 1, undefined),
    f("back.mov", 10, 1, undefined, { dataless: true }),
    d("old", f("m.mov", 5, 7, "mm"), f("gone.txt", 1, 1)),
    f("hex.mov", 9, 1, "ABCDEF0011223344"),
    f("s.txt", 1, 1),
    f("t.txt", 1, 1),
  );
  const now = d(
    "Card",
    f("a.mov", 100, 1, "ax"),
    f("b.mov", 50, 1, "bx"),
    f("c.mov", 100, 2, "cx"),
    f("cloud.mov", 10, 1, undefined, { dataless: true }),
    f("back.mov", 10, 1),
    d("new", f("m.mov", 5, 7, "mm")),
    f("hex.mov", 9, 1, "abcdef0011223344"),
    f("s.txt", 2, 1),
    f("t.txt", 1, 5),
    f("added.txt", 3, 3),
  );
  const diff = compareTrees(old, now);

  it.each([
    ["corruption", ["Card/a.mov"]],
    ["truncated", ["Card/b.mov"]],
    ["contentChanged", ["Card/a.mov", "Card/b.mov", "Card/c.mov"]],
    ["evicted", ["Card/cloud.mov"]],
    ["restored", ["Card/back.mov"]],
    ["sizeChanged", ["Card/s.txt"]],
    ["touched", ["Card/t.txt"]],
    ["added", ["Card/added.txt"]],
    ["removed", ["Card/old/gone.txt"]],
  ] as const)("%s", (key, want) => {
    expect([...diff[key]].sort()).toEqual(want);
  });

  it("a moved file is a move, upper-case imported checksums are equal, the root kept", () => {
    expect(diff.moved).toEqual([{ from: "Card/old/m.mov", to: "Card/new/m.mov" }]);
    expect(diff.rootRenamed).toBeNull();
    expect(editedCount(diff)).toBe(3);
  });

  it("two removed files of one key are never matched as moves; a corrupt move is corruption", () => {
    const o = d("R", d("x", f("clip.mov", 5, 5, "11")), d("y", f("clip.mov", 5, 5, "11")), f("solo.mov", 9, 9, "aa"));
    const n = d("S", d("z", f("clip.mov", 5, 5, "11")), d("w", f("solo.mov", 9, 9, "bb")));
    const r = compareTrees(o, n);
    expect(r.moved).toEqual([]);
    expect(r.added).toEqual(["S/z/clip.mov"]);
    expect([...r.removed].sort()).toEqual(["R/x/clip.mov", "R/y/clip.mov"]);
    expect(r.corruption).toEqual(["S/w/solo.mov"]);
    expect(r.rootRenamed).toEqual({ from: "R", to: "S" });
  });

  it("a single-file tree is keyed by its own name with no root", () => {
    expect(compareTrees(f("one.mov", 1, 1, "aa"), f("one.mov", 1, 1, "ab")).corruption).toEqual(["one.mov"]);
  });
});

describe("verify baseline", () => {
  it.each([
    ["no verified row: the first 50", 60, -1, 50],
    ["verified at 3: rows 0..3", 60, 3, 4],
    ["verified at 55: 49 rows and that one", 60, 55, 50],
  ])("%s", (_n, count, verifiedAt, len) => {
    const rows = Array.from({ length: count }, (_v, i) => ({
      id: String(i),
      verification_status: i === verifiedAt ? "verified" : "mismatch",
    }));
    const chain = baselineChain(rows);
    expect(chain.length).toBe(len);
    expect(chain[chain.length - 1].id).toBe("0");
    if (verifiedAt >= 0) expect(chain[0].id).toBe(String(verifiedAt));
  });

  it("keeps the oldest good version of a problem file, drops a deleted file, keeps checksums of untouched files", () => {
    const t1 = d("V1", f("clip.mov", 10, 1, "good"), f("gone.mov", 1, 1, "g"), f("keep.mov", 4, 4, "kk"), d("bad", f("x.mov", 2, 2, "x1")));
    const t2 = d("V2", f("clip.mov", 10, 1, "rot"), f("keep.mov", 4, 4), d("bad", f("x.mov", 2, 2, "x2")));
    const t3 = d("V3", f("clip.mov", 10, 1, "rot2"), f("keep.mov", 4, 4));
    const merged = mergeBaseline([
      { tree: t1, problems: [] },
      {
        tree: t2,
        problems: [
          { path: "clip.mov", kind: "corrupt" },
          { path: "bad", kind: "unreadable" },
        ],
      },
      {
        tree: t3,
        problems: [
          { path: "clip.mov", kind: "corrupt" },
          { path: "bad", kind: "unreadable" },
          { path: "keep.mov", kind: "online_only" },
        ],
      },
    ])!;
    const m = flatten(merged);
    expect(merged.name).toBe("V3");
    expect(m.get("clip.mov")?.checksum).toBe("good");
    expect(m.get("bad/x.mov")?.checksum).toBe("x1");
    expect(m.get("keep.mov")?.checksum).toBe("kk");
    expect(m.has("gone.mov")).toBe(false);
  });

  it("a problem path of the root makes every file a problem", () => {
    const m = flatten(
      mergeBaseline([
        { tree: d("R", f("a", 1, 1, "1")), problems: [] },
        { tree: d("R", f("a", 1, 1, "2")), problems: [{ path: "/", kind: "unreadable" }] },
      ])!,
    );
    expect(m.get("a")?.checksum).toBe("1");
  });

  it("a tree that cannot be loaded fails the baseline with its scan id; no rows give null", async () => {
    const rows: VerifyRow[] = [
      { id: "s2", scanned_at: "2", verification_status: "mismatch", problem_files: null },
      { id: "s1", scanned_at: "1", verification_status: "verified", problem_files: null },
    ];
    const loadTree = async (id: string) => (id === "s1" ? d("R", f("a", 1, 1, "1")) : null);
    await expect(fetchVerifyBaseline("drv", undefined, { fetchVerifyRows: async () => rows, loadTree })).rejects.toThrow(
      "An earlier verify's file list (s2) could not be loaded.",
    );
    await expect(fetchVerifyBaseline("drv", undefined, { fetchVerifyRows: async () => [], loadTree })).resolves.toBeNull();
    const ok = await fetchVerifyBaseline("drv", undefined, { fetchVerifyRows: async () => rows.slice(1), loadTree });
    expect(ok).toMatchObject({ scanId: "s1", status: "verified" });
  });
});

describe("verdicts and problem files", () => {
  it.each([
    ["plain snapshot", { deep: false, corruptionCount: 3, truncatedCount: 0 }, "indexed", 0],
    ["unreadable folders alone", { deep: true, corruptionCount: 0, truncatedCount: 0, unreadableFolders: 2 }, "mismatch", 2],
    ["placeholders only", { deep: true, corruptionCount: 0, truncatedCount: 0, onlineOnlyCount: 4 }, "unverified", 0],
    [
      "damage wins over placeholders",
      { deep: true, corruptionCount: 1, truncatedCount: 1, unreadableCount: 1, onlineOnlyCount: 4 },
      "mismatch",
      3,
    ],
    ["clean", { deep: true, corruptionCount: 0, truncatedCount: 0 }, "verified", 0],
  ])("%s", (_n, input, verification, mismatch) => {
    expect(snapshotVerdict(input)).toMatchObject({ verification, mismatchCount: mismatch });
  });

  it("placeholders only list them as online_only; exactly 200 problems are kept, the 201st dropped", () => {
    const tree = d("R", f("a", 1, 1, undefined, { dataless: true }), d("s", f("b", 1, 1, undefined, { dataless: true })));
    expect(buildProblemFiles({ verification: "unverified", corruption: [], truncated: [], tree })).toEqual([
      { path: "a", kind: "online_only" },
      { path: "s/b", kind: "online_only" },
    ]);
    const many = (n: number) => Array.from({ length: n }, (_v, i) => "R/f" + i);
    expect(buildProblemFiles({ verification: "mismatch", corruption: many(200), truncated: [] }).length).toBe(200);
    const p = buildProblemFiles({ verification: "mismatch", corruption: many(199), truncated: ["R/t"], unreadable: ["/u"] });
    expect(p.length).toBe(200);
    expect(p[199]).toEqual({ path: "t", kind: "truncated" });
  });

  it.each([
    [{ verification: "indexed", fileCount: 1200, mismatchCount: 0 }, "1,200 files recorded"],
    [{ verification: "verified", fileCount: 3, mismatchCount: 0, baseline: true }, "3 files read and checksummed, baseline recorded"],
    [{ verification: "mismatch", fileCount: 3, mismatchCount: 1, unreadableCount: 0 }, "1 file changed unexpectedly"],
    [{ verification: "mismatch", fileCount: 3, mismatchCount: 3, unreadableCount: 1 }, "2 files changed, 1 could not be read"],
    [{ verification: "mismatch", fileCount: 3, mismatchCount: 2 }, "2 files failed verification"],
    [
      {
        verification: "mismatch",
        fileCount: 3,
        mismatchCount: 1,
        unreadableCount: 0,
        problems: [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }],
      },
      "1 file changed unexpectedly: A001C003.MP4",
    ],
    [
      {
        verification: "mismatch",
        fileCount: 9,
        mismatchCount: 4,
        unreadableCount: 0,
        problems: [{ path: "p", kind: "online_only" }, ...["a", "b", "c", "d"].map((n) => ({ path: `D/${n}`, kind: "truncated" }))],
      },
      "4 files changed unexpectedly: a, b, c and 1 more",
    ],
    [{ verification: "verified", fileCount: 9, mismatchCount: 0, comparePending: true }, "9 files read, compared when it syncs"],
    [{ verification: "unverified", fileCount: 9, mismatchCount: 0, datalessCount: 1 }, "1 file online-only, not read"],
    [
      { verification: "verified", fileCount: 9, mismatchCount: 0, changes: { added: 2, removed: 0, edited: 1, moved: 0 }, changedCount: 1 },
      "9 files verified, no damage found (2 added, 1 edited since the last verify, 1 changed during check)",
    ],
    [
      {
        verification: "verified",
        fileCount: 9,
        mismatchCount: 0,
        changes: { added: 0, removed: 0, edited: 0, moved: 0 },
        datalessCount: 2,
      },
      "9 files verified, unchanged since the last verify (2 online-only, not read)",
    ],
  ] as const)("summary %#", (input, want) => {
    expect(summaryText(input)).toBe(want);
  });

  it("settles a queued verify against its reference", () => {
    const ref = d("R", f("a", 1, 1, "aa"), f("b", 5, 1, "bb"));
    const row: Record<string, unknown> = {
      __fc_compare_pending: true,
      verification_status: "verified",
      unreadable_count: 1,
      problem_files: [{ path: "u", kind: "unreadable" }],
      file_tree: d("R", f("a", 1, 1, "ax"), f("b", 5, 2, "bx")),
    };
    settleQueuedVerify(row, ref);
    expect(row).toMatchObject({
      verification_status: "mismatch",
      mismatch_count: 2,
      baseline: false,
      problem_files: [
        { path: "a", kind: "corrupt" },
        { path: "u", kind: "unreadable" },
      ],
    });
    expect("__fc_compare_pending" in row).toBe(false);
    const first: Record<string, unknown> = { __fc_compare_pending: true, verification_status: "verified", file_tree: ref };
    settleQueuedVerify(first, null);
    expect(first).toMatchObject({ verification_status: "verified", mismatch_count: 0, baseline: true });
  });
});
