import { describe, expect, it } from "vitest";
import type { OutNode } from "../localscan";
import { capacityBar, escapeStep, openTypeCluster, toggleFilter } from "./controls";
import { bubbleBudget, bubbleRadius, foldFactor, labelMode, layoutLevel, placeAnchors, speckWeight } from "./layout";
import { type MapFile, emptyTotals, largestByCategory, mapIndex } from "./mapIndex";
import { categoryOf, hashPath } from "./types";

const file = (name: string, size: number): OutNode => ({ name, kind: "file", size });
const dir = (name: string, children: OutNode[], folded?: OutNode["folded"]): OutNode => ({
  name,
  kind: "directory",
  children,
  ...(folded ? { folded } : {}),
});

describe("space map rules", () => {
  it.each([
    ["a.MOV", "video"],
    ["x.braw", "video"],
    ["p.CR3", "image"],
    ["s.flac", "audio"],
    ["r.pdf", "doc"],
    ["e.drp", "project"],
    ["b.7z", "archive"],
    ["l.so", "app"],
    ["f.woff2", "font"],
    ["d.sqlite3", "data"],
    ["README", "other"],
    [".bashrc", "other"],
    ["a.unknownext", "other"],
    ["x.tar.gz", "archive"],
  ])("types %s as %s", (name, c) => expect(categoryOf(name)).toBe(c));

  it("hashes paths with 32-bit FNV-1a", () => {
    // FNV-1a("a") = 0xe40c292c = 3826002220
    expect(hashPath("a")).toBe((3826002220 % 10000) / 10000);
    expect(hashPath("")).toBe((2166136261 % 10000) / 10000);
    expect(hashPath("", 1)).toBe((((2166136261 ^ 1) >>> 0) % 10000) / 10000);
    expect(hashPath("a/b", 2)).toBe(hashPath("a/b", 2));
    expect(hashPath("a/b", 1)).not.toBe(hashPath("a/b", 2));
  });

  it("shares the bubble budget by bytes", () => {
    expect(
      bubbleBudget([
        { bytes: 750, count: 5000, available: 3000 },
        { bytes: 250, count: 5000, available: 3000 },
      ]),
    ).toEqual([2250, 750]);
    // equal shares when all bytes are 0, capped by what each cluster has
    expect(
      bubbleBudget([
        { bytes: 0, count: 10, available: 10 },
        { bytes: 0, count: 5000, available: 3000 },
      ]),
    ).toEqual([10, 2990]);
    // more clusters than bubbles: each keeps one, so the sum stays over 3,000
    const many = bubbleBudget(Array.from({ length: 3001 }, () => ({ bytes: 1, count: 3, available: 3 })));
    expect(many.every((b) => b === 1)).toBe(true);
    // an overshoot from the minimum of 1 is taken back from the largest share
    const skew = bubbleBudget([
      { bytes: 1e12, count: 5000, available: 5000 },
      ...Array.from({ length: 10 }, () => ({ bytes: 1, count: 1, available: 1 })),
    ]);
    expect(skew.reduce((s, v) => s + v, 0)).toBe(3000);
    expect(skew[0]).toBe(2990);
  });

  it("sizes bubbles and weighs specks", () => {
    expect(bubbleRadius(100, 100)).toBe(42);
    expect(bubbleRadius(25, 100)).toBe(22);
    expect(bubbleRadius(0, 100)).toBe(2);
    expect(bubbleRadius(5, 0)).toBe(2);
    const g = 1600 * (3 / 40) ** 2;
    expect(speckWeight(g / 4, 1600)).toBeCloseTo(0.5);
    expect(speckWeight(g * 4, 1600)).toBe(1);
    expect(speckWeight(10, 0)).toBe(0.5);
  });

  it("gives a folded-only folder a cluster of dust: halo 6 plus the folded space", () => {
    const tree = dir("Home", [dir("cache", [], { count: 400, bytes: 4000, byExt: { log: [400, 4000] } }), file("big.mov", 10)]);
    const level = layoutLevel(mapIndex(tree), "Home", "folder");
    const cache = level.clusters.find((c) => c.path === "Home/cache")!;
    expect(cache.bubbles).toHaveLength(0);
    expect(cache.halo).toBe(6);
    const f = foldFactor(400, 0);
    expect(cache.space).toBeCloseTo(6 + (1.35 + (0.35 * (f - 1)) / 0.2 + 0.12 - 1) * 6);
    expect(cache.folded).toEqual({ count: 400, bytes: 4000 });
    expect(cache.dominant).toBe("data");
    expect(level.clusters.find((c) => c.loose)!.bubbles.map((b) => b.name)).toEqual(["big.mov"]);
  });

  it("counts a folded part's files and bytes per extension ([count, bytes]) into their types", () => {
    const tree = dir("V", [dir("a", [file("x.mov", 900)], { count: 5, bytes: 3020, byExt: { mov: [3, 3000], txt: [2, 20] } })]);
    const level = layoutLevel(mapIndex(tree), "V", "type");
    expect(level.clusters.map((c) => [c.name, c.bytes, c.count])).toEqual([
      ["Video", 3900, 4],
      ["Docs", 20, 2],
    ]);
  });

  it("groups by type with the type's totals and keeps clusters apart", () => {
    const tree = dir("V", [dir("a", [file("x.mov", 900), file("y.jpg", 50)]), dir("b", [file("z.mov", 100), file("n.txt", 0)])]);
    const level = layoutLevel(mapIndex(tree), "V", "type");
    expect(level.clusters.map((c) => [c.name, c.bytes, c.count])).toEqual([
      ["Video", 1000, 2],
      ["Images", 50, 1],
      ["Docs", 0, 1],
    ]);
    expect(level.clusters[2].bubbles[0].r).toBe(2);
    for (const a of level.clusters)
      for (const b of level.clusters) {
        if (a !== b) expect(Math.hypot(a.x - b.x, a.y - b.y)).toBeGreaterThanOrEqual(a.space + b.space + 52 - 1e-9);
      }
  });

  it("keeps clusters apart when they are far larger than the layout's area", () => {
    // eight type clusters of a large home folder, each wider than the whole layout
    const items = [2008, 1629, 1154, 1628, 1089, 1097, 1032, 1077].map((space, i) => ({ space, bytes: 100 - i }));
    const at = placeAnchors(items);
    for (let i = 0; i < items.length; i++)
      for (let j = i + 1; j < items.length; j++) {
        expect(Math.hypot(at[i].x - at[j].x, at[i].y - at[j].y)).toBeGreaterThanOrEqual(items[i].space + items[j].space + 52 - 1e-9);
      }
  });

  it("quiets minor labels only past 10 clusters", () => {
    const small = { system: false, bytes: 1 };
    expect(labelMode(small, 10, 1e6, false, 50)).toBe("full");
    expect(labelMode(small, 11, 1e6, false, 50)).toBe("name");
    expect(labelMode(small, 11, 1e6, false, 10)).toBe("none");
    expect(labelMode(small, 11, 1e6, true, 10)).toBe("full");
    expect(labelMode(small, 11, 1e6, false, 95)).toBe("full");
    expect(labelMode({ system: true, bytes: 1e6 }, 2, 1e6, false, 50)).toBe("none");
  });

  it("draws the capacity bar", () => {
    const t = emptyTotals();
    t.video.bytes = 500;
    t.doc.bytes = 100;
    // used 1,000 of 10,000: 400 used outside the tree, free 90 % shown inside
    let bar = capacityBar(t, 10_000, 9_000)!;
    expect(bar.segments.map((s) => [s.key, s.bytes])).toEqual([
      ["video", 500],
      ["doc", 100],
      ["system", 400],
      ["free", 9000],
    ]);
    expect(bar.segments[2]).toMatchObject({ title: "Used, not in this snapshot · 400 B", inside: null });
    expect(bar.freeBelow).toBeNull();
    expect(bar.title).toBe("1 KB used of 10 KB");
    // the system part under 0.5 % is dropped; free under 12 % moves below the bar
    bar = capacityBar(t, 682, 80)!;
    expect(bar.segments.map((s) => s.key)).toEqual(["video", "doc", "free"]);
    expect(bar.freeBelow).toBe("80 B free");
    // the tree larger than the used bytes is scaled down into them
    bar = capacityBar(t, 600, 300)!;
    expect(bar.segments.map((s) => s.bytes)).toEqual([250, 50, 300]);
    expect(capacityBar(t, 0, 0)).toBeNull();
  });

  it("toggles the type filter", () => {
    expect(toggleFilter(null, "video")).toEqual(new Set(["video"]));
    expect(toggleFilter(new Set(["video"]), "video")).toBeNull();
    expect(openTypeCluster(new Set(["video"]), "video")).toBeNull();
    expect(openTypeCluster(new Set(["video", "image"]), "video")).toEqual(new Set(["video"]));
  });

  it.each([
    [{ selected: true, dimmed: false, filter: true, atRoot: false }, "clearSelection"],
    [{ selected: false, dimmed: true, filter: true, atRoot: false }, "clearSelection"],
    [{ selected: false, dimmed: false, filter: true, atRoot: false }, "clearFilter"],
    [{ selected: false, dimmed: false, filter: false, atRoot: false }, "up"],
    [{ selected: false, dimmed: false, filter: false, atRoot: true }, null],
  ] as const)("Escape in %o does %s", (s, step) => expect(escapeStep(s)).toBe(step));
});

describe("largest files of each type", () => {
  it("match a whole sort of the subtree, ties in walk order, when the pools are cut while walking", () => {
    // 30 folders of 40 files with many equal sizes: pools of 4 × 8 are cut several times
    const folders = Array.from({ length: 30 }, (_, a) =>
      dir(
        `F${a}`,
        Array.from({ length: 40 }, (_, b) => file(`f${a}_${b}.${b % 3 === 0 ? "mov" : "wav"}`, ((a * 7 + b * 13) % 11) * 1000)),
      ),
    );
    const index = mapIndex(dir("R", folders));
    const walk: MapFile[] = [];
    const stack = ["R"];
    while (stack.length > 0) {
      const f = index.folders.get(stack.pop()!)!;
      walk.push(...f.files);
      stack.push(...f.children);
    }
    const got = largestByCategory(index, "R", 4);
    for (const c of ["video", "audio"] as const) {
      const want = walk
        .filter((f) => f.category === c)
        .sort((x, y) => y.size - x.size)
        .slice(0, 4);
      expect(got.get(c)!.map((f) => f.path)).toEqual(want.map((f) => f.path));
    }
  });
});
