import { describe, expect, it } from "vitest";
import { cleanManifestPath, manifestTree, parseManifest, recordedText, suggestedName, tapeGeneration, titleMatches } from "./manifest";
import { folderMapAfterMoves, manifestsAboveText, rearrangePlan, setRearrangeText, undoOffer, UNDO_MAX_AGE_MS } from "./rearrange";
import { analyseDamaged, canRestore, copyText, cutPath, restoreHint } from "./damaged";
import { CopyRun, runFraction, type RunState } from "./runstate";
import { rearrangeJournal } from "./runner";
import { buildTree, type FileNode } from "../verify/tree";

describe("manifests", () => {
  it("a semicolon table with Name;Bytes;XXH64: grouped sizes, a folder row skipped and counted", () => {
    const m = parseManifest(
      "ABC123L8_2024-05-01.csv",
      [
        "Name;Bytes;XXH64",
        "Roll1/a.mov;1,234;ABCDEF0123456789",
        "Roll1/;0;",
        '"Roll1/b;c.mov";20;nothex',
        "Roll1/a.mov;1234;abcdef0123456789",
      ].join("\r\n"),
    );
    expect(m.entries).toEqual([
      { path: "Roll1/a.mov", size: 1234, checksum: "abcdef0123456789" },
      { path: "Roll1/b;c.mov", size: 20, checksum: null },
      { path: "Roll1/a.mov", size: 1234, checksum: "abcdef0123456789" },
    ]);
    expect([m.fileCount, m.totalBytes, m.hasChecksums]).toEqual([2, 1254, true]);
    expect(m.warnings).toEqual(["1 row was not files with a size and were left out."]);
  });

  it("entries with dot components or sizes past 2^53 − 1 are left out with a warning", () => {
    const m = parseManifest(
      "x.tsv",
      ["path\tsize", "a/../b.mov\t1", "a/./c.mov\t1", "ok.mov\t9007199254740992", "good.mov\t9007199254740991"].join("\n"),
    );
    expect(m.entries.map((e) => e.path)).toEqual(["good.mov"]);
    expect(m.warnings).toEqual(["3 entries had unusable paths or sizes and were left out."]);
  });

  it("an MHL: a sizeless entry is left out and warned about", () => {
    const mhl = `<?xml version="1.0"?><hashlist version="1.1">
      <hash><file>/Volumes/Tape/Roll1/a.mov</file><size>10</size><xxhash64be>ABCDEF0123456789</xxhash64be></hash>
      <hash><file>./Roll1/b.mov</file><size>5</size></hash>
      <hash><file>Roll1/c.mov</file></hash></hashlist>`;
    const m = parseManifest("t.mhl", mhl);
    expect(m.entries.map((e) => e.path)).toEqual(["Roll1/a.mov", "Roll1/b.mov"]);
    expect(m.warnings).toEqual(["1 entry carried no size and were left out; a comparison needs one."]);
  });

  it.each([
    ["/Volumes/Tape/Roll1/a.mov", "Roll1/a.mov"],
    ["./Roll1/b.mov", "Roll1/b.mov"],
    ["Roll1\\c.mov", "Roll1/c.mov"],
    ["/media/u/Tape/Roll1/d.mov", "Roll1/d.mov"],
    ["  /x/y.mov ", "x/y.mov"],
  ])("path %s cleans to %s", (raw, want) => expect(cleanManifestPath(raw, "/media/u")).toBe(want));

  it.each([
    ["one line", "path,size", "This file has no rows to read."],
    ["no size column", "path,when\na,1", "Couldn't find a path column and a size column in the header (path, when)."],
    ["no file rows", "path,size\na,x\n", "No file rows could be read from this table."],
    ["an MHL of sizeless entries", "<hashlist><hash><file>a</file></hash></hashlist>", "This manifest lists no files with sizes."],
  ])("%s fails with its sentence", (_n, text, err) => expect(() => parseManifest("m.csv", text)).toThrow(err));

  it("the file name suggests an LTO-8 tape; titles match by prefix before a separator", () => {
    expect(suggestedName("ABC123L8_2024-05-01.csv")).toBe("ABC123L8");
    expect(suggestedName("Roll 20240501T101010Z.mhl")).toBe("Roll");
    expect(suggestedName("2024-05-01.csv")).toBe("2024-05-01");
    expect(tapeGeneration("ABC123L8")).toEqual({ label: "LTO-8", capacityGb: 12000 });
    expect(tapeGeneration("ABC123L4")).toBeNull();
    expect(tapeGeneration("ABC123L9x")).toBeNull();
    expect([
      titleMatches("abc123l8", "ABC123L8"),
      titleMatches("ABC1", "ABC1_x"),
      titleMatches("ABC", "ABC_x"),
      titleMatches("ABC1", "ABC12"),
    ]).toEqual([true, true, false, false]);
  });

  it("the stored tree has a folder per component and one file per path", () => {
    const m = parseManifest("t.csv", "path,size,xxh64\nR/a.mov,5,abcdef0123456789\nR/S/b.mov,7,\nR/a.mov,5,abcdef0123456789\n");
    const t = manifestTree("ABC123L8", m);
    expect([t.files, t.folders, t.bytes]).toEqual([2, 2, 12]);
    expect(t.tree.children![0].children!.find((c) => c.name === "a.mov")).toMatchObject({
      size: 5,
      checksum: "abcdef0123456789",
      algo: "xxhash64",
    });
    expect(
      recordedText({
        fileCount: 2,
        size: "12 B",
        title: "ABC123L8",
        fileName: "t.csv",
        hasChecksums: true,
        warnings: ["1 row was not files with a size and were left out."],
      }),
    ).toBe("Recorded 2 files, 12 B on ABC123L8 from t.csv, with checksums. 1 row was not files with a size and were left out.");
  });
});

