// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { formatBytes, findClipStills, type CaptureIndex } from "./store";
import { buildOriginalsIndex, isProxy, originalOf, splitProxies } from "./proxies";
import { batchesOf, captureFrames, keepWholeClips, mergeRequests, objectPath, planUpload, frameId, type FrameRef } from "./upload";
import { planDownload } from "./download";
import { parseSyncQuestion, readSyncQuestion, writeSyncQuestion, SYNC_PROMPT_KEY, type SyncQuestion } from "./consent";
import type { ManifestRow } from "./cloud";
import { setCacheOwner } from "../frame/cache";

beforeEach(() => localStorage.clear());

describe("the size format", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [9_960, "10.0 KB"],
    [10_000, "10 KB"],
    [15_300_000, "15 MB"],
    [2.5e15, "2500 TB"],
  ])("%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("proxies and their originals", () => {
  it.each([
    ["/A001/clip_proxy.mov", true],
    ["/A001/clip-Proxy.mp4", true],
    ["/A001/clipproxy.mov", false],
    ["/Day1/Proxy Media/A001C003.mov", true],
    ["/Day1/A001_proxies/A001C003.mov", true],
    ["/Day1/proxy_files/A001C003.mov", true],
    ["/Proxy/A001C003.mov", false], // the first component is the volume's own folder
    ["Proxy/A001C003.mov", false],
    ["/Day1/Proxy/A001C003.mov", true],
    ["/Day1/A001/A001C003.mov", false],
  ])("%s is a proxy: %s", (path, proxy) => expect(isProxy(path)).toBe(proxy));

  it.each([
    ["a proxy file beside its original", ["/D/A001C003.mov"], "/D/A001C003_proxy.mov", "/D/A001C003.mov"],
    ["the RAW original outranks a container", ["/D/A001C003.mxf", "/D/RAW/A001C003.braw"], "/D/Proxy/A001C003.mov", "/D/RAW/A001C003.braw"],
    ["two originals of equal rank find nothing", ["/D/x/A001C003.mov", "/D/y/A001C003.mp4"], "/D/Proxy/A001C003.mov", null],
    ["a RED clip by its clip key", ["/D/A001_C003_001.R3D", "/D/A001_C003_002.R3D"], "/D/Proxy/A001_C003.mov", "/D/A001_C003_001.R3D"],
    ["a RED proxy of a segment", ["/D/A001_C003_001.R3D"], "/D/Proxy/A001_C003_002_proxy.mov", "/D/A001_C003_001.R3D"],
    ["a stripped segment mark", ["/D/A001C003.mov"], "/D/Proxy/A001C003_s001.mov", "/D/A001C003.mov"],
    ["keys under four characters are not entered", ["/D/abc.mov"], "/D/abc_proxy.mov", null],
    ["a path that is not a proxy has no original", ["/D/A001C003.mov"], "/D/other/A001C003.mp4", null],
  ])("%s", (_name, originals, proxy, expected) => {
    expect(originalOf(proxy, buildOriginalsIndex(originals))).toBe(expected);
  });

  it("a list keeps the originals and the proxies without one", () => {
    const paths = ["/D/A001C003.mov", "/D/Proxy/A001C003.mov", "/D/Proxy/B002C001.mov"];
    expect(splitProxies(paths, (p) => p)).toEqual(["/D/A001C003.mov", "/D/Proxy/B002C001.mov"]);
  });
});

const cap = (captureId: string, clips: [string, number][], scanId: string | null = null): CaptureIndex => ({
  driveId: "d",
  captureId,
  scanId,
  clips: clips.map(([path, frames], i) => ({ path, key: `${captureId}k${i}`, frames })),
});

describe("a clip's stills", () => {
  const captures = [
    cap("old", [
      ["/A/clip.mov", 3],
      ["/A/R/A001_C003_001.R3D", 2],
      ["/A/seq", 1],
      ["/A/orig.braw", 4],
      ["/A/empty.mov", 0],
    ]),
    cap("scan", [["/A/clip.mov", 2]], "s1"),
  ];
  it.each([
    ["the scan's capture first", "/A/clip.mov", "s1", "scan", "/A/clip.mov"],
    ["in list order without a scan", "/A/clip.mov", null, "old", "/A/clip.mov"],
    ["a later RED segment under its first", "/A/R/A001_C003_004.R3D", null, "old", "/A/R/A001_C003_001.R3D"],
    ["an image sequence under its folder", "/A/seq/f_0001.dng", null, "old", "/A/seq"],
    ["a proxy under its original", "/A/Proxy/orig.mov", null, "old", "/A/orig.braw"],
    ["an entry without frames as it is", "/A/empty.mov", null, "old", "/A/empty.mov"],
  ])("%s", (_n, path, scan, captureId, entryPath) => {
    const hit = findClipStills(captures, path, scan);
    expect([hit?.capture.captureId, hit?.entry.path]).toEqual([captureId, entryPath]);
  });
  it("nothing found answers null", () => expect(findClipStills(captures, "/B/none.mov")).toBeNull());
});

