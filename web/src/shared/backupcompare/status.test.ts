import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { buildTree, type FileNode } from "../verify/tree";
import { setBackupLocale } from "./names";
import {
  backupSize,
  csvField,
  dueMonths,
  lastReadText,
  leftoverRemovalText,
  leftoverSentence,
  linkStatus,
  missingCsv,
  missingCsvName,
  roomBar,
  roomLine,
  copyBudget,
  copyFit,
  copyShortText,
  type BackupLink,
} from "./status";
import { driveSummary } from "./summary";
import { buildEntries, entryCoverage, spanPlanNotes, withProvisional } from "./sets";
import { keyCounts, ReadProgress, sameVolume, suggestionReason, verdictFor, VerdictStore, VERDICTS_KEY } from "./suggest";
import { buildSourceIndex } from "./checks";
import { walkTree } from "./walk";

beforeAll(() => setBackupLocale("en"));

const files = (root: string, paths: string[], size = 10): FileNode =>
  buildTree(
    root,
    paths.map((p, i) => [p, { name: "", kind: "file", size: size + i }] as [string, FileNode]),
  );
const range = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i));

describe("suggestions", () => {
  it("a candidate with 95 of the card's 100 files: suggestion 0.95 and copyOf", async () => {
    const card = await keyCounts(
      files(
        "CARD",
        range(100, (i) => `DCIM/c${i}.mov`),
      ),
    );
    const cand = await keyCounts(
      files(
        "BK",
        range(95, (i) => `Roll/c${i}.mov`),
      ),
    );
    const v = verdictFor(card!, cand!, false);
    expect(v.suggestion).toEqual({ coverage: 0.95, filesShared: 95, filesTotal: 100 });
    expect(v.copyOf).toEqual({ coverage: 0.95, filesShared: 95, filesTotal: 100 });
    expect(suggestionReason(v.suggestion!)).toBe("Holds 95 of 100 files (95%)");
  });

  it.each([
    [49, false],
    [50, true],
  ])("a candidate of %i files all on the drive is suggested: %s", async (n, yes) => {
    const card = await keyCounts(
      files(
        "CARD",
        range(200, (i) => `c${i}.mov`),
      ),
    );
    const cand = await keyCounts(
      files(
        "BK",
        range(n, (i) => `c${i}.mov`),
      ),
    );
    expect(!!verdictFor(card!, cand!, false).suggestion).toBe(yes);
  });

  it.each([
    [92, 95, "T1/Roll"],
    [92, 85, undefined],
  ])("a tape holding %i %% of the files, %i %% under Roll → %s", async (held, under, scope) => {
    const drive = files(
      "CARD",
      range(100, (i) => `c${i}.mov`),
    );
    const inRoll = Math.round((held * under) / 100);
    const tape = files(
      "T1",
      range(held, (i) => (i < inRoll ? `Roll/c${i}.mov` : `Other/c${i}.mov`)),
    );
    const v = verdictFor((await keyCounts(drive))!, (await keyCounts(tape))!, true, { drive, candidate: tape });
    expect(v.suggestion?.coverage).toBeCloseTo(held / 100);
    expect(v.suggestion?.backupPath).toBe(scope);
    expect(v.copyOf).toBeUndefined();
  });

  it.each([
    [{ volume_uuid: "AB", manufacturer_serial: null }, { volume_uuid: " ab ", manufacturer_serial: null }, true],
    [{ volume_uuid: "AB", manufacturer_serial: "S1" }, { volume_uuid: "ab", manufacturer_serial: "S2" }, false],
    [{ volume_uuid: "AB", manufacturer_serial: "S1" }, { volume_uuid: "ab", manufacturer_serial: "S1" }, true],
    [{ volume_uuid: "", manufacturer_serial: null }, { volume_uuid: "", manufacturer_serial: null }, false],
  ])("same volume %o / %o → %s", (a, b, same) => expect(sameVolume(a, b)).toBe(same));

  it("keeps at most 4,000 verdicts and writes them 500 ms after the first change", () => {
    vi.useFakeTimers();
    const kv = new Map<string, string>();
    const storage = { getItem: (k: string) => kv.get(k) ?? null, setItem: (k: string, v: string) => void kv.set(k, v) };
    const store = new VerdictStore(storage);
    for (let i = 0; i < 4001; i++) store.set(`k${i}`, {});
    store.set("k1", { copyOf: { coverage: 1, filesShared: 1, filesTotal: 1 } });
    expect(store.size).toBe(4000);
    expect(kv.has(VERDICTS_KEY)).toBe(false);
    vi.advanceTimersByTime(499);
    expect(kv.has(VERDICTS_KEY)).toBe(false);
    vi.advanceTimersByTime(1);
    const rows = JSON.parse(kv.get(VERDICTS_KEY)!) as [string, unknown][];
    expect(rows).toHaveLength(4000);
    expect(rows[0][0]).toBe("k2");
    expect(rows[rows.length - 1][0]).toBe("k1");
    expect(new VerdictStore(storage).get("k1")?.copyOf?.coverage).toBe(1);
  });
  afterEach(() => vi.useRealTimers());
});

