import { describe, expect, it } from "vitest";
import { buildTree, type FileNode } from "../verify/tree";
import { compareTrees, flatTree, linkBit, type FlatFile, type LinkScope } from "./compare";
import { keyedCompareTrees } from "./compare.keyed";
import { isPlainName } from "./names";
import { walkNode, walkPair, walkTree, type TreeWalk } from "./walk";

// Small pools of folders, names and sizes so that paths, match keys and checksums collide often.
function generator(seed: number) {
  let s = seed;
  const rnd = () => (s = (s * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  const pick = <T>(a: readonly T[]): T => a[Math.floor(rnd() * a.length)];
  const dirs = ["A", "B", "A/Sub", "Caf\u00e9", "Cafe\u0301", "x:y", "x\uFF1Ay", "skip", ".Trashes", "", "A//B", "Reel", "Reel/Sub"];
  const names = [
    "clip.mov",
    "Clip.MOV",
    "a:b.mov",
    "a\uFF1Ab.mov",
    "n\u00e9.mov",
    "ne\u0301.mov",
    "c.mov.fcpartial",
    "d.unverified",
    "._clip.mov",
    ".DS_Store",
    "name.",
    "name\uFF0E",
    "z.mov",
  ];
  // Folders whose names are all plain ASCII, as most of a card's are.
  const plainNames = ["a.mov", "B.mov", "b.mov", "c.mov", "C0001.MXF", "c0001.mxf"];
  const sums = ["00000000000000aa", "00000000000000AA", "00000000000000bb", "00000000000000cc"];
  const file = (): FlatFile => {
    const withSum = rnd() < 0.6;
    return {
      size: pick([1, 2, 3, 5]),
      dataless: rnd() < 0.1,
      lastModified: 1000,
      checksum: withSum ? pick(sums) : undefined,
      algo: withSum ? pick([undefined, "xxhash64", "XXH64", "md5"]) : undefined,
    };
  };
  // A folder tree in no particular child order, or sorted by name as a scanner stores it
  // (folders first, then files, by code unit or by lower-cased name); with `repeats`, some names
  // come twice in one folder (files and folders), as an imported tree may hold them.
  const tree = (root: string, n: number, repeats: boolean, order: "none" | "name" | "lower"): FileNode => {
    const t = new Map<string, FileNode>();
    for (let i = 0; i < n; i++) {
      const d = pick(dirs);
      t.set(`${d ? d + "/" : ""}${pick(d.startsWith("Reel") ? plainNames : names)}`, { name: "", kind: "file", ...file() });
    }
    const top = buildTree(root, t);
    if (order !== "none") {
      const text = (k: FileNode) => (order === "lower" ? k.name.toLowerCase() : k.name);
      const sort = (dir: FileNode) => {
        dir.children!.sort((a, b) =>
          a.kind === b.kind ? (text(a) < text(b) ? -1 : text(a) > text(b) ? 1 : 0) : a.kind === "directory" ? -1 : 1,
        );
        for (const k of dir.children!) if (k.kind === "directory") sort(k);
      };
      sort(top);
    }
    if (repeats) {
      const visit = (dir: FileNode) => {
        const kids = dir.children!;
        for (const k of [...kids]) {
          if (k.kind === "directory") visit(k);
          if (rnd() < 0.2)
            kids.splice(
              Math.floor(rnd() * (kids.length + 1)),
              0,
              k.kind === "file" ? { ...k, ...file() } : { ...k, children: [...k.children!].reverse() },
            );
        }
      };
      visit(top);
    }
    return top;
  };
  return { rnd, pick, tree, file };
}

/** A walk's tables with each file's plainness as `isPlainAt` answers it, without the pairs. */
function walkFacts(w: TreeWalk) {
  return { ...w, pairs: null, plain: Array.from(w.plain, (p, i) => (p === 1 || p === 2 ? p : isPlainName(walkNode(w, i).name) ? 1 : 2)) };
}

describe("comparison on generated trees", () => {
  const scopes: LinkScope[] = [
    {},
    { source_path: "CARD/A", backup_path: "BK/B" },
    { source_path: "CARD/Caf\u00e9", backup_path: "BK" },
    { ignored_paths: ["A/clip.mov", "skip/z.mov", "Cafe\u0301/n\u00e9.mov", "Reel/b.mov"] },
    { source_path: "CARD/Reel", backup_path: "BK/Reel/Sub", ignored_paths: ["c.mov"] },
  ];
  const orders = ["none", "name", "lower"] as const;
  it.each(Array.from({ length: 60 }, (_, i) => i))("tree pair %i gives the keyed comparison's answers", (seed) => {
    const g = generator(seed + 1);
    const order = orders[Math.floor(seed / scopes.length) % orders.length];
    const sourceTree = g.tree("CARD", 5 + Math.floor(g.rnd() * 80), seed % 5 === 3, order);
    const backupTree = g.tree("BK", 5 + Math.floor(g.rnd() * 80), seed % 3 === 1, seed % 7 === 2 ? "none" : order);
    const [source, backup] = [flatTree(sourceTree), flatTree(backupTree)];
    // The drive walked as the checks walk it, or as a copy is (a walk reads right in either role).
    const [sourceWalk, backupWalk] = [walkTree(sourceTree, seed % 2 === 0 ? "source" : "copy"), walkTree(backupTree)];
    const scope = scopes[seed % scopes.length];
    const flats = [...source.keys()];
    // The mask after this link: its bit when held, over a fixed mask per file from other links.
    const other = (k: number) => (k % 3 === 0 ? linkBit(5) : 0);
    // Each counted file's mask, by its place in the tree (asked once per file, in any order).
    const masks: [number, number][] = [];
    const want = keyedCompareTrees(source, backup, scope, linkBit(2), (flat, here) => {
      const o = flats.indexOf(flat);
      const m = (other(o) | (here ? linkBit(2) : 0)) >>> 0;
      masks.push([o, m]);
      return m;
    });
    const gotMasks: [number, number][] = [];
    const got = compareTrees(sourceWalk, backupWalk, scope, linkBit(2), (o, here) => {
      const m = (other(o) | (here ? linkBit(2) : 0)) >>> 0;
      gotMasks.push([o, m]);
      return m;
    });
    expect(got.result).toEqual(want.result);
    expect(got.extras).toEqual(want.extras);
    expect(flats.filter((_, o) => got.held[o] === 1)).toEqual(flats.filter((p) => want.held.has(p)));
    const byPlace = (a: [number, number][]) => [...a].sort((x, y) => x[0] - y[0]);
    expect(byPlace(gotMasks)).toEqual(byPlace(masks));
    // The same through a table of masks, as the checks keep them; some files have no place in
    // it (those whose mask from other links is empty, so the answers stay the same).
    const at = Int32Array.from(flats, (_, o) => (o % 4 === 1 && other(o) === 0 ? -1 : o));
    const table = Uint32Array.from(flats, (_, o) => other(o));
    const viaTable = compareTrees(sourceWalk, backupWalk, scope, linkBit(2), { at, masks: table });
    expect(viaTable.result).toEqual(want.result);
    for (const [o, m] of masks) if (at[o] >= 0) expect([o, table[o]]).toEqual([o, m]);
    expect(compareTrees(sourceWalk, backupWalk, scope).result).toEqual(keyedCompareTrees(source, backup, scope).result);
    // Walked together, as two stored trees are: the walks the single walks make, and through
    // their pairs (where the trees are stored as the scanner stores them) the same answers.
    const pair = walkPair(sourceTree, backupTree);
    expect(walkFacts(pair.source)).toEqual(walkFacts(walkTree(sourceTree, "source")));
    expect(walkFacts(pair.backup)).toEqual(walkFacts(walkTree(backupTree)));
    const pairTable = Uint32Array.from(flats, (_, o) => other(o));
    const viaPairs = compareTrees(pair.source, pair.backup, scope, linkBit(2), { at, masks: pairTable });
    expect(viaPairs.result).toEqual(want.result);
    expect(viaPairs.extras).toEqual(want.extras);
    expect(viaPairs.held).toEqual(got.held);
    expect(pairTable).toEqual(table);
  });

  it.each(Array.from({ length: 24 }, (_, i) => i))("walks tree pair %i in the scanner's order together, with the keyed answers", (seed) => {
    const g = generator(seed + 101);
    // Trees of the scanner's order with folders two trees share: most of them with plain names
    // only, as a card's are, and a few with names of every kind.
    const dirs = ["A", "Caf\u00e9", "Cafe\u0301", "Reel", "Reel/Sub", "Reel/Sub/Deep", "Roll", "x:y"];
    const names = ["clip.mov", "Clip.MOV", "a\uFF1Ab.mov", "n\u00e9.mov", "c.mov.fcpartial", "._clip.mov", ".DS_Store", "z.mov"];
    const plain = Array.from(
      { length: 40 },
      (_, i) => `${i % 3 === 0 ? "take" : "C"}${String(i).padStart(4, "0")}.${i % 2 ? "MXF" : "mov"}`,
    );
    const files = Array.from({ length: 150 }, () => {
      const d = g.pick(dirs);
      return `${d}/${g.pick(d.startsWith("R") ? plain : names)}`;
    });
    const make = (root: string, keep: (i: number) => boolean) => {
      const t = new Map<string, FileNode>();
      files.forEach((p, i) => {
        if (keep(i)) t.set(i % 11 === 4 && root === "BK" ? p.replace(/^[^/]+/, "Moved") : p, { name: "", kind: "file", ...g.file() });
      });
      const top = buildTree(root, t);
      const sort = (dir: FileNode) => {
        dir.children!.sort((a, b) =>
          a.kind === b.kind ? (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) : a.kind === "directory" ? -1 : 1,
        );
        for (const k of dir.children!) if (k.kind === "directory") sort(k);
      };
      sort(top);
      return top;
    };
    const sourceTree = make("CARD", (i) => i % 9 !== 8);
    const backupTree = make("BK", (i) => i % 7 !== 6);
    const pair = walkPair(sourceTree, backupTree);
    expect(pair.backup.pairs).not.toBeNull();
    expect(walkFacts(pair.source)).toEqual(walkFacts(walkTree(sourceTree, "source")));
    expect(walkFacts(pair.backup)).toEqual(walkFacts(walkTree(backupTree)));
    const scope: LinkScope = [{}, { source_path: "CARD/Reel", backup_path: "BK/Reel" }, { ignored_paths: ["A/clip.mov"] }][seed % 3];
    const want = keyedCompareTrees(flatTree(sourceTree), flatTree(backupTree), scope);
    const got = compareTrees(pair.source, pair.backup, scope);
    expect(got.result).toEqual(want.result);
    expect(got.extras).toEqual(want.extras);
    const flats = [...flatTree(sourceTree).keys()];
    expect(flats.filter((_, o) => got.held[o] === 1)).toEqual(flats.filter((p) => want.held.has(p)));
  });

  it("walks trees not in the scanner's order one by one", () => {
    const file = (size: number): FileNode => ({ name: "", kind: "file", size });
    const sorted = buildTree("CARD", [
      ["A/b.mov", file(1)],
      ["A/c.mov", file(2)],
      ["d.mov", file(3)],
    ]);
    // A folder after a file; names that fall; a folder named "" beside the root's files.
    const folderLast: FileNode = {
      name: "BK",
      kind: "directory",
      children: [{ name: "d.mov", kind: "file", size: 3 }, ...structuredClone(sorted.children!)],
    };
    const falling: FileNode = {
      name: "BK",
      kind: "directory",
      children: [
        {
          name: "A",
          kind: "directory",
          children: [
            { name: "c.mov", kind: "file", size: 2 },
            { name: "b.mov", kind: "file", size: 1 },
          ],
        },
      ],
    };
    const empty: FileNode = {
      name: "BK",
      kind: "directory",
      children: [
        { name: "", kind: "directory", children: [{ name: "e.mov", kind: "file", size: 4 }] },
        { name: "e.mov", kind: "file", size: 4 },
      ],
    };
    for (const bk of [folderLast, falling, empty]) {
      const pair = walkPair(sorted, bk);
      expect(pair.backup.pairs).toBeNull();
      expect(pair.backup).toEqual(walkTree(bk));
      expect(pair.source).toEqual(walkTree(sorted, "source"));
      expect(compareTrees(pair.source, pair.backup, {}).result).toEqual(keyedCompareTrees(flatTree(sorted), flatTree(bk), {}).result);
    }
  });

  it("lists the first 500 differing files in tree order, whether a checksum or a size told them apart", () => {
    const file = (size: number, checksum?: string): FileNode => ({
      name: "",
      kind: "file",
      size,
      checksum,
      algo: checksum ? "xxhash64" : undefined,
    });
    const names = Array.from({ length: 700 }, (_, i) => `A/f${String(i).padStart(4, "0")}.mov`);
    const src = buildTree(
      "CARD",
      names.map((p, i) => [p, i % 3 === 0 ? file(10, "00000000000000aa") : file(10)]),
    );
    const bk = buildTree(
      "BK",
      names.map((p, i) => [p, i % 3 === 0 ? file(10, "00000000000000bb") : file(11)]),
    );
    const got = compareTrees(walkTree(src), walkTree(bk), {}).result;
    expect(got).toEqual(keyedCompareTrees(flatTree(src), flatTree(bk), {}).result);
    expect(got.differPaths.slice(0, 3)).toEqual(["A/f0000.mov", "A/f0001.mov", "A/f0002.mov"]);
    expect(got).toMatchObject({ filesDiffer: 700, pathsTruncated: true });
  });

  it("gives the keyed answers when a moved file's key is also held at another path", () => {
    // A/ and B/ hold the same names and sizes; the copy holds B/ at its path and A/'s files in Z/.
    const file = (size: number): FileNode => ({ name: "", kind: "file", size });
    const names = Array.from({ length: 25 }, (_, i) => `c${i}.mov`);
    const src = buildTree(
      "CARD",
      names.flatMap(
        (n, i) =>
          [
            [`A/${n}`, file(100 + i)],
            [`B/${n}`, file(100 + i)],
          ] as [string, FileNode][],
      ),
    );
    const bk = buildTree(
      "BK",
      names.flatMap(
        (n, i) =>
          [
            [`B/${n}`, file(100 + i)],
            [`Z/${n}`, file(100 + i)],
          ] as [string, FileNode][],
      ),
    );
    const got = compareTrees(walkTree(src), walkTree(bk), {});
    expect(got.result).toEqual(keyedCompareTrees(flatTree(src), flatTree(bk), {}).result);
    expect(got.result).toMatchObject({ filesElsewhere: 25, filesMissing: 0 });
    expect(got.result.folderMap).toHaveLength(1);
  });

  it("names files in NFC below a scope that matches only in NFC", () => {
    const src = buildTree("CARD", [
      ["Cafe\u0301/ne\u0301.mov", { name: "", kind: "file", size: 1 }],
      ["Cafe\u0301/b.mov", { name: "", kind: "file", size: 2 }],
    ]);
    const bk = buildTree("BK", [["x/b.mov", { name: "", kind: "file", size: 2 }]]);
    const scope = { source_path: "CARD/Caf\u00e9" };
    const got = compareTrees(walkTree(src), walkTree(bk), scope).result;
    expect(got).toEqual(keyedCompareTrees(flatTree(src), flatTree(bk), scope).result);
    expect(got.missingPaths).toEqual(["n\u00e9.mov"]);
    expect(got.folderMap).toEqual([]);
    expect(got.filesElsewhere).toBe(1);
  });

  it("reads a tree that is one file as the flat trees do", () => {
    const one: FileNode = { name: "clip.mov", kind: "file", size: 4 };
    const backup: FileNode = { name: "BK", kind: "directory", children: [{ ...one }] };
    expect(compareTrees(walkTree(one), walkTree(backup), {})).toEqual({
      ...keyedCompareTrees(flatTree(one), flatTree(backup), {}),
      held: new Uint8Array(1),
    });
  });
});
