import { describe, expect, it } from "vitest";
import {
  markReplacements,
  planBackupCopy,
  readBackDefault,
  renamedText,
  replacementCandidates,
  supersededStamp,
  unwritableSentences,
  withSafeNames,
  workersFor,
  type CopyItem,
} from "./plan";
import {
  estimateText,
  estimateWords,
  learnRates,
  lessonOf,
  LiveEstimate,
  pieceRates,
  driveRate,
  RateTracker,
  readBackText,
  timeLeftText,
  RATES_MAX_KEYS,
  type LearnedRate,
} from "./estimate";
import {
  applyReadingsToTree,
  outcomeSentences,
  setCsv,
  setCsvName,
  timingSummary,
  copyReadings,
  mergeReadingsText,
  joinSentences,
  type CopyReport,
} from "./report";
import { parseCopyReadings } from "../backupcompare/readings";
import { buildTree, type FileNode } from "../verify/tree";

describe("copy items", () => {
  it("joins mount, scope and path, follows the folder map, and never plans a path leaving its scope", () => {
    const items = planBackupCopy({
      missing: ["Day1/A/c1.mov", "Day1/../../etc/x", "top.mov"],
      sourceMount: "/media/u/CARD",
      sourceScope: "CARD/DCIM",
      backupMount: "/media/u/BK",
      backupScope: "BK/Shoot",
      folderMap: [{ from: "Day1/A", to: "Day1/B", files: 30 }],
      facts: (rel) => (rel === "top.mov" ? { size: 7, checksum: "ABCDEF0123456789" } : undefined),
    });
    expect(items).toEqual([
      {
        rel: "Day1/A/c1.mov",
        source: "/media/u/CARD/DCIM/Day1/A/c1.mov",
        dest: "/media/u/BK/Shoot/Day1/B/c1.mov",
        size: 0,
        checksum: null,
      },
      { rel: "top.mov", source: "/media/u/CARD/DCIM/top.mov", dest: "/media/u/BK/Shoot/top.mov", size: 7, checksum: "ABCDEF0123456789" },
    ]);
  });

  it.each([
    ["exfat", "a:b.mov", "a\uFF1Ab.mov", "1 renamed for exFAT"],
    ["msdos", "Take 1./c.mov", "Take 1\uFF0E/c.mov", "1 renamed for FAT32"],
    ["ext4", "a:b.mov", "a:b.mov", null],
  ])("on %s %s is written as %s", (fs, rel, written, note) => {
    const it0: CopyItem = {
      rel,
      source: `/s/${rel}`,
      dest: `/media/u/BK/${rel}`,
      size: 1,
      checksum: null,
      superseded_to: `/media/u/BK/.fennelcrag-superseded/x/${rel}`,
    };
    const { items, renamed } = withSafeNames([it0], "/media/u/BK", fs);
    expect(items[0].dest).toBe(`/media/u/BK/${written}`);
    expect(items[0].superseded_to).toBe(`/media/u/BK/.fennelcrag-superseded/x/${written}`);
    expect(renamedText(renamed.length, fs)).toBe(note);
  });

  it("the mount point itself is never renamed", () => {
    const { items } = withSafeNames(
      [{ rel: "x", source: "/s/x", dest: "/media/u/A:B/x:y", size: 1, checksum: null }],
      "/media/u/A:B",
      "exfat",
    );
    expect(items[0].dest).toBe("/media/u/A:B/x\uFF1Ay");
  });
});

