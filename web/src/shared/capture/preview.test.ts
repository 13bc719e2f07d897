import { describe, expect, it, vi } from "vitest";
import type { ClipCandidate, Decoder } from "./clips";
import { defaultGroup, normaliseGroups, type LookGroup } from "./groups";
import {
  clipsOfGroup,
  decodeRail,
  lookSampleClip,
  oneClipLookKey,
  oneClipPreview,
  PreviewCache,
  previewKey,
  sampleClips,
  storedFramesFor,
} from "./preview";

// The native side as the preview decoder sees it: every call recorded, the batch answered by `shell.answer`.
const shell = vi.hoisted(() => ({
  calls: [] as { cmd: string; args?: Record<string, unknown> }[],
  answer: async (): Promise<unknown> => [],
}));
vi.mock("../shell", () => ({
  invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    shell.calls.push({ cmd, args });
    return cmd === "generate_thumbnails" ? shell.answer() : null;
  }),
  listen: vi.fn(async () => async () => {}),
  errorText: (e: unknown) => String(e),
}));
import type { CaptureIndex } from "../stills/store";

const clip = (path: string, extra: Partial<ClipCandidate> = {}): ClipCandidate => {
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  const dir = path.indexOf("/") === slash ? "" : path.slice(0, slash);
  return {
    path,
    name,
    dir,
    ext: name.slice(name.lastIndexOf(".") + 1).toLowerCase(),
    decoder: "native",
    size: 1,
    mtime: 1,
    dataless: false,
    ...extra,
  };
};
const many = (n: number) => Array.from({ length: n }, (_, i) => clip(`D/c${String(i).padStart(3, "0")}.mov`));

describe("sample clips", () => {
  it.each([
    ["one per slice at the slice start", 100, () => 0, [0, 10, 20, 30, 40, 50, 60, 70, 80, 90]],
    ["one per slice at the slice end", 100, () => 0.9999, [9, 19, 29, 39, 49, 59, 69, 79, 89, 99]],
    ["uneven slices stay inside their slice", 25, () => 0.9999, [1, 4, 6, 9, 11, 14, 16, 19, 21, 24]],
  ])("%s", (_t, n, random, want) => {
    expect(sampleClips(many(n), 10, random).map((c) => many(n).findIndex((x) => x.path === c.path))).toEqual(want);
  });
  it("takes every clip when there are few, and leaves cloud placeholders out", () => {
    const list = [clip("D/a.mov"), clip("D/b.mov", { dataless: true }), clip("D/c.mov")];
    expect(sampleClips(list).map((c) => c.name)).toEqual(["a.mov", "c.mov"]);
  });
});

describe("clips of a group", () => {
  const g = (name: string, folders: string[], extensions: string[] = []): LookGroup => ({
    lutPath: "",
    colorMode: "direct",
    scope: { kind: "filter", folders, extensions },
    isDefault: false,
    name,
  });
  const clips = [clip("D/A/a.mov"), clip("D/A/b.jpg"), clip("D/B/c.mov"), clip("D/top.mov")];
  it("each clip belongs to the last group that takes it, the rest to the default", () => {
    const groups = normaliseGroups([g("movs", [], ["mov"]), g("A", ["D/A"]), { ...defaultGroup(), squeeze: "auto" }]);
    expect(groups.map((_, i) => clipsOfGroup(groups, i, clips).map((c) => c.name))).toEqual([["c.mov", "top.mov"], ["a.mov", "b.jpg"], []]);
  });
  it("a group without folders or types owns nothing", () => {
    const groups = normaliseGroups([g("empty", []), defaultGroup()]);
    expect(clipsOfGroup(groups, 0, clips)).toEqual([]);
    expect(clipsOfGroup(groups, 1, clips)).toHaveLength(4);
  });
});

