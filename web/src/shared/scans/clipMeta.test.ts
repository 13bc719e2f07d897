// A scan's clip metadata: reused where nothing changed, probed otherwise, and the back-fill.
import { describe, expect, it } from "vitest";
import { backfillClipMeta, META_VERSION, scanClipMeta, type ClipMetaMap } from "./clipMeta";

const file = (name: string, o: object = {}) => ({ name, kind: "file" as const, size: 100, lastModified: 7_000, ...o });
const tree = {
  name: "CARD",
  kind: "directory" as const,
  children: [
    {
      name: "A",
      kind: "directory" as const,
      children: [
        file("same.mov"),
        file("grown.mov", { size: 101 }),
        file("side.dng"),
        file("side.xmp", { lastModified: 9_000 }),
        file("cloud.mov", { dataless: true }),
        file("imported.mov"),
        file("blank.mov"),
      ],
    },
  ],
};
const kept = (o: object = {}) => ({ camera: "old", srcSize: 100, srcMtime: 7_000, sideMtime: null, metaVersion: META_VERSION, ...o });

describe("a scan's clip metadata", () => {
  it("reuses unchanged clips, probes the rest with their stamps, and keeps an import's entry a probe says nothing about", async () => {
    const prior: ClipMetaMap = {
      "CARD/A/same.mov": kept(),
      "CARD/A/grown.mov": kept(),
      "CARD/A/side.dng": kept(),
      "CARD/A/imported.mov": { camera: "from catalogue", metaSource: "neofinder" },
      "CARD/A/blank.mov": { camera: "cat", metaSource: "neofinder" },
    };
    const asked: { path: string; treePath: string }[] = [];
    const meta = await scanClipMeta(tree as never, "/media/CARD", prior, {
      probe: async (clips) => {
        asked.push(...clips);
        return clips
          .filter((c) => !c.treePath.endsWith("blank.mov"))
          .map((c) => ({ treePath: c.treePath, meta: { camera: "new", lens: null } }));
      },
    });
    expect(asked.map((c) => c.treePath).sort()).toEqual(["CARD/A/blank.mov", "CARD/A/grown.mov", "CARD/A/imported.mov", "CARD/A/side.dng"]);
    expect(asked.find((c) => c.treePath === "CARD/A/grown.mov")?.path).toBe("/media/CARD/A/grown.mov");
    expect(meta["CARD/A/same.mov"]).toEqual(kept());
    expect(meta["CARD/A/grown.mov"]).toEqual({
      camera: "new",
      lens: null,
      srcSize: 101,
      srcMtime: 7_000,
      sideMtime: null,
      metaVersion: META_VERSION,
    });
    expect(meta["CARD/A/side.dng"].sideMtime).toBe(9_000);
    expect(meta["CARD/A/imported.mov"]).toEqual({
      camera: "new",
      srcSize: 100,
      srcMtime: 7_000,
      sideMtime: null,
      metaVersion: META_VERSION,
    });
    expect(meta["CARD/A/blank.mov"]).toEqual(prior["CARD/A/blank.mov"]);
    expect(meta["CARD/A/cloud.mov"]).toBeUndefined();
  });

  it("goes on without metadata when the probe fails", async () => {
    const meta = await scanClipMeta(
      tree as never,
      "/media/CARD",
      { "CARD/A/same.mov": kept() },
      {
        probe: async () => {
          throw new Error("no ffprobe");
        },
      },
    );
    expect(Object.keys(meta)).toEqual(["CARD/A/same.mov"]);
  });

  it("back-fills the connected drives' latest scans that lack it, and skips one that fails", async () => {
    const stored: [string, string, ClipMetaMap][] = [];
    const n = await backfillClipMeta(
      new Map([
        ["d1", "/media/CARD"],
        ["d2", "/media/B"],
      ]),
      {
        scansNeedingClipMeta: async (ids) => ids.map((id) => ({ id: "scan-" + id, drive_id: id })),
        loadTree: async (id) => {
          if (id === "scan-d2") throw new Error("gone");
          return tree as never;
        },
        probe: { probe: async (clips) => clips.map((c) => ({ treePath: c.treePath, meta: { camera: "x" } })) },
        store: async (scanId, driveId, meta) => void stored.push([scanId, driveId, meta]),
        keepAwake: (work) => work(),
      },
    );
    expect(n).toBe(1);
    expect(stored.map(([s, d]) => [s, d])).toEqual([["scan-d1", "d1"]]);
    expect(Object.keys(stored[0][2]).length).toBe(5); // every clip but the placeholder
  });
});
