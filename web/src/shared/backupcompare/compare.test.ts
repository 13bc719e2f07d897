import { describe, expect, it } from "vitest";
import { buildTree } from "../verify/tree";
import { compareTrees, linkBit, mapPath, rollUp, folderRowName, type FlatFile, type FolderRow } from "./compare";
import { checkAll } from "./checks";
import {
  absoluteUnderScope,
  fromDriveSafe,
  hasIgnoredComponent,
  leftoverDisplayName,
  matchKey,
  scopeRelative,
  toDriveSafeName,
} from "./names";
import { applyCopyReadings, parseCopyReadings, READINGS_MAX_AGE_MS } from "./readings";
import { walkFind, walkNode, walkTree, type TreeWalk, type WalkRole } from "./walk";

const f = (size: number, extra: Partial<FlatFile> = {}): FlatFile => ({ size, dataless: false, ...extra });
const tree = (root: string, files: Record<string, FlatFile>, role?: WalkRole): TreeWalk =>
  walkTree(
    buildTree(
      root,
      Object.entries(files).map(([p, v]) => [p, { name: "", kind: "file", ...v }]),
    ),
    role,
  );
const XA = "00000000000000aa";
const XB = "00000000000000bb";

describe("comparison of a drive with one copy", () => {
  it("counts a file moved from A to B as matched elsewhere, and 20 of them map A → B", () => {
    const one = compareTrees(tree("CARD", { "A/clip.mov": f(10) }), tree("BK", { "B/clip.mov": f(10) }), {});
    expect(one.result).toMatchObject({
      filesTotal: 1,
      filesMatched: 1,
      filesElsewhere: 1,
      bytesElsewhere: 10,
      filesMissing: 0,
      folderMap: [],
    });
    const src: Record<string, FlatFile> = {};
    const bk: Record<string, FlatFile> = {};
    for (let i = 0; i < 20; i++) {
      src[`A/c${i}.mov`] = f(100 + i);
      bk[`B/c${i}.mov`] = f(100 + i);
    }
    const many = compareTrees(tree("CARD", src), tree("BK", bk), {});
    expect(many.result.folderMap).toEqual([{ from: "A", to: "B", files: 20 }]);
    expect(mapPath("A/new.mov", many.result.folderMap)).toBe("B/new.mov");
    expect(mapPath("C/new.mov", many.result.folderMap)).toBe("C/new.mov");
    expect(many.result.method).toBe("name_size");
  });

  it("calls a differing XXH64 at the same path different, never matched by a same-named file elsewhere", () => {
    const out = compareTrees(
      tree("CARD", { "A/clip.mov": f(10, { checksum: XA }) }),
      tree("BK", { "A/clip.mov": f(10, { checksum: XB }), "Other/clip.mov": f(10, { checksum: XB }) }),
      {},
    );
    expect(out.result).toMatchObject({ filesDiffer: 1, differPaths: ["A/clip.mov"], filesMatched: 0, filesElsewhere: 0 });
  });

  it("compares checksums ignoring hex case, at the same path and in the moved-copy search", () => {
    const same = compareTrees(
      tree("C", { "a.mov": f(5, { checksum: "ABCDEF0123456789" }) }),
      tree("B", { "a.mov": f(5, { checksum: "abcdef0123456789" }) }),
      {},
    );
    expect(same.result).toMatchObject({ filesMatched: 1, filesDiffer: 0, method: "checksum", algo: "xxhash64" });
    const moved = compareTrees(
      tree("C", { "x/a.mov": f(5, { checksum: "ABCDEF0123456789" }) }),
      tree("B", { "y/a.mov": f(5, { checksum: "abcdef0123456789" }), "z/a.mov": f(5, { checksum: XB }) }),
      {},
    );
    expect(moved.result).toMatchObject({ filesMatched: 1, filesElsewhere: 1 });
  });

  it("matches A/Clip.MOV with A/clip.mov by key, not by path", () => {
    const out = compareTrees(tree("C", { "A/Clip.MOV": f(7) }), tree("B", { "A/clip.mov": f(7) }), {});
    expect(out.result).toMatchObject({ filesMatched: 1, filesElsewhere: 1, filesMissing: 0 });
  });

  it("maps drive-safe names back both ways: exFAT full-width characters and FAT trailing dots and spaces", () => {
    expect(toDriveSafeName('a:b*"?.mov', "exfat")).toBe("a\uFF1Ab\uFF0A\uFF02\uFF1F.mov");
    expect(toDriveSafeName("name. ", "fat")).toBe("name\uFF0E\u2420");
    expect(toDriveSafeName("tab\tx", "exfat")).toBe("tab\u2409x");
    expect(toDriveSafeName("a:b", null)).toBe("a:b");
    for (const n of ['a:b*"?.mov', "name. ", "tab\tx", "p|q<r>\\s"]) expect(fromDriveSafe(toDriveSafeName(n, "fat"))).toBe(n);
    const out = compareTrees(tree("C", { "a:b.mov": f(3), "dir/x.": f(4) }), tree("B", { "a\uFF1Ab.mov": f(3), "dir/x\uFF0E": f(4) }), {});
    expect(out.result).toMatchObject({ filesMatched: 2, filesElsewhere: 0 });
  });

  it("records hold 2147483648 for a file held only by link 31", () => {
    expect(linkBit(31)).toBe(2147483648);
    expect(linkBit(40)).toBe(2147483648);
    const src = tree("C", { "R/a.mov": f(1) });
    const links = Array.from({ length: 32 }, (_, i) => ({
      link: { id: `l${i}` },
      backup: i === 31 ? tree("B", { "R/a.mov": f(1) }) : tree("B", {}),
    }));
    const idx = checkAll(src, links);
    expect(idx.source.masks[0]).toBe(2147483648);
    const last = idx.checks[31].output.result;
    expect(last.filesMatched).toBe(1);
    expect(last.folders[0]).toMatchObject({ path: "R", hold: 2147483648, missing: 0 });
  });

  it("counts a file the link ignores as held by that link in the checks' masks", () => {
    const src = tree("C", { "R/a.mov": f(1), "R/skip.mov": f(2), "R/gone.mov": f(3) });
    const idx = checkAll(src, [{ link: { id: "l0", ignored_paths: ["R/skip.mov"] }, backup: tree("B", { "R/a.mov": f(1) }) }]);
    expect(idx.source.paths.map((p, i) => [p, idx.source.masks[i]]).sort()).toEqual([
      ["R/a.mov", 1],
      ["R/gone.mov", 0],
      ["R/skip.mov", 1],
    ]);
  });

  it.each(["source", "copy"] as const)(
    "keeps each file's mask at its own place in the index when files before it are left out, over two links (walked as a %s)",
    (role) => {
      // In rising name order, as the scanner stores them.
      const files = {
        "R/.DS_Store": f(9),
        "R/Thumbs.db": f(9),
        "R/a.mov": f(1),
        "R/b.mov.fcpartial": f(4),
        "R/c.mov": f(3),
        "R/d.mov": f(5),
        "R/take.mov": f(7),
        "e.mov.unverified": f(6),
      };
      const idx = checkAll(tree("C", files, role), [
        { link: { id: "l0" }, backup: tree("B", { "R/a.mov": f(1), "R/d.mov": f(5) }) },
        { link: { id: "l1" }, backup: tree("B", { "R/c.mov": f(3), "R/d.mov": f(5), "R/take.mov": f(7) }) },
      ]);
      expect(idx.source.paths.map((p, i) => [p, idx.source.masks[i]])).toEqual([
        ["R/a.mov", 1],
        ["R/c.mov", 2],
        ["R/d.mov", 3],
        ["R/take.mov", 2],
      ]);
      expect(idx.checks.map((c) => c.output.result.folders[0].hold)).toEqual([0, 0]);
    },
  );

  it("counts leftovers apart on both sides and ignores system files and the link's ignored paths", () => {
    const out = compareTrees(
      tree("C", { "a.mov": f(1), ".DS_Store": f(9), "._a.mov": f(9), "b.mov.fcpartial": f(4), "skip/me.mov": f(2) }),
      tree("B", { "a.mov": f(1), "x.mov.fcpartial": f(50), "y.mov.unverified": f(6), "Thumbs.db": f(1) }),
      { ignored_paths: ["skip/me.mov"] },
    );
    const r = out.result;
    expect(r).toMatchObject({ filesTotal: 1, filesMatched: 1, filesIgnored: 4 });
    expect(r.leftovers.backup).toMatchObject({ files: 2, bytes: 56, paths: ["x.mov.fcpartial", "y.mov.unverified"] });
    expect(r.leftovers.source).toMatchObject({ files: 1, bytes: 4 });
    expect(out.extras).toEqual([]);
    expect(leftoverDisplayName("x.mov.fcpartial")).toBe("x.mov (unfinished)");
    expect(leftoverDisplayName(".fcp-123", null)).toBe(".fcp-123");
    expect(leftoverDisplayName(".fcp-123", "clip.mov")).toBe("clip.mov (unfinished)");
  });

  it("lists missing files, placeholders and extras, and cuts lists at 500", () => {
    const src: Record<string, FlatFile> = { "p.mov": f(1) };
    for (let i = 0; i < 502; i++) src[`m/${i}.mov`] = f(2);
    const out = compareTrees(tree("C", src), tree("B", { "p.mov": f(1, { dataless: true }), "extra.mov": f(8) }), {});
    expect(out.result).toMatchObject({
      filesMissing: 502,
      bytesMissing: 1004,
      filesDatalessBackup: 1,
      datalessPaths: ["p.mov"],
      pathsTruncated: true,
    });
    expect(out.result.missingPaths).toHaveLength(500);
    expect(out.extras).toEqual(["extra.mov"]);
  });

  it("compares inside scopes on both sides", () => {
    const out = compareTrees(tree("CARD", { "DCIM/a.mov": f(1), "other/b.mov": f(1) }), tree("BK", { "Roll/a.mov": f(1) }), {
      source_path: "CARD/DCIM",
      backup_path: "BK/Roll",
    });
    expect(out.result).toMatchObject({ filesTotal: 1, filesMatched: 1, filesElsewhere: 0 });
  });
});