describe("live read progress", () => {
  it("never falls and never passes 99", () => {
    const p = new ReadProgress({ files: 100, listMs: 800, tailMs: 200 }, 0);
    p.event(50, false, 100);
    expect(p.percent(100)).toBeCloseTo(40);
    p.event(10, false, 150);
    expect(p.percent(150)).toBeCloseTo(40);
    p.event(120, true, 1000);
    expect(p.percent(1000)).toBeCloseTo(80);
    expect(p.percent(1100)).toBeCloseTo(90);
    expect(p.percent(100_000)).toBe(99);
    expect(p.finished(1300)).toEqual({ files: 120, listMs: 1000, tailMs: 300 });
    expect(new ReadProgress(null, 0).percent(5)).toBeNull();
  });
});

const check = (c: Partial<NonNullable<BackupLink["last_check"]>>): BackupLink["last_check"] => ({
  files_total: 100,
  files_matched: 100,
  method: "checksum",
  ...c,
});
const link = (id: string, extra: Partial<BackupLink> = {}): BackupLink => ({
  id,
  direction: "backed_up_by",
  status: "active",
  other_drive_id: `d-${id}`,
  other_drive_label: `Copy ${id}`,
  ...extra,
});

describe("link status", () => {
  it.each([
    [link("a", { status: "declined" }), "They do not have it", "none", "warn"],
    [link("a", { status: "ended" }), "This copy is gone", "none", "warn"],
    [link("a", { status: "pending" }), "Waiting for them to confirm", "pending", "muted"],
    [link("a"), "Not checked yet", "not checked", "muted"],
    [link("a", { last_check: check({ files_matched: 98, files_missing: 2 }) }), "2 missing", "98 of 100", "warn"],
    [
      link("a", { last_check: check({ files_matched: 97, files_missing: 2, files_differ: 1, bytes_total: 10e9, bytes_missing: 2e9 }) }),
      "2 missing, 1 different",
      "8 GB of 10 GB",
      "bad",
    ],
    [link("a", { last_check: check({ method: "name_size" }) }), null, "all 100", "info"],
    [link("a", { last_check: check({}) }), null, "all 100", "good"],
    [
      link("a", { last_check: check({ files_matched: 0, files_missing: 100, bytes_total: 1500 }) }),
      "100 missing",
      "none of 1.5 KB",
      "warn",
    ],
  ])("%#", (l, note, count, tone) => {
    expect(linkStatus(l)).toMatchObject({ note, count, tone });
  });

  it("names links by label, owner, or what is left", () => {
    expect(linkStatus(link("a", { other_drive_label: " ", other_account_name: "Ana" })).name).toBe("Ana");
    expect(linkStatus(link("a", { other_drive_label: null, status: "pending" })).name).toBe("someone else");
    expect(linkStatus(link("a", { other_drive_label: null })).name).toBe("a deleted item");
  });

  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1500, "1.5 KB"],
    [2000, "2 KB"],
    [12_345_678, "12 MB"],
    [999_999, "1 MB"],
    [2e15, "2 PB"],
    [null, "—"],
  ])("size %s → %s", (b, text) => expect(backupSize(b)).toBe(text));
});

