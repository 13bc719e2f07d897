import { describe, expect, it } from "vitest";
import type { OutNode } from "../localscan";
import { type Cluster, dustRing, layoutLevel, settledHalo } from "./layout";
import { mapIndex } from "./mapIndex";
import { orbitingSpecks } from "./motion";
import { CATEGORIES, type Category } from "./types";
import { sceneOf } from "./draw";

const file = (name: string, size: number): OutNode => ({ name, kind: "file", size });
const dir = (name: string, children: OutNode[], folded?: OutNode["folded"]): OutNode => ({
  name,
  kind: "directory",
  children,
  ...(folded ? { folded } : {}),
});

// two folders of listed files, one with a folded part, and a file of its own at the top
const tree = dir("Home", [
  dir("a", [file("x.mov", 900), file("y.jpg", 50)]),
  dir("b", [file("z.mov", 100), file("n.txt", 10)], { count: 400, bytes: 4000, byExt: { log: [400, 4000] } }),
  file("top.wav", 30),
]);
const level = layoutLevel(mapIndex(tree), "Home", "folder");
const bubbles = level.clusters.flatMap((c) => c.bubbles);
const scene = (filter: Category[] | null, matches: string[] | null, hover: string | null) =>
  sceneOf({
    clusters: level.clusters,
    halo: settledHalo,
    dust: (c: Cluster) => dustRing(c, settledHalo(c)),
    filter: filter && new Set(filter),
    matches: matches && new Set(matches),
    hover,
  });
const dimmedNames = (s: ReturnType<typeof scene>) =>
  bubbles
    .filter((_, i) => s.dim[i] === 1)
    .map((b) => b.name)
    .sort();

describe("what the map's halos, bubbles and specks are drawn from", () => {
  it("keeps each bubble's place, radius and type in the level's order", () => {
    const s = scene(null, null, null);
    expect(Array.from(s.x)).toEqual(bubbles.map((b) => b.x));
    expect(Array.from(s.r)).toEqual(bubbles.map((b) => b.r));
    expect(Array.from(s.type, (t) => CATEGORIES[t])).toEqual(bubbles.map((b) => b.category));
    expect(dimmedNames(s)).toEqual([]);
    expect(s.clusters.map((c) => c.dimmed)).toEqual(level.clusters.map(() => false));
  });

  it.each([
    ["the filter's types", ["video"] as Category[], null, ["n.txt", "top.wav", "y.jpg"], []],
    [
      "the search's matches",
      null,
      ["Home/b/n.txt"],
      ["top.wav", "x.mov", "y.jpg", "z.mov"],
      ["Home/a", level.clusters.find((c) => c.loose)!.path],
    ],
    [
      "both",
      ["video"] as Category[],
      ["Home/b/n.txt", "Home/b/z.mov"],
      ["n.txt", "top.wav", "x.mov", "y.jpg"],
      ["Home/a", level.clusters.find((c) => c.loose)!.path],
    ],
  ])("dims the bubbles outside %s, and with a search the clusters without a match", (_, filter, matches, dimmed, clusters) => {
    const s = scene(filter, matches, null);
    expect(dimmedNames(s)).toEqual(dimmed);
    expect(
      s.clusters
        .filter((c) => c.dimmed)
        .map((c) => c.path)
        .sort(),
    ).toEqual([...clusters].sort());
  });

  it("marks the hovered bubble or folder, never the loose files' cluster", () => {
    const loose = level.clusters.find((c) => c.loose)!;
    expect(scene(null, null, "Home/a/y.jpg").hovered).toBe(bubbles.findIndex((b) => b.path === "Home/a/y.jpg"));
    expect(
      scene(null, null, "Home/b")
        .clusters.filter((c) => c.hovered)
        .map((c) => c.path),
    ).toEqual(["Home/b"]);
    expect(scene(null, null, loose.path).clusters.some((c) => c.hovered)).toBe(false);
    expect(scene(null, null, null).hovered).toBe(-1);
  });

  it("orbits specks around folded folders only, as many as the halo's size allows", () => {
    const s = scene(null, null, null);
    for (const [i, c] of level.clusters.entries()) {
      const want = c.folded ? Math.min(orbitingSpecks(settledHalo(c).r), c.specks.length) : 0;
      expect(s.clusters[i].specks).toEqual(c.specks.slice(0, want).map((sp) => sp.weight));
    }
    expect(s.clusters.find((c) => c.path === "Home/b")!.specks.length).toBeGreaterThan(0);
    expect(s.clusters.find((c) => c.path === "Home/b")!.dust.length).toBeGreaterThan(0);
  });
});