describe("scope-relative and absolute paths", () => {
  it.each([
    ["CARD/a/b.mov", null, "a/b.mov"],
    ["CARD/a/b.mov", "CARD/a", "b.mov"],
    ["CARD/a/b.mov", "CARD/x", null],
    ["RENAMED/a/b.mov", "CARD/a", "b.mov"],
    ["CARD/Cafe\u0301/b.mov", "CARD/Caf\u00e9", "b.mov"],
  ])("%s under %s → %s", (path, scope, rel) => expect(scopeRelative(path, scope)).toBe(rel));

  it("joins mount, scope and path, refusing components that climb out", () => {
    expect(absoluteUnderScope("/media/BK/", "BK/Roll", "a/x.fcpartial")).toBe("/media/BK/Roll/a/x.fcpartial");
    expect(absoluteUnderScope("/media/BK", null, "x.fcpartial")).toBe("/media/BK/x.fcpartial");
    expect(absoluteUnderScope("/media/BK", null, "../etc/passwd")).toBeNull();
  });

  it("keys moved files by size and lower-case normalised name", () => {
    expect(matchKey(12, "A/Clip.MOV")).toBe("12:clip.mov");
    expect(matchKey(3, "x/a\uFF1Ab")).toBe("3:a:b");
  });
});

describe("folder roll-up", () => {
  const row = (path: string, bytes = 1): FolderRow => ({ path, files: 1, bytes, missing: 0, missingBytes: 0, hold: 1 });
  it("rolls 250 folders of depth 3 up into their parents at depth 2", () => {
    const rows = Array.from({ length: 250 }, (_, i) => row(`P${i % 5}/Q/R${i}`));
    const out = rollUp(rows);
    expect(out.map((r) => r.path).sort()).toEqual(["P0/Q", "P1/Q", "P2/Q", "P3/Q", "P4/Q"]);
    expect(out[0].files).toBe(50);
  });

  it("keeps 199 of 230 top rows and gathers the rest as Everywhere else", () => {
    const rows = Array.from({ length: 230 }, (_, i) => row(`F${i}`, 1000 - i));
    const out = rollUp(rows);
    expect(out).toHaveLength(200);
    expect(out[0].path).toBe("F0");
    expect(out[198].path).toBe("F198");
    expect(out[199]).toMatchObject({ other: true, path: "", files: 31 });
    expect(folderRowName(out[199])).toBe("Everywhere else");
    expect(folderRowName(row(""))).toBe("Top level");
  });
});

