import { describe, expect, it } from "vitest";
import type { OutNode } from "../../shared/localscan";
import { FOLDED_MIN_BYTES, nodeAt, openDriveTree, pathOnDrive, type TreeCalls } from "./source";

const tree: OutNode = {
  name: "CARD",
  kind: "directory",
  children: [{ name: "A001", kind: "directory", children: [{ name: "c.mov", kind: "file", size: 5 }] }],
};

// An agent holding one payload of `size` bytes that folds the way the tree cache does: a view
// only when the payload is at least minBytes long.
function agent(size: number) {
  const calls: string[] = [];
  const c: TreeCalls = {
    view: async (key, min) => (calls.push(`view ${key} ${min}`), size >= min ? JSON.stringify({ tree, fileCount: 1 }) : null),
    folder: async (key, path) => (calls.push(`folder ${key} ${path}`), [{ name: "f.mov", kind: "file" }]),
    search: async (key, q) => (calls.push(`search ${key} ${q}`), { tree, total: 1, bytes: 5 }),
    whole: async (key) => (calls.push(`whole ${key}`), tree),
  };
  return { c, calls };
}

describe("the folded-view switch", () => {
  it.each([
    [FOLDED_MIN_BYTES - 1, false],
    [FOLDED_MIN_BYTES, true],
    [1_000_000_000, true],
    [0, false],
  ])("a payload of %i bytes is folded: %s", async (size, folded) => {
    const { c, calls } = agent(size);
    const t = await openDriveTree("s1", c);
    expect(FOLDED_MIN_BYTES).toBe(12_582_912);
    expect(t.folded).toBe(folded);
    expect(t.tree).toEqual(tree);
    expect(calls).toEqual(folded ? ["view s1 12582912"] : ["view s1 12582912", "whole s1"]);
    if (folded) {
      await t.loadFolder("CARD/A001");
      await t.search!("clip");
      expect(calls.slice(1)).toEqual(["folder s1 CARD/A001", "search s1 clip"]);
    } else {
      expect(t.search).toBeNull();
      expect(await t.loadFolder("CARD")).toEqual([]);
    }
  });

  it("a failing folder load reaches the caller", async () => {
    const { c } = agent(FOLDED_MIN_BYTES);
    c.folder = async () => {
      throw new Error("invalid cache key");
    };
    await expect((await openDriveTree("s1", c)).loadFolder("CARD")).rejects.toThrow("invalid cache key");
  });
});

describe("tree paths", () => {
  it("finds nodes from the root's name", () => {
    expect(nodeAt(tree, "CARD/A001/c.mov")?.size).toBe(5);
    expect(nodeAt(tree, "OTHER/A001/c.mov")).toBeNull();
    expect(nodeAt(tree, "CARD/A002")).toBeNull();
  });

  it.each([
    ["CARD/A001/c.mov", "/media/CARD/A001/c.mov"],
    ["CARD/../../etc/passwd", null],
    ["CARD/A001/./c.mov", null],
    ["CARD//c.mov", null],
    ["CARD/a\0b", null],
    ["CARD", null],
  ])("%j on the drive → %j", (treePath, abs) => expect(pathOnDrive("/media/CARD/", treePath)).toBe(abs));
});