const frames = (clip: string, n: number, slate = false): FrameRef[] => [
  ...(slate ? [{ treePath: clip, key: clip, frame: -1, meta: null }] : []),
  ...Array.from({ length: n }, (_, i) => ({ treePath: clip, key: clip, frame: i, meta: null })),
];

describe("the upload plan", () => {
  const base = { driveId: "d", captureId: "c", refreshPaths: [] as string[], refreshSlatePaths: [] as string[] };
  const ids = (fs: readonly FrameRef[]) => fs.map((f) => `${f.treePath}#${f.frame}`);

  it("sends only what the bucket lacks", () => {
    const all = [...frames("a", 2), ...frames("b", 1)];
    const plan = planUpload(all, { ...base, uploaded: new Set([frameId(all[0])]), slateObjects: new Map() });
    expect(ids(plan.fresh)).toEqual(["a#1", "b#0"]);
    expect(plan.overwrite).toEqual([]);
    expect(plan.refresh).toEqual([]);
  });

  it.each([
    ["the manifest holds the slate at its own path: overwrite in place", new Map([["a", objectPath("d", "c", "a", -1)]]), ["a#-1"], []],
    ["the manifest's slate lies elsewhere: the clip is sent again", new Map([["a", "d/old/a_slate.webp"]]), [], [["a#-1", "a#0", "a#1"]]],
    ["the manifest is unknown: the clip is sent again", null, [], [["a#-1", "a#0", "a#1"]]],
  ])("a changed slate: %s", (_n, slateObjects, overwrite, refresh) => {
    const all = frames("a", 2, true);
    const plan = planUpload(all, { ...base, uploaded: new Set(all.map(frameId)), slateObjects, refreshSlatePaths: ["a"] });
    expect(ids(plan.overwrite)).toEqual(overwrite);
    expect(plan.refresh.map(ids)).toEqual(refresh);
    expect(plan.fresh).toEqual([]);
  });

  it("hi-res and asked refresh paths send whole clips, the rest only what is missing", () => {
    const all = [...frames("a", 2), ...frames("b", 2), ...frames("c", 1)];
    const plan = planUpload(all, { ...base, uploaded: new Set(all.map(frameId)), slateObjects: new Map(), refreshPaths: ["b", "a"] });
    expect(plan.refresh.map(ids)).toEqual([
      ["a#0", "a#1"],
      ["b#0", "b#1"],
    ]);
    expect(plan.fresh).toEqual([]);
  });

  it("batches of 40: fresh, then overwrite, then refresh clips packed without splitting", () => {
    const plan = {
      fresh: frames("f", 85),
      overwrite: frames("o", 1),
      refresh: [frames("r1", 25), frames("r2", 20), frames("r3", 45), frames("r4", 3)],
    };
    expect(batchesOf(plan).map((b) => `${b.kind}:${b.frames.length}`)).toEqual([
      "fresh:40",
      "fresh:40",
      "fresh:5",
      "overwrite:1",
      "refresh:25",
      "refresh:20",
      "refresh:45",
      "refresh:3",
    ]);
  });

  it("a refresh clip missing one WebP is dropped whole", () => {
    const items = [...frames("a", 2), ...frames("b", 2)].map((frame) => ({
      frame,
      webp: frame.treePath === "b" && frame.frame === 1 ? null : "UklG",
    }));
    const kept = keepWholeClips(items);
    expect(kept.send.map((i) => `${i.frame.treePath}#${i.frame.frame}`)).toEqual(["a#0", "a#1"]);
    expect(kept.dropped).toBe(2);
  });

  it("a capture's stills run slate first, then frames in stored order", () => {
    const c: CaptureIndex = {
      driveId: "d",
      captureId: "c",
      clips: [
        { path: "/x", key: "k1", frames: 2, slate: { x: 0 } },
        { path: "/y", key: "k2", frames: 1 },
      ],
    };
    expect(captureFrames(c).map((f) => `${f.key}#${f.frame}`)).toEqual(["k1#-1", "k1#0", "k1#1", "k2#0"]);
    expect(objectPath("d", "c", "k1", -1)).toBe("d/c/k1_slate.webp");
  });
});