describe("copy readings", () => {
  const now = 2_000_000_000_000;
  it("drops readings past 720 hours, bad checksums and bad mtimes, and keeps a conflict apart", () => {
    const text = JSON.stringify({
      v: 2,
      files: [
        ["C/a.mov", 10, XA, now - 1000, 5000],
        ["C/old.mov", 10, XA, now - READINGS_MAX_AGE_MS - 1, 5000],
        ["C/bad.mov", 10, "xyz", now, 5000],
        ["C/nomtime.mov", 10, XA, now, null],
        ["C/b.mov", 10, XA, now, 5000],
      ],
    });
    const r = parseCopyReadings(text, now);
    expect([...r.keys()]).toEqual(["C/a.mov", "C/b.mov"]);
    const live = tree("C", { "a.mov": f(10, { lastModified: 5000.7 }), "b.mov": f(10, { lastModified: 5000, checksum: XB }) });
    expect(applyCopyReadings(live, r)).toEqual({ applied: 1, conflicts: 1 });
    expect(walkNode(live, walkFind(live, "C/a.mov")).checksum).toBe(XA);
    expect(walkNode(live, walkFind(live, "C/b.mov")).checksum).toBe(XB);
    expect(parseCopyReadings("not json", now).size).toBe(0);
  });
});

describe("files that never count", () => {
  it.each([
    ["._clip.mov", true],
    ["A/.DS_Store", true],
    ["THUMBS.DB", true],
    ["a/Desktop.ini/x.mov", true],
    [".Spotlight-V100/x", true],
    ["Fennel Crag Records/r.pdf", true],
    ["a/b/.fseventsd", true],
    [".Trashes", true],
    ["x/.fennelcrag-superseded/y", true],
    ["DCIM/A001.mov", false],
    ["thumbs.db.mov", false],
    ["Desktop/clip.mov", false],
    [".hidden/clip.mov", false],
    ["a._b", false],
    ["", false],
    ["a//b", false],
    ["fennel crag", false],
    // the drive reports saved on the drive itself
    ["FC-DR-20261227-101500-CARD.pdf", true],
    ["FC-DR-20261227-9F3A01BC Contact Sheet.pdf", true],
    ["FC-DR-20261227-101500-CARD.html", true],
    ["FC-DR-20261227-101500-CARD.csv", true],
    ["Reports/FC-DR-20261227-101500-CARD.pdf", true],
    ["FC-DR-notes.txt", false],
    ["FC-DR-x.mov", false],
    ["MY FC-DR-1.pdf", false],
  ])("%s → %s", (path, ignored) => expect(hasIgnoredComponent(path)).toBe(ignored));
});