describe("drive summary", () => {
  const base = { notNeeded: false, hasSnapshot: true, offsite: 0, newestScanAt: null, live: null, selectedName: null };
  it.each([
    [{ hasSnapshot: false }, "no_snapshot", "Nothing to compare yet"],
    [{ links: [] }, "none", "No copy recorded"],
    [{ links: [], notNeeded: true }, "not_needed", "No copy needed"],
    [{ links: [link("a"), link("b")] }, "unchecked", "Not checked yet"],
    [{ links: [link("a", { last_check: check({ bytes_total: 5e9 }) })] }, "complete", "Every file has another copy"],
    [{ links: [link("a", { last_check: check({ bytes_total: 5e9 }) })], selectedName: "BK" }, "complete", "Every file is on BK"],
    [{ links: [link("a", { source_path: "CARD/DCIM", last_check: check({}) })], selectedName: "BK" }, "partial", "Only DCIM is on BK"],
    [{ links: [link("a", { last_check: check({ files_missing: 1, files_matched: 99 }) })] }, "partial", "1 file has no other copy"],
  ])("%#", (over, state, headline) => {
    const s = driveSummary({ ...base, links: [], ...over } as Parameters<typeof driveSummary>[0]);
    expect(s).toMatchObject({ state, headline });
  });

  it("counts the best of three copies missing 10, 4 and 7 files, marked approximate", () => {
    const links = [10, 4, 7].map((m, i) => link(`l${i}`, { last_check: check({ files_missing: m, files_matched: 100 - m }) }));
    const s = driveSummary({ ...base, links });
    expect(s).toMatchObject({ filesMissing: 4, approximate: true, state: "partial", detail: "96 of 100 files are on a copy." });
  });

  it("with a live comparison reads the size not on the selected copy", () => {
    const { index } = buildSourceIndex(
      walkTree(
        buildTree("C", [
          ["a.mov", { name: "", kind: "file", size: 3e9 }],
          ["b.mov", { name: "", kind: "file", size: 1e9 }],
        ]),
      ),
    );
    index.masks[0] = 1;
    const s = driveSummary({ ...base, links: [link("a", { last_check: check({}) })], live: { index, mask: 1 }, selectedName: "BK" });
    expect(s).toMatchObject({ exact: true, headline: "1 GB is not on BK", detail: "1 of 2 files are.", filesMissing: 1 });
  });
});

describe("re-read reminders", () => {
  const now = Date.parse("2026-12-19T00:00:00Z");
  const ago = (months: number) => new Date(now - months * (365.25 / 12) * 86_400_000 - 3_600_000).toISOString();
  it.each([
    [13, 12, "Last read 13 months ago"],
    [30, 12, "Last read 2 years ago"],
    [11, 12, null],
    [30, 0, null],
  ])("read %i months ago with interval %i → %s", (m, interval, text) => {
    const due = dueMonths(link("a", { last_check: check({}), copy_last_read_at: ago(m) }), interval, now);
    expect(due === null ? null : lastReadText(due)).toBe(text);
  });
  it("skips another account's copy and links without a check", () => {
    expect(dueMonths(link("a", { last_check: check({}), copy_last_read_at: ago(20), cross_account: true }), 12, now)).toBeNull();
    expect(dueMonths(link("a", { copy_last_read_at: ago(20) }), 12, now)).toBeNull();
  });
});

describe("room bar", () => {
  it("1 TB full plus 100 GB: overflow at least 6 %, 100 GB short", () => {
    const bar = roomBar(1e12, 0, 100e9, 0);
    expect(bar.overPct).toBeGreaterThanOrEqual(6);
    expect(bar.drivePct).toBe(100 - bar.overPct);
    expect(roomLine(bar)).toEqual(["100 GB short", "the drive keeps 2 GB free"]);
  });
  it("fits with minimum widths and clamps free space", () => {
    const bar = roomBar(1e12, 5e11, 1e9, 1e9);
    expect(bar).toMatchObject({ addPct: 1.5, backedPct: 1.5, short: 0, left: 499e9, overPct: 0 });
    expect(roomLine(bar)).toEqual(["+1 GB", "leaves 499 GB"]);
    expect(roomBar(0, 5, 5, 0)).toMatchObject({ drivePct: 100, addPct: 0 });
    expect(roomBar(100, 500, 0, 0).left).toBe(100);
  });
});