describe("replacements", () => {
  const item: CopyItem = { rel: "c.mov", source: "/s/c.mov", dest: "/b/c.mov", size: 20, checksum: null };
  const t = 1_700_000_000_000;
  it.each([
    ["1.5 s newer, other size", { size: 20, lastModified: t + 1500 }, { size: 10, lastModified: t }, null],
    ["2 s newer, other size", { size: 20, lastModified: t + 2000 }, { size: 10, lastModified: t }, "size"],
    ["2 s newer, same size, no checksums", { size: 10, lastModified: t + 5000 }, { size: 10, lastModified: t }, null],
    [
      "same size, checksums differ only in case",
      { size: 10, checksum: "AB", lastModified: t + 5000 },
      { size: 10, checksum: "ab", lastModified: t },
      null,
    ],
    [
      "same size, checksums differ",
      { size: 10, checksum: "aa", lastModified: t + 5000 },
      { size: 10, checksum: "bb", lastModified: t },
      "checksum",
    ],
    ["backup newer", { size: 20, lastModified: t }, { size: 10, lastModified: t + 5000 }, null],
    ["no time on the backup", { size: 20, lastModified: t }, { size: 10 }, null],
  ])("%s", (_n, s, b, proof) => {
    const c = replacementCandidates(
      [item],
      () => s,
      () => b,
    );
    expect(c[0]?.proof ?? null).toBe(proof);
  });

  it.each([
    [
      "backup newer, checksums differ",
      { size: 10, checksum: "aa", lastModified: t },
      { size: 10, checksum: "bb", lastModified: t + 5000 },
      "checksum",
    ],
    ["backup newer, other size", { size: 20, lastModified: t }, { size: 10, lastModified: t + 5000 }, "size"],
    [
      "backup newer, same checksum",
      { size: 10, checksum: "aa", lastModified: t },
      { size: 10, checksum: "AA", lastModified: t + 5000 },
      null,
    ],
  ])("on a backup that does not keep times: %s", (_n, s, b, proof) => {
    expect(
      replacementCandidates(
        [item],
        () => s,
        () => b,
        { timesKept: false },
      )[0]?.proof ?? null,
    ).toBe(proof);
    expect(
      replacementCandidates(
        [item],
        () => s,
        () => b,
      )[0]?.proof ?? null,
    ).toBe(null);
  });

  it("sorts by the time difference and marks the ticked ones with one stamp", () => {
    const a = { ...item, rel: "a" };
    const b = { ...item, rel: "b" };
    const c = replacementCandidates(
      [a, b],
      (i) => ({ size: 2, lastModified: i.rel === "a" ? 10_000 : 60_000 }),
      () => ({ size: 1, lastModified: 0 }),
    );
    expect(c.map((x) => x.rel)).toEqual(["b", "a"]);
    const stamp = supersededStamp(new Date(2026, 0, 5, 9, 7, 59));
    expect(stamp).toBe("2026-01-05_0907");
    const marked = markReplacements([a, b, { ...item, rel: "z" }], c.slice(0, 1), "/media/u/BK/", stamp);
    expect(marked.map((m) => [m.replace_existing ?? false, m.superseded_to ?? null])).toEqual([
      [false, null],
      [true, "/media/u/BK/.fennelcrag-superseded/2026-01-05_0907/b"],
      [false, null],
    ]);
  });
});

describe("workers, read-back and preflight", () => {
  it.each([
    [true, true, 4],
    [true, false, 1],
    [true, null, 1],
    [undefined, true, 1],
  ])("source solid %s, destination solid %s: %i workers", (a, b, n) => {
    expect(workersFor({ solid_state: a as boolean }, { solid_state: b as boolean })).toBe(n);
  });
  it.each([
    [{ readBackAlways: true }, true],
    [{ readBackAlways: false, sourceMediaKind: "camera_card" }, true],
    [{ readBackAlways: false, destMediaKinds: ["drive", "lto_tape"] }, true],
    [{ readBackAlways: false, paths: ["a/b.txt", "a/C.MOV"] }, true],
    [{ readBackAlways: false, paths: ["a/b.txt"], sourceMediaKind: "drive" }, false],
  ])("read-back default %o → %s", (o, want) => expect(readBackDefault(o)).toBe(want));
  it("unwritable sentences", () => {
    expect(
      unwritableSentences(
        [
          { rel: "a", kind: "name", reason: "" },
          { rel: "b", kind: "path", reason: "" },
          { rel: "c", kind: "size", reason: "" },
        ],
        "BK",
      ),
    ).toEqual(["2 names can't be written to BK", "1 file over 4 GB can't be written to BK"]);
  });
});