describe("preview cache", () => {
  it("keys on the look and the size, and remembers failures", () => {
    const look = { lutPath: "/l/a.cube", colorMode: "direct" as const, squeeze: "2" };
    const a = previewKey("D/a.mov", look, "full");
    expect(
      new Set([
        a,
        previewKey("D/a.mov", look, "rail"),
        previewKey("D/a.mov", { ...look, squeeze: "auto" }, "full"),
        previewKey("D/a.mov", { ...look, colorMode: "input-aware" }, "full"),
        previewKey("D/a.mov", { ...look, lutPath: "" }, "full"),
      ]).size,
    ).toBe(5);
    const cache = new PreviewCache();
    cache.fail(a);
    expect([cache.wants(a), cache.hasFailed(a), cache.wants(previewKey("D/a.mov", look, "rail"))]).toEqual([false, true, true]);
  });
});

describe("rail decoding", () => {
  it("4 clips a call, at most 4 calls at once, at most 16 clips", async () => {
    let running = 0;
    let most = 0;
    const calls: number[][] = [];
    await decodeRail(
      Array.from({ length: 30 }, (_, i) => i),
      async (batch) => {
        calls.push(batch);
        most = Math.max(most, ++running);
        await new Promise((r) => setTimeout(r, 5));
        running--;
      },
    );
    expect(calls.flat()).toEqual(Array.from({ length: 16 }, (_, i) => i));
    expect(calls.every((b) => b.length === 4)).toBe(true);
    expect(most).toBe(4);
  });
  it("a failed call does not end the others; a stopped rail starts none", async () => {
    const seen: number[] = [];
    await decodeRail(
      Array.from({ length: 16 }, (_, i) => i),
      async (batch) => {
        seen.push(batch[0]);
        if (batch[0] === 0) throw new Error("decoder died");
      },
    );
    expect(seen.sort((x, y) => x - y)).toEqual([0, 4, 8, 12]);
    let calls = 0;
    await decodeRail(
      [1, 2, 3],
      async () => {
        calls++;
      },
      () => true,
    );
    expect(calls).toBe(0);
  });
});

describe("stored frames of a drive that is not connected", () => {
  const cap = (captureId: string, clips: [string, number][]): CaptureIndex => ({
    driveId: "d",
    captureId,
    clips: clips.map(([path, frames], i) => ({ path, key: captureId + i, frames })),
  });
  it("takes each clip from the first listed capture holding frames of it, at most 24", () => {
    const caps = [
      cap("new", [
        ["D/a.mov", 0],
        ["D/b.mov", 3],
      ]),
      cap("old", [
        ["D/a.mov", 1],
        ["D/b.mov", 1],
      ]),
    ];
    expect(storedFramesFor([clip("D/a.mov"), clip("D/b.mov"), clip("D/c.mov")], caps)).toEqual([
      { path: "D/a.mov", captureId: "old", key: "old0" },
      { path: "D/b.mov", captureId: "new", key: "new1" },
    ]);
    const all = many(40);
    expect(
      storedFramesFor(all, [
        cap(
          "c",
          all.map((c) => [c.path, 1]),
        ),
      ]),
    ).toHaveLength(24);
  });
});