const sizes = (entries: [string, number][]) => new Map(entries);

describe("re-arrange plans", () => {
  const src = sizes([
    ["Day1/B/a.mov", 1],
    ["Day1/B/b.mov", 2],
    ["Day1/C/c.mov", 3],
  ]);
  it("a folder held under another name moves; an existing target blocks it", () => {
    const plan = rearrangePlan(
      src,
      sizes([
        ["Day1/A/a.mov", 1],
        ["Day1/A/b.mov", 2],
        ["Day1/C/c.mov", 3],
        ["Day1/x.mhl", 9],
        ["Day1/A/ascmhl/0001.mhl", 4],
      ]),
    );
    expect(plan.moves).toEqual([{ from: "Day1/A", to: "Day1/B", files: 3 }]);
    expect([plan.alreadyThere, plan.orphans, plan.filesMoved]).toEqual([1, 2, 3]);
    expect(plan.manifestsAbove).toEqual(["Day1/x.mhl"]);
    expect(manifestsAboveText(plan.manifestsAbove)).toBe(
      "1 manifest above these folders (Day1/x.mhl) will list paths that no longer exist. Each roll's own manifest moves with it.",
    );
    const blocked = rearrangePlan(
      src,
      sizes([
        ["Day1/A/a.mov", 1],
        ["Day1/A/b.mov", 2],
        ["Day1/B/z.mov", 9],
      ]),
    );
    expect([blocked.moves, blocked.blocked]).toEqual([[], ["Day1/A"]]);
  });

  it("a folder whose files belong to two source folders is disputed; duplicate keys never move", () => {
    const p = rearrangePlan(
      sizes([
        ["X/a.mov", 1],
        ["Y/b.mov", 2],
        ["P/d.mov", 5],
        ["Q/d.mov", 5],
        ["M/e.mov", 6],
      ]),
      sizes([
        ["Z/a.mov", 1],
        ["Z/b.mov", 2],
        ["R/d.mov", 5],
        ["N/e.mov", 6],
      ]),
    );
    expect(p.disputed).toEqual(["Z"]);
    expect(p.moves).toEqual([{ from: "N", to: "M", files: 1 }]);
  });

  it("a move is lifted to the highest folder that moves exactly", () => {
    const p = rearrangePlan(
      sizes([
        ["New/Day1/A/a.mov", 1],
        ["New/Day1/B/b.mov", 2],
      ]),
      sizes([
        ["Old/Day1/A/a.mov", 1],
        ["Old/Day1/B/b.mov", 2],
      ]),
    );
    expect(p.moves).toEqual([{ from: "Old", to: "New", files: 2 }]);
  });

  it("a set's offer names each drive in order, and warns per drive of manifests above its moves", () => {
    const moving = rearrangePlan(
      src,
      sizes([
        ["Day1/A/a.mov", 1],
        ["Day1/A/b.mov", 2],
        ["Day1/x.mhl", 9],
        ["Day1/y.mhl", 9],
        ["Day1/z.mhl", 9],
      ]),
    );
    const still = rearrangePlan(src, sizes([["Day1/C/c.mov", 3]]));
    expect(
      setRearrangeText([
        { name: "S1", plan: still },
        { name: "S2", plan: moving },
        { name: "S3", plan: null },
      ]),
    ).toEqual({
      line: "S1: in order already · S2: 1 folder move · S3: in order already",
      manifests: ["S2: 3 manifests above these folders (Day1/x.mhl, Day1/y.mhl, …) will list paths that no longer exist."],
    });
    expect(
      setRearrangeText([
        { name: "S1", plan: still },
        { name: "S2", plan: null },
      ]),
    ).toEqual({ line: null, manifests: [] });
  });

  it("after moves the folder map follows the folders that moved, not the ones left alone", () => {
    const map = [
      { from: "Day1/B", to: "Day1/A", files: 2 },
      { from: "Day2/K", to: "Old/K", files: 1 },
      { from: "Day3", to: "Day3x", files: 1 },
    ];
    const moves = [
      { from: "Day1/A", to: "Day1/B" },
      { from: "Old", to: "Day2" },
      { from: "Day3x", to: "Day3" },
    ];
    expect(folderMapAfterMoves(map, moves, ["/m/BK/Day3x"])).toEqual([
      { from: "Day1/B", to: "Day1/B", files: 2 },
      { from: "Day2/K", to: "Day2/K", files: 1 },
      { from: "Day3", to: "Day3x", files: 1 },
    ]);
    expect(folderMapAfterMoves(undefined, moves, [])).toBeUndefined();
  });

  it("undo offers: the newest journal, not an undo, of this source, within 14 days", () => {
    const now = Date.parse("2026-01-20T00:00:00Z");
    const j = (at: string, extra: object = {}) =>
      JSON.stringify({
        v: 1,
        at,
        source: "CARD",
        copy: "BK",
        undoing: false,
        moves: [
          { from: "Day1/A", to: "Day1/B" },
          { from: "C", to: "D" },
        ],
        ...extra,
      });
    expect(
      undoOffer([j("2026-01-18T00:00:00Z"), j("2026-01-19T00:00:00Z", { moves: [{ from: "E", to: "F" }] })], "CARD", now)!.moves,
    ).toEqual([{ from: "F", to: "E" }]);
    expect(undoOffer([j("2026-01-18T00:00:00Z")], "CARD", now)!.moves).toEqual([
      { from: "D", to: "C" },
      { from: "Day1/B", to: "Day1/A" },
    ]);
    expect(undoOffer([j(new Date(now - UNDO_MAX_AGE_MS - 1).toISOString())], "CARD", now)).toBeNull();
    expect(undoOffer([j("2026-01-18T00:00:00Z")], "OTHER", now)).toBeNull();
    expect(undoOffer([j("2026-01-17T00:00:00Z"), j("2026-01-18T00:00:00Z", { undoing: true })], "CARD", now)).toBeNull();
    expect(undoOffer([j("2026-01-18T00:00:00Z", { moves: [{ from: "../x", to: "y" }] }), "not json"], "CARD", now)).toBeNull();
  });

  it("the journal is indented by one space and named by the run stamp", () => {
    const j = rearrangeJournal({
      source: "CARD",
      copy: "BK",
      undoing: true,
      moves: [{ from: "a", to: "b" }],
      now: new Date(2026, 2, 4, 5, 6),
    });
    expect(j.name).toBe("2026-03-04_0506-undo.json");
    expect(j.text.split("\n")[1]).toBe(' "v": 1,');
    expect(JSON.parse(j.text)).toMatchObject({ source: "CARD", copy: "BK", undoing: true, moves: [{ from: "a", to: "b" }] });
  });
});