describe("estimates", () => {
  it.each([
    [59, "under a minute"],
    [60, "10 min"],
    [14 * 60, "10 min"],
    [16 * 60, "20 min"],
    [56 * 60, "1 h"],
    [75 * 60, "1 h 30 min"],
    [100 * 60, "1 h 30 min"],
    [106 * 60, "2 h"],
  ])("%i s reads %s", (s, w) => expect(estimateWords(s)).toBe(w));

  it("uses learned rates first, then samples, then defaults", () => {
    const ssd = driveRate(null, true);
    const hdd = driveRate(null, false);
    const guess = pieceRates(ssd, hdd, undefined, undefined);
    expect(guess).toMatchObject({ writeBps: 120_000_000, verifyBps: 150_000_000, perFileSecs: 0.02, basis: "guess", sourceBound: false });
    const measured = pieceRates(driveRate(100e6, false), driveRate(400e6, true), undefined, undefined);
    expect(measured).toMatchObject({ writeBps: 100e6, sourceBound: true, perFileSecs: 0.003, basis: "measured" });
    const any: LearnedRate = { writeBps: 300e6, verifyBps: 200e6, perFileSecs: 0.01, samePair: false, runs: 1, at: "" };
    expect(pieceRates(driveRate(100e6, false), ssd, undefined, any)).toMatchObject({
      writeBps: 100e6,
      verifyBps: 200e6,
      perFileSecs: 0.01,
      basis: "learned",
    });
    expect(pieceRates(driveRate(100e6, false), ssd, { ...any, writeBps: 250e6 }, any).writeBps).toBe(250e6);
    expect(estimateText(3600, "guess")).toBe("roughly 1 h");
    expect(estimateText(3600, "measured")).toBe("about 1 h");
    expect(readBackText(30)).toBe("Read-back adds under a minute");
    expect(readBackText(1800)).toBe("Read-back adds 30 min");
  });

  const timings = {
    wall_ms: 10_000,
    write_wall_ms: 8000,
    finish_wall_ms: 2000,
    read_ms: 3000,
    write_ms: 3000,
    hash_ms: 1000,
    file_sync_ms: 1000,
    open_ms: 2000,
    read_back_ms: 1500,
    rename_ms: 250,
    metadata_ms: 250,
  };
  it.each([
    ["200 MB", 200e6, 100, true, timings, null],
    [
      "300 MB in 10 s",
      300e6,
      100,
      true,
      timings,
      { writeBps: 300e6 / 6.4, verifyBps: 300e6 / 1.5, perFileSecs: (8 * 0.2) / 100 + (2 * 0.25) / 100 },
    ],
    ["40 files", 300e6, 40, true, timings, { writeBps: 300e6 / 6.4, verifyBps: 300e6 / 1.5, perFileSecs: null }],
    ["no read-back", 300e6, 100, false, timings, { writeBps: 300e6 / 6.4, verifyBps: null, perFileSecs: (8 * 0.2) / 100 + 2 / 100 }],
    ["too short", 300e6, 100, true, { ...timings, wall_ms: 7999 }, null],
  ])("%s teaches %o", (_n, bytes, files, readBack, t, want) => {
    const l = lessonOf({ cancelled: false, bytes, files, readBack, timings: t });
    if (want === null) return expect(l).toBeNull();
    expect(l!.writeBps).toBeCloseTo(want.writeBps, 3);
    if (want.verifyBps === null) expect(l!.verifyBps).toBeNull();
    else expect(l!.verifyBps).toBeCloseTo(want.verifyBps, 3);
    if (want.perFileSecs === null) expect(l!.perFileSecs).toBeNull();
    else expect(l!.perFileSecs).toBeCloseTo(want.perFileSecs, 6);
  });

  it("learning averages with the stored entry, updates both keys and keeps 60 keys", () => {
    const store: Record<string, LearnedRate> = {};
    for (let i = 0; i < RATES_MAX_KEYS; i++)
      store[`k${i}`] = { writeBps: 1, verifyBps: 1, perFileSecs: 1, samePair: true, runs: 1, at: new Date(2025, 0, 1 + i).toISOString() };
    store["S>D"] = { writeBps: 100, verifyBps: null, perFileSecs: null, samePair: true, runs: 2, at: new Date(2025, 5, 1).toISOString() };
    const out = learnRates(store, "S", "D", { writeBps: 200, verifyBps: 50, perFileSecs: null }, true, new Date(2026, 0, 1));
    expect(out["S>D"]).toMatchObject({ writeBps: 150, verifyBps: 50, perFileSecs: 0.003, runs: 3, samePair: true });
    expect(out[">D"]).toMatchObject({ writeBps: 200, runs: 1, samePair: false });
    expect(Object.keys(out)).toHaveLength(60);
    expect(out.k0).toBeUndefined();
    expect(out.k1).toBeUndefined();
  });
});