describe("one-clip look preview", () => {
  const dec = (name: string, decoder: Decoder) => clip("CARD/" + name, { decoder });
  it.each([
    ["a photo before any video", [clip("CARD/A.mov"), dec("C.R3D", "r3d"), clip("CARD/s.JPG"), clip("CARD/t.png")], "s.JPG"],
    ["a camera-RAW still of the system decoder counts as a photo", [clip("CARD/A.mxf"), clip("CARD/f_0001.dng")], "f_0001.dng"],
    [
      "no photo: the first video file, past camera RAW",
      [dec("C.R3D", "r3d"), dec("B.braw", "braw"), clip("CARD/A.MTS"), clip("CARD/B.mkv")],
      "A.MTS",
    ],
    ["only camera RAW: the first clip", [dec("B.braw", "braw"), dec("C.R3D", "r3d")], "B.braw"],
    ["no clips: none", [], null],
  ])("sample: %s", (_t, clips, want) => {
    expect(lookSampleClip(clips)?.name ?? null).toBe(want);
  });

  it("renders again on LUT, mode, space, squeeze and its override, and on nothing else", () => {
    const g: LookGroup = { ...defaultGroup(), lutPath: "/l/a.cube", colorMode: "input-aware", sourceColorSpace: "V-Log", squeeze: "2" };
    const k = oneClipLookKey(g);
    const changed = [
      { lutPath: "/l/b.cube" },
      { colorMode: "direct" as const },
      { sourceColorSpace: undefined },
      { squeeze: "auto" },
      { overrideDeclared: true },
    ];
    expect(new Set([k, ...changed.map((c) => oneClipLookKey({ ...g, ...c }))]).size).toBe(6);
    const renamed: LookGroup = { ...g, name: "other", scope: { kind: "filter", folders: ["X"], extensions: [] } };
    expect(oneClipLookKey(renamed)).toBe(k);
  });

  const batches = () => shell.calls.filter((c) => c.cmd === "generate_thumbnails").map((c) => c.args!);
  const tools = () => shell.calls.filter((c) => c.cmd.startsWith("ensure_")).map((c) => c.cmd);
  // A group scoped to a folder the clip is not in: the preview still renders the clip with its look.
  const scoped: LookGroup = {
    lutPath: "/luts/show.cube",
    colorMode: "input-aware-rec709",
    sourceColorSpace: "ARRI LogC3",
    squeeze: "1.5",
    scope: { kind: "filter", folders: ["CARD/ELSEWHERE"], extensions: [] },
    isDefault: false,
    name: "B-cam",
  };

  it("asks one preview frame at 1920 with the group's look as the only group; a photo needs no video tools", async () => {
    shell.calls = [];
    shell.answer = async () => [{ frames: ["small"], hiresFrames: ["big"] }];
    expect(await oneClipPreview("/media/CARD", clip("CARD/A001/s.jpg"), scoped)).toBe("big");
    expect(tools()).toEqual([]);
    expect(batches()).toEqual([
      {
        clips: [
          {
            path: "/media/CARD/A001/s.jpg",
            decoder: "native",
            lut: 0,
            colorMode: "input-aware-rec709",
            sourceColorSpace: "ARRI LogC3",
            anamorphic: "1.5",
          },
        ],
        luts: [{ path: "/luts/show.cube" }],
        framesPerClip: 1,
        anamorphic: undefined,
        preview: true,
        quick: false,
        hiresLongEdge: 1920,
      },
    ]);
    shell.calls = [];
    await oneClipPreview("/media/CARD", clip("CARD/s.jpg"), defaultGroup());
    expect(batches()[0]).toMatchObject({ clips: [{ lut: null, colorMode: "direct" }], luts: [] });
    expect(batches()[0].clips).toEqual([expect.not.objectContaining({ sourceColorSpace: expect.anything() })]);
  });

  it("a video makes sure of ffmpeg and ffprobe before its first preview of the page, and only then", async () => {
    shell.calls = [];
    shell.answer = async () => [{ frames: ["f"] }];
    expect(await oneClipPreview("/media/CARD", clip("CARD/A.mov"), scoped)).toBe("f");
    expect(shell.calls.map((c) => c.cmd)).toEqual(["ensure_ffmpeg", "ensure_ffprobe", "generate_thumbnails"]);
    shell.calls = [];
    await oneClipPreview("/media/CARD", clip("CARD/B.mp4"), scoped);
    expect(tools()).toEqual([]);
  });

  it.each([
    ["an error result", async () => [{ error: "decode failed", frames: ["f"] }]],
    ["a result without frames", async () => [{ frames: [] }]],
    ["no result", async () => []],
    [
      "a failed call",
      async () => {
        throw new Error("batch died");
      },
    ],
  ])("%s shows no frame", async (_t, answer) => {
    shell.answer = answer;
    expect(await oneClipPreview("/media/CARD", clip("CARD/s.jpg"), scoped)).toBeNull();
  });
});