describe("merged upload requests", () => {
  it("take the last request's fields, the last scan id, the unions of paths and everyone's progress", () => {
    const seen: string[] = [];
    const merged = mergeRequests(
      [
        {
          driveId: "d",
          captureId: "c",
          scanId: "s1",
          refreshPaths: ["a", "b"],
          refreshSlatePaths: ["x"],
          epoch: 1,
          onProgress: (n) => seen.push(`one ${n}`),
        },
        {
          driveId: "d",
          captureId: "c",
          scanId: "s2",
          refreshPaths: ["b", "c"],
          epoch: 1,
          allowHdRefresh: false,
          onProgress: (n) => seen.push(`two ${n}`),
        },
        { driveId: "d", captureId: "c", scanId: null, refreshSlatePaths: ["y", "x"], epoch: 1, allowHdRefresh: false },
      ],
      () => 1,
    );
    expect([merged.scanId, merged.refreshPaths, merged.refreshSlatePaths, merged.allowHdRefresh]).toEqual([
      "s2",
      ["a", "b", "c"],
      ["x", "y"],
      true,
    ]);
    merged.onProgress?.(3);
    expect(seen).toEqual(["one 3", "two 3"]);
  });

  it.each([
    ["every request is stale", [0, 0], [false, false], true],
    ["one request is current", [0, 1], [false, false], false],
    ["the current one cancels itself", [0, 1], [false, true], true],
  ])("cancel when %s", (_n, epochs, selfCancel, expected) => {
    const reqs = epochs.map((epoch, i) => ({ driveId: "d", captureId: "c", scanId: null, epoch, shouldCancel: () => selfCancel[i] }));
    expect(mergeRequests(reqs, () => 1).shouldCancel?.()).toBe(expected);
  });
});

const row = (tree_path: string, clip_key: string, frame: number, capture_id = "c1", created_at = "2026-01-02T00:00:00Z"): ManifestRow => ({
  tree_path,
  clip_key,
  frame,
  capture_id,
  created_at,
  storage_path: `d/${capture_id}/${clip_key}_${frame}.webp`,
  meta: null,
});

describe("the download plan", () => {
  it("learns a volume prefix from a relative twin row", () => {
    const plan = planDownload([row("X/A/clip.mov", "k", 0), row("/Media/X/A/clip.mov", "k", 0), row("/Media/X/B/other.mov", "k2", 0)], []);
    expect(plan[0].frames.map((f) => f.treePath)).toEqual(["X/A/clip.mov", "X/B/other.mov"]);
  });

  it.each([
    ["a /Volumes path without a twin loses that beginning", "/Volumes/X/A/clip.mov", "X/A/clip.mov"],
    ["another absolute path without a prefix is skipped", "/Users/me/clip.mov", null],
    ["a relative path stays", "X/clip.mov", "X/clip.mov"],
  ])("%s", (_n, path, expected) => {
    const plan = planDownload([row(path, "k", 0)], []);
    expect(plan[0]?.frames[0]?.treePath ?? null).toBe(expected);
  });

  it("holds the frames the local capture has, skips slates and fetches the rest", () => {
    const rows = [0, 1, 2, 3, -1].map((f) => row("X/clip.mov", "k", f));
    const local = [{ driveId: "d", captureId: "c1", clips: [{ path: "X/clip.mov", key: "k", frames: 3 }] }];
    expect(planDownload(rows, local)[0].frames.map((f) => f.frame)).toEqual([3]);
  });

  it("groups by capture in order of first appearance, its earliest row dating it, a later row replacing an earlier one", () => {
    const rows = [row("X/a", "k", 0, "c2", "2026-03-01"), row("X/a", "k", 0, "c1", "2026-02-01"), row("X/b", "k", 0, "c2", "2026-01-01")];
    const plan = planDownload(rows, []);
    expect(plan.map((c) => [c.captureId, c.capturedAt, c.frames.map((f) => f.treePath)])).toEqual([
      ["c2", "2026-01-01", ["X/b"]],
      ["c1", "2026-02-01", ["X/a"]],
    ]);
  });
});

describe("the sync question", () => {
  const q: SyncQuestion = {
    userId: "u1",
    driveId: "d",
    driveName: "A001",
    scanId: null,
    captureId: "c",
    refreshPaths: [],
    refreshSlatePaths: [],
    frames: 4,
    askedAt: "2026-01-01T00:00:00Z",
  };
  it("is shown only to the user it was asked for", () => {
    writeSyncQuestion(q);
    expect(readSyncQuestion("u1")?.captureId).toBe("c");
    expect(readSyncQuestion("u2")).toBeNull();
    expect(readSyncQuestion(null)).toBeNull();
  });
  it("is forgotten when the account changes", () => {
    setCacheOwner("u1", async () => null);
    writeSyncQuestion(q);
    setCacheOwner("u2", async () => null);
    expect(localStorage.getItem(SYNC_PROMPT_KEY)).toBeNull();
  });
  it.each([
    ["without a user", { ...q, userId: undefined }, null],
    ["damaged", "{", null],
    [
      "with odd fields",
      { ...q, driveName: "", frames: -2, refreshPaths: ["a", 3], askedAt: undefined },
      { ...q, driveName: "This drive", frames: 0, refreshPaths: ["a"], askedAt: new Date(0).toISOString() },
    ],
  ])("a stored question %s", (_n, stored, expected) => {
    expect(parseSyncQuestion(typeof stored === "string" ? stored : JSON.stringify(stored))).toEqual(expected);
  });
});