describe("time left", () => {
  it("a tracker has no rate until time has passed, and the estimate is never infinite", () => {
    const t = new RateTracker(0.01);
    t.add(0, 0, 0);
    expect(t.rate()).toBeNull();
    expect(t.blended(100)).toBe(100);
    const rates = { writeBps: 100e6, verifyBps: 200e6, perFileSecs: 0, sourceBound: false, basis: "measured" as const };
    const live = new LiveEstimate([{ bytes: 1e9, files: 10, rates }], true);
    const first = live.update(0, 0, 0, 0);
    expect(first).toBeCloseTo(10 + 5, 6);
    expect(Number.isFinite(live.update(0, 5e8, 5, 0)!)).toBe(true);
  });

  it("the observed rate takes over from the plan as time passes", () => {
    const rates = { writeBps: 100e6, verifyBps: 1e12, perFileSecs: 0, sourceBound: false, basis: "measured" as const };
    const live = new LiveEstimate([{ bytes: 100e9, files: 1, rates }], false);
    live.update(0, 0, 0, 0);
    const left = live.update(200, 10e9, 0, 0)!; // 50 MB/s observed
    expect(left).toBeGreaterThan(90e9 / 52e6);
    expect(left).toBeLessThan(90e9 / 50e6 + 1);
  });

  it.each([
    [59, null],
    [60, "1 min left"],
    [9.4 * 60, "9 min left"],
    [23 * 60, "25 min left"],
    [57 * 60, "55 min left"],
    [58 * 60, "1 h left"],
    [125 * 60, "2 h 10 min left"],
    [11 * 3600 + 20 * 60, "11 h 30 min left"],
    [Infinity, null],
  ])("%f s: %s", (s, want) => expect(timeLeftText(s)).toBe(want));
});

const report = (over: Partial<CopyReport> = {}): CopyReport => ({
  copied: [],
  replaced: [],
  skipped: [],
  failed: [],
  unverified: [],
  bytes_copied: 0,
  cancelled: false,
  skipped_for_space: 0,
  read_back: true,
  skipped_placeholders: 0,
  ...over,
});