const file = (size: number, checksum?: string): FileNode => ({ name: "", kind: "file", size, ...(checksum ? { checksum } : {}) });
const tree = (name: string, files: [string, FileNode][]) => buildTree(name, files);

describe("restore sources", () => {
  const problems = [
    { path: "CARD/DCIM/Clip.MOV", kind: "corrupt" },
    { path: "DCIM/gone.mov", kind: "truncated" },
    { path: "cloud.mov", kind: "online_only" },
  ];
  const baseline = tree("CARD", [
    ["DCIM/Clip.MOV", file(100, "ABCDEF0123456789")],
    ["DCIM/gone.mov", file(50)],
  ]);
  const current = tree("CARD", [
    ["DCIM/Clip.MOV", file(100)],
    ["DCIM/gone.mov", file(10)],
  ]);
  const corpus = [
    { driveId: "b2", label: "Backup 10", tree: tree("B10", [["x/clip.mov", file(100, "abcdef0123456789")]]) },
    {
      driveId: "b1",
      label: "Backup 9",
      tree: tree("B9", [
        ["y/clip.mov", file(100, "abcdef0123456789")],
        ["z/gone.mov", file(50)],
      ]),
    },
    {
      driveId: "b3",
      label: null,
      cragId: "FC-3",
      tree: tree("B3", [
        ["clip.mov", file(100, "1111111111111111")],
        ["w/clip.mov", file(100)],
      ]),
    },
    { driveId: "me", label: "CARD", tree: baseline },
  ];
  it("finds proven copies first, drops copies with another checksum, and lists possible ones", () => {
    const a = analyseDamaged({ problems, mismatchCount: 4, baseline, current, driveId: "me", corpus });
    expect(a.onlineOnly).toEqual(["cloud.mov"]);
    expect(a.unlisted).toBe(2);
    const [clip, gone] = a.damaged;
    expect(clip).toMatchObject({ path: "DCIM/Clip.MOV", name: "Clip.MOV", size: 100, lastGoodChecksum: "ABCDEF0123456789" });
    expect(clip.copies.map((c) => [c.driveLabel, c.rel, c.proof])).toEqual([
      ["Backup 9", "y/clip.mov", "checksum"],
      ["Backup 10", "x/clip.mov", "checksum"],
      ["FC-3", "w/clip.mov", "name_size"],
    ]);
    expect(copyText(clip)).toEqual({ text: "On Backup 9 +2", proof: "checked" });
    expect(canRestore(clip)).toBe(true);
    expect(gone).toMatchObject({ size: 50, lastGoodChecksum: null });
    expect(copyText(gone)).toEqual({ text: "On Backup 9", proof: "possible" });
    expect(canRestore(gone)).toBe(false);
  });

  it("row texts: the path cut 25 + … + 38, and the restore hints", () => {
    const p = "a".repeat(25) + "b".repeat(37) + "c".repeat(38);
    expect(cutPath(p)).toBe("a".repeat(25) + "…" + "c".repeat(38));
    expect(cutPath("x".repeat(64))).toBe("x".repeat(64));
    expect(restoreHint("B9", false, false)).toEqual({ enabled: false, hint: "Connect this drive and B9" });
    expect(restoreHint("B9", true, false).hint).toBe("Connect B9");
    expect(restoreHint("B9", false, true).hint).toBe("Connect this drive");
    expect(restoreHint("B9", true, true)).toEqual({ enabled: true, hint: "Copy from B9. The damaged file is kept beside it." });
  });
});