describe("sets", () => {
  const links = [link("1"), link("2", { group_id: "g", group_label: "Old" }), link("3"), link("4", { group_id: "g" })];
  it("builds entries in link order with groups, empty sets and bits", () => {
    const e = buildEntries(
      links,
      [
        { id: "g", label: "Shelf" },
        { id: "e", label: "Empty" },
      ],
      (l) => l.id,
    );
    expect(e.map((x) => [x.key, x.name, x.links.map((l) => l.id), x.bit])).toEqual([
      ["l:1", "1", ["1"], 1],
      ["g:g", "Shelf", ["2", "4"], 2],
      ["l:3", "3", ["3"], 4],
      ["g:e", "Empty", [], 8],
    ]);
    const p = withProvisional(e, ["3", "1"], "");
    expect(p.map((x) => [x.key, x.links.map((l) => l.id)])).toEqual([
      ["g:provisional", ["3", "1"]],
      ["g:g", ["2", "4"]],
      ["g:e", []],
    ]);
    expect(p[0].name).toBe("New set");
  });

  it("counts coverage per entry from holder masks", () => {
    const { index } = buildSourceIndex(
      walkTree(
        buildTree(
          "C",
          ["a", "b", "c"].map((p) => [p, { name: "", kind: "file", size: 1 }]),
        ),
      ),
    );
    index.masks.set([1, 2, 0]);
    const e = buildEntries([link("1"), link("2", { group_id: "g" })], [], (l) => l.id);
    const cov = entryCoverage(
      e,
      index,
      new Map([
        ["1", 1],
        ["2", 2],
      ]),
      new Set(),
    );
    expect(cov.get("l:1")).toMatchObject({ files: 1 });
    expect(cov.get("g:g")).toMatchObject({ files: 1 });
  });

  it("writes the span plan notes", () => {
    expect(spanPlanNotes({ sharedDisks: [["A", "B", "C"]], filesOutside: 3, splitFolders: ["x", "y", "z", "w"] })).toEqual([
      "A, B and C share a disk. A set on one disk is not a second copy of anything.",
      "3 files sit outside every connected drive's folder.",
      "4 folders are split across drives and their manifests list files on more than one: x, y, z, ….",
    ]);
  });
});

describe("exports and leftovers", () => {
  it("quotes fields with a comma, quote, line feed or carriage return", () => {
    expect(["a,b", 'q"', "l\nf", "c\rr", "plain"].map(csvField)).toEqual(['"a,b"', '"q"""', '"l\nf"', '"c\rr"', "plain"]);
    expect(missingCsv(["x/a.mov"], "CARD", "BK", { total: 900 })).toBe("path,source,backup\nx/a.mov,CARD,BK\n# 1 of 900 listed\n");
    expect(missingCsvName("My card: 1", null)).toBe("My_card_1_missing.csv");
    expect(missingCsvName("", "FC-1")).toBe("FC-1_missing.csv");
  });
  it("writes the leftover sentences", () => {
    expect(leftoverSentence([{ drive: "BK", files: 1, bytes: 2000 }])).toBe(
      "1 leftover file from an interrupted copy is on BK (2 KB). They are not counted above.",
    );
    expect(
      leftoverSentence([
        { drive: "BK", files: 2, bytes: 2000 },
        { drive: "C", files: 3, bytes: 5 },
      ]),
    ).toBe("2 leftover files from an interrupted copy are on BK (2 KB) and 3 on C (5 B). They are not counted above.");
    expect(leftoverRemovalText(1, 2000, [])).toBe("Removed 1 leftover file, 2 KB freed.");
    expect(leftoverRemovalText(1, 0, ["No such file or directory", "os error 21", "Permission denied"])).toBe(
      "Removed 2 leftover files. 2 files could not be removed: os error 21",
    );
  });
});

describe("copy budget", () => {
  const GiB = 2 ** 30;
  it.each([
    // free, sizes, files taken, bytes taken, files short
    [1e9, [11e6 / 9, 11e6 / 9], 0, 0, 2],
    [2 * GiB, [1], 0, 0, 1],
    [2 * GiB + 8192, [1], 1, 1, 0],
    [2 * GiB + 8192, [1, 1], 1, 1, 1],
    [2 * GiB + 3 * 4096, [4097], 1, 4097, 0],
    [2 * GiB + 3 * 4096 - 1, [4097], 0, 0, 1],
    [10 * GiB, [GiB, 7 * GiB, GiB], 2, 2 * GiB, 1],
  ])("%d bytes free, sizes %j: %d taken", (free, sizes, files, bytes, short) => {
    expect(copyFit(sizes, free)).toMatchObject({ files, bytes, short });
  });
  it("the room bar fits only what the budget allows and says the drive keeps 2 GB free", () => {
    const bar = roomBar(1e9, 1.1e9, 11e6, 0);
    expect(bar).toMatchObject({ fitting: 0, short: 11e6, left: 0 });
    expect(roomLine(bar)).toEqual(["11 MB short", "the drive keeps 2 GB free"]);
    expect(copyBudget(1.1e9)).toBe(0);
    expect(copyBudget(3 * GiB)).toBe(GiB);
  });
  it("the offer names what does not fit", () => {
    expect(copyShortText(copyFit([5, 5], 1e9), "BACKUP_1")).toBe("Nothing fits on BACKUP_1: a copy keeps 2 GB free on the drive.");
    expect(copyShortText(copyFit([1e9, 4e9], 5 * GiB), "BK")).toBe("1 file does not fit (4 GB): a copy keeps 2 GB free on BK.");
    expect(copyShortText(copyFit([1], 5 * GiB), "BK")).toBeNull();
  });
});