describe("outcome and records", () => {
  it("timing line: rounding, plurals and steps of a second or more, largest first", () => {
    expect(timingSummary({ files: 1, bytes: 1.26e9, wall_ms: 2400, workers: 1, read_ms: 900, write_ms: 1500, read_back_ms: 2100 })).toBe(
      "1 file · 1.3 GB in 2s = 630 MB/s · 1 worker — read-back 2s, write 1s",
    );
    expect(timingSummary({ files: 500, bytes: 4e9, wall_ms: 0, workers: 4 })).toBe("500 files · 4.0 GB in 0s = 4000000 MB/s · 4 workers");
  });

  it("outcome sentences count skips without space, placeholders and failures", () => {
    const r = report({
      copied: [
        { rel: "a", dest: "/b/a", size: 1, checksum: "0123456789abcdef" },
        { rel: "b", dest: "/b/b", size: 1, checksum: "0123456789abcdef" },
      ],
      skipped: [
        { rel: "x", reason: "" },
        { rel: "y", reason: "" },
        { rel: "p", reason: "" },
        { rel: "f", reason: "" },
        { rel: "s", reason: "" },
      ],
      failed: [{ rel: "f", reason: "gone" }],
      skipped_for_space: 1,
      skipped_placeholders: 1,
      replaced: [{ rel: "a", dest: "/b/a", size: 1, superseded_to: "" }],
      unverified: [{ rel: "u", reason: "" }],
      cancelled: true,
    });
    expect(joinSentences(outcomeSentences(r, { readBack: false }))).toBe(
      "Copied 2 files. 2 skipped, already there. 1 cloud placeholder not copied. 1 replaced an older version, kept in .fennelcrag-superseded. " +
        "1 could not be verified and were kept as .unverified. not read back. 1 did not fit: the drive keeps 2 GB free. stopped early.",
    );
    expect(
      joinSentences(outcomeSentences(report({ copied: [{ rel: "a", dest: "/b/a", size: 1, checksum: "" }] }), { readBack: true })),
    ).toBe("Copied 1 file.");
    expect(
      joinSentences(
        outcomeSentences(report({ copied: [{ rel: "a", dest: "/b/a", size: 1, checksum: "" }], times_kept: false }), { readBack: true }),
      ),
    ).toBe("Copied 1 file. times not kept on this drive.");
  });

  it("copy readings for both sides, merged over older ones", () => {
    const r = report({
      copied: [
        {
          rel: "D/a.mov",
          dest: "/media/u/BK/Shoot/D/a.mov",
          size: 5,
          checksum: "ABCDEF0123456789",
          src_mtime_ms: 1000,
          dest_mtime_ms: 2000,
        },
        { rel: "D/b.mov", dest: "/media/u/BK/Shoot/D/b.mov", size: 5, checksum: "short", src_mtime_ms: 1000, dest_mtime_ms: 2000 },
        {
          rel: "D/c.mov",
          dest: "/media/u/BK/Shoot/D/c.mov",
          size: 5,
          checksum: "abcdef0123456789",
          src_mtime_ms: null,
          dest_mtime_ms: 2000,
        },
      ],
    });
    const items = new Map([
      ["D/a.mov", { source: "/media/u/CARD/D/a.mov" }],
      ["D/c.mov", { source: "/media/u/CARD/D/c.mov" }],
    ]);
    const got = copyReadings(r, items, "/media/u", "/media/u");
    expect(got.source).toEqual([{ path: "CARD/D/a.mov", size: 5, checksum: "abcdef0123456789", mtime: 1000 }]);
    expect(got.backup.map((b) => b.path)).toEqual(["BK/Shoot/D/a.mov", "BK/Shoot/D/c.mov"]);
    expect(copyReadings({ ...r, read_back: false }, items, "/media/u", "/media/u").backup).toEqual([]);
    const old = JSON.stringify({
      v: 2,
      files: [
        ["CARD/D/a.mov", 5, "1111111111111111", 1, 1],
        ["CARD/old", 1, "2222222222222222", 1, 1],
      ],
    });
    const merged = parseCopyReadings(mergeReadingsText(old, got.source, 5000), 5000);
    expect(merged.get("CARD/D/a.mov")).toEqual({ size: 5, checksum: "abcdef0123456789", at: 5000, mtime: 1000 });
    expect(merged.has("CARD/old")).toBe(true);
  });

  it("readings fill a stored tree's files of the same size and time that have no checksum", () => {
    const tree = buildTree("CARD", [
      ["D/a.mov", { name: "", kind: "file", size: 5, lastModified: 1000.4 }],
      ["D/b.mov", { name: "", kind: "file", size: 5, lastModified: 999 }],
      ["D/c.mov", { name: "", kind: "file", size: 5, lastModified: 1000, checksum: "1111111111111111" }],
      ["D/d.mov", { name: "", kind: "file", size: 6, lastModified: 1000 }],
    ] as [string, FileNode][]);
    const r = (name: string) => ({ path: `CARD/D/${name}`, size: 5, checksum: "abcdef0123456789", mtime: 1000 });
    expect(applyReadingsToTree(tree, [r("a.mov"), r("b.mov"), r("c.mov"), r("d.mov"), r("none.mov")])).toBe(1);
    const files = tree.children![0].children!;
    expect(files.map((f) => f.checksum ?? null)).toEqual(["abcdef0123456789", null, "1111111111111111", null]);
  });

  it("the set's list, byte for byte", () => {
    expect(setCsvName(' A/B:\u0001"C" ')).toBe("A_B___C_.csv");
    expect(setCsvName(" / ")).toBe("_.csv");
    expect(setCsvName("  ")).toBe("Set.csv");
    const text = setCsv({
      setName: "Shoot, Day 1",
      source: "CARD",
      drives: ["Zed", "Alpha", "Mid"],
      thisDrive: "Mid",
      files: [
        { path: "a.mov", size: 1500, drives: ["Mid"] },
        { path: 'q"x.mov', size: 20, drives: ["Alpha", "Zed"] },
        { path: "n.mov", size: 1, drives: [] },
      ],
      sizeText: (b) => `${b} B`,
      date: new Date(2026, 0, 5),
    });
    expect(text).toBe(
      [
        '"Shoot, Day 1"',
        '"A backup of CARD, split across 3 drives."',
        "",
        "This drive (Mid),1 file",
        "Alpha,1 file",
        "Zed,1 file",
        "Not copied yet,1 file",
        "",
        "Fennel Crag · Jan 5, 2026",
        "",
        "Path,Size,Drive",
        "a.mov,1500 B,Mid",
        '"q""x.mov",20 B,Alpha',
        '"q""x.mov",20 B,Zed',
        "",
      ].join("\n"),
    );
  });
});