function fakeClock(start = 1000) {
  let t = start;
  const timers: { at: number; fn: () => void }[] = [];
  return {
    now: () => t,
    setTimeout: (fn: () => void, ms: number) => {
      const h = { at: t + ms, fn };
      timers.push(h);
      return h;
    },
    clearTimeout: (h: unknown) => {
      const i = timers.indexOf(h as { at: number; fn: () => void });
      if (i >= 0) timers.splice(i, 1);
    },
    advance(ms: number) {
      t += ms;
      for (const h of timers.filter((x) => x.at <= t)) {
        timers.splice(timers.indexOf(h), 1);
        h.fn();
      }
    },
  };
}

describe("the run state", () => {
  it.each([
    [0, 50, 50, 100, true, 0.5],
    [0, 100, 0, 100, false, 1],
    [100, 50, 0, 200, true, 0.625],
    [0, 500, 0, 100, false, 1],
    [0, 0, 0, 0, true, 0],
  ])("fraction(%i earlier, %i done, %i verified, %i total, read-back %s) = %f", (e, d, v, t, rb, want) =>
    expect(runFraction(e, d, v, t, rb)).toBeCloseTo(want),
  );

  it("sends one event per 250 ms, at once on start, piece change and end, and never a non-finite time left", () => {
    const clock = fakeClock();
    const sent: (RunState | { active: false })[] = [];
    const rates = { writeBps: 100, verifyBps: 100, perFileSecs: 0, sourceBound: false, basis: "measured" as const };
    const run = new CopyRun(
      {
        driveId: "d",
        ownerKey: "l",
        label: "BK",
        readBack: true,
        etaSecs: Infinity,
        pieces: [
          { label: "BK", bytes: 1000, files: 2, rates },
          { label: "BK2", bytes: 1000, files: 2, rates },
        ],
      },
      (s) => sent.push(s),
      clock,
    );
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ active: true, phase: "start", bytesTotal: 2000, filesTotal: 4, fraction: 0, etaSecs: null });
    run.enterPiece(0);
    expect(sent).toHaveLength(2);
    run.progress({ phase: "copy", bytes_done: 100, bytes_total: 1000, files_done: 0, files_total: 2 });
    run.progress({ phase: "copy", bytes_done: 200, bytes_total: 1000, files_done: 1, files_total: 2 });
    expect(sent).toHaveLength(2);
    clock.advance(250);
    expect(sent).toHaveLength(3);
    expect(sent[2]).toMatchObject({ bytesDone: 200, filesDone: 1 });
    run.enterPiece(1);
    run.progress({ phase: "verify", bytes_done: 1000, bytes_total: 1000, files_done: 2, files_total: 2, bytes_verified: 500 });
    expect(sent[3]).toMatchObject({ piece: 1, pieceLabel: "BK2", phase: "copy", bytesDone: 1000, filesDone: 2 });
    clock.advance(300);
    const last = sent[sent.length - 1] as RunState;
    expect(last).toMatchObject({ phase: "verify", bytesDone: 2000, filesDone: 4, fraction: 0.875 });
    for (const s of sent) if ("etaSecs" in s && s.etaSecs !== null) expect(Number.isFinite(s.etaSecs)).toBe(true);
    run.progress({ phase: "reorganise", files_done: 1, files_total: 3 });
    run.end();
    expect(sent[sent.length - 1]).toEqual({ active: false });
    clock.advance(1000);
    expect(sent[sent.length - 1]).toEqual({ active: false });
  });
});
