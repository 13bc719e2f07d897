// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import type { FileNode } from "../verify/tree";
import { collectClips, type ClipCandidate } from "./clips";
import { normaliseGroups, resolveLooks, normaliseSqueeze, type LookGroup } from "./groups";
import { needsRecapture, resumeDecision, type StoredCapture } from "./resume";
import { probedByPath } from "./runner";
import { loadPlan, savePlan, setSlateCostAck, slateCostFactor, slateNeedsAsk, PLANS_KEY } from "./plans";

beforeEach(() => localStorage.clear());

const f = (name: string, extra: Partial<FileNode> = {}): FileNode => ({ name, kind: "file", size: 10, lastModified: 1, ...extra });
const d = (name: string, children: FileNode[]): FileNode => ({ name, kind: "directory", children });

describe("collecting clips", () => {
  const tree = d("CARD", [
    f("A001.mov"),
    f("notes.txt"),
    f(".hidden.mov"),
    d(".Trashes", [f("gone.mov")]),
    d("RED", [f("C001_001.R3D"), f("C001_002.R3D"), f("C001_003.R3D"), f("C001_004.R3D"), f("LONE_002.R3D")]),
    d("DPX", [f("f_0001.dpx"), f("f_0002.dpx"), f("still.jpg")]),
    d("DPX2", [f("g_0001.dpx")]),
    d("XDROOT", [d("Sub", [f("s.mxf")]), d("Clip", [f("c.mxf")])]),
    d("Contents", [d("ICON", [f("i.jpg")])]),
    d("Render Files", [f("r.mov")]),
    d("x.prv", [f("p.mov")]),
    d("PROX", [f("B002.mov"), f("B002_proxy.mov"), f("ORPHAN_proxy.mov")]),
  ]);
  it("skips hidden names and cache folders, counts RED parts and sequences once, drops proxies with originals", () => {
    const { clips } = collectClips(tree, { skipProxies: true });
    expect(clips.map((c) => c.path)).toEqual([
      "CARD/A001.mov",
      "CARD/RED/C001_001.R3D",
      "CARD/RED/LONE_002.R3D",
      "CARD/DPX/f_0001.dpx",
      "CARD/DPX/still.jpg",
      "CARD/DPX2/g_0001.dpx",
      "CARD/XDROOT/Clip/c.mxf",
      "CARD/PROX/B002.mov",
      "CARD/PROX/ORPHAN_proxy.mov",
    ]);
    expect(clips[0]).toMatchObject({ dir: "", ext: "mov", decoder: "native", size: 10, mtime: 1 });
    expect(clips[1]).toMatchObject({ dir: "CARD/RED", decoder: "r3d" });
  });
  it("keeps proxies without skipping and cuts at a maximum", () => {
    const all = collectClips(tree);
    expect(all.clips.map((c) => c.name)).toContain("B002_proxy.mov");
    const cut = collectClips(tree, { max: 2 });
    expect([cut.clips.length, cut.total, cut.cut]).toEqual([2, all.total, all.total - 2]);
  });
});

const clip = (path: string, ext = "mov", decoder: ClipCandidate["decoder"] = "native"): ClipCandidate => {
  const dir = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
  return { path, name: path.split("/").pop()!, dir, ext, decoder, size: 1, mtime: 1, dataless: false };
};
const group = (g: Partial<LookGroup>): LookGroup => ({
  lutPath: "",
  colorMode: "direct",
  scope: { kind: "all", folders: [], extensions: [] },
  isDefault: false,
  ...g,
});

describe("look groups", () => {
  it("normalises to one default group, last", () => {
    const a = group({ name: "a", isDefault: true }),
      b = group({ name: "b", scope: { kind: "filter", folders: ["X"], extensions: [] } });
    expect(normaliseGroups([a, b]).map((g) => [g.name, g.isDefault])).toEqual([
      ["b", false],
      ["a", true],
    ]);
    expect(normaliseGroups([b, group({ name: "all" })]).map((g) => [g.name, g.isDefault])).toEqual([
      ["b", false],
      ["all", true],
    ]);
    expect(normaliseGroups([b]).map((g) => g.isDefault)).toEqual([false, true]);
  });
  it("gives each clip the last matching group from the end, honouring exclusions and empty filters", () => {
    const clips = [clip("D/A/one.mov"), clip("D/A/deep/two.mxf", "mxf"), clip("D/B/three.mov"), clip("D/A/four.mov")];
    const groups = [
      group({
        lutPath: "/l/first.cube",
        colorMode: "input-aware",
        sourceColorSpace: "V-Log",
        scope: { kind: "filter", folders: ["D/A"], extensions: [] },
        squeeze: "2",
      }),
      group({
        lutPath: "/l/mxf.cube",
        scope: { kind: "filter", folders: [], extensions: ["mxf"] },
        excluded: [],
        squeeze: "1.5",
        overrideDeclared: true,
      }),
      group({ lutPath: "/l/none.cube", scope: { kind: "filter", folders: [], extensions: [] } }),
      group({ isDefault: true, squeeze: "auto", scope: { kind: "all", folders: [], extensions: [] } }),
    ];
    groups[0].excluded = ["D/A/four.mov"];
    const { luts, looks } = resolveLooks(groups, clips);
    expect(luts).toEqual([{ path: "/l/first.cube" }, { path: "/l/mxf.cube" }, { path: "/l/none.cube" }]);
    expect(looks.map((l) => [l.lut, l.colorMode, l.sourceColorSpace, l.anamorphic])).toEqual([
      [0, "input-aware", "V-Log", "fill:2"],
      [1, "direct", undefined, "1.5"],
      [null, "direct", undefined, "auto"],
      [null, "direct", undefined, "auto"],
    ]);
  });
});

describe("resume decision", () => {
  const cap = (captureId: string, capturedAt: string, startedByReplace?: boolean): StoredCapture => ({
    driveId: "d",
    captureId,
    capturedAt,
    clips: [],
    startedByReplace,
  });
  const finished = cap("done", "2026-02-01T00:00:00Z");
  it.each([
    [
      "older unfinished, no replace: adds to the finished one",
      cap("p", "2026-01-01T00:00:00Z"),
      [finished],
      false,
      "done",
      false,
      false,
      false,
    ],
    ["newer unfinished resumes", cap("p", "2026-03-01T00:00:00Z"), [finished], false, "p", true, false, false],
    ["unfinished by a replace resumes as a replace", cap("p", "2026-03-01T00:00:00Z", true), [finished], false, "p", true, true, true],
    ["unfinished alone resumes", cap("p", "2026-01-01T00:00:00Z"), [], false, "p", true, false, false],
    ["replace over one not started by a replace starts anew", cap("p", "2026-03-01T00:00:00Z"), [], true, null, false, true, true],
    ["replace resumes one started by a replace", cap("p", "2026-01-01T00:00:00Z", true), [], true, "p", true, true, true],
    ["nothing stored", null, [], false, null, false, false, false],
  ] as const)("%s", (_n, partial, listed, replace, target, resumed, refreshAll, rep) => {
    const r = resumeDecision(partial, listed as unknown as StoredCapture[], replace);
    expect([r.target?.captureId ?? null, r.resumed, r.refreshAll, r.replace]).toEqual([target, resumed, refreshAll, rep]);
  });
  it("takes the greatest capturedAt, the earlier listed on a tie", () => {
    const r = resumeDecision(null, [cap("a", "2026-01-01"), cap("b", "2026-05-01"), cap("c", "2026-05-01")], false);
    expect(r.target?.captureId).toBe("b");
  });
});

describe("recapture test", () => {
  const mov = clip("D/a.mov");
  const raw = clip("D/a.R3D", "r3d", "r3d");
  const jpg = clip("D/a.jpg", "jpg");
  const none = { lutPath: "", colorMode: "direct" as const };
  const lut = { lutPath: "/l/x.cube", colorMode: "direct" as const };
  const e = (x: Record<string, unknown>) => ({ path: "D/a", key: "k", frames: 3, ...x });
  it.each([
    ["no entry", mov, none, undefined, 3, 3, undefined, undefined, true],
    ["3 frames kept when 1 asked", mov, none, e({}), 1, 3, undefined, undefined, false],
    ["3 frames recaptured when 5 asked", mov, none, e({}), 5, 3, undefined, undefined, true],
    ["RAW with fmt 1 recaptured with fewer frames than asked", raw, none, e({ fmt: 1, frames: 1 }), 3, 3, undefined, undefined, true],
    ["RAW with fmt 2 kept by the target's frames", raw, none, e({ fmt: 2, frames: 1 }), 3, 3, undefined, undefined, false],
    ["a LUT added", mov, lut, e({}), 1, 3, undefined, undefined, true],
    ["the same LUT kept", mov, lut, e({ lut: "/l/x.cube|direct||" }), 1, 3, undefined, undefined, false],
    [
      "another source space",
      mov,
      { ...lut, colorMode: "input-aware" as const, sourceColorSpace: "V-Log" },
      e({ lut: "/l/x.cube|input-aware|C-Log3|" }),
      1,
      3,
      undefined,
      undefined,
      true,
    ],
    [
      "stored fill:2 against fill:2.0 kept",
      mov,
      { ...none, squeeze: "fill:2.0" },
      e({ anamorphic: "fill:2" }),
      1,
      3,
      undefined,
      undefined,
      false,
    ],
    ["stored 2 against a run's 2.0 kept", mov, none, e({ anamorphic: "2" }), 1, 3, "2.0", undefined, false],
    [
      "stored fill:2 against 1.8 recaptured",
      mov,
      { ...none, squeeze: "fill:1.8" },
      e({ anamorphic: "fill:2" }),
      1,
      3,
      undefined,
      undefined,
      true,
    ],
    ["hi-res wanted and missing", jpg, none, e({ frames: 1 }), 1, 3, undefined, 1920, true],
    ["a still kept", jpg, none, e({ frames: 1, hires: true }), 5, 3, undefined, 1920, false],
  ] as const)("%s", (_n, c, look, entry, fpc, target, anam, hires, expected) => {
    expect(
      needsRecapture({
        clip: c,
        look,
        entry: entry as never,
        anamorphic: anam,
        framesPerClip: fpc,
        targetFrames: target,
        hiresLongEdge: hires,
      }),
    ).toBe(expected);
  });
  it.each([
    ["", null],
    ["off", null],
    [" auto ", "auto"],
    ["2.0", "2"],
    ["fill:2.0", "fill:2"],
    ["fill:5", "auto"],
    ["0.5", "auto"],
    ["1.33", "1.33"],
  ])("squeeze %j normalises to %j", (v, out) => expect(normaliseSqueeze(v)).toBe(out));
});

describe("capture plans and the slate cost", () => {
  it("drops unsound groups, rewrites old scopes and keeps sixty drives", () => {
    localStorage.setItem(
      PLANS_KEY,
      JSON.stringify({
        d: {
          savedAt: 1,
          groups: [
            { lutPath: "/a.cube", colorMode: "bogus", scope: { kind: "all" }, isDefault: false },
            { lutPath: 3, colorMode: "direct", scope: { kind: "all" }, isDefault: false },
            { lutPath: "", colorMode: "direct", scope: { kind: "folders", folders: ["X"] }, isDefault: false },
            { lutPath: "", colorMode: "direct", scope: { kind: "all" }, isDefault: false },
            { lutPath: "", colorMode: "direct", scope: { kind: "all" }, isDefault: true },
          ],
        },
        gone: { savedAt: 1, groups: [{ lutPath: "", colorMode: "x", scope: { kind: "all" } }] },
      }),
    );
    expect(loadPlan("d")).toEqual([
      { lutPath: "", colorMode: "direct", scope: { kind: "filter", folders: ["X"], extensions: [] }, isDefault: false, squeeze: "auto" },
      { lutPath: "", colorMode: "direct", scope: { kind: "filter", folders: [], extensions: [] }, isDefault: false, squeeze: "auto" },
      { lutPath: "", colorMode: "direct", scope: { kind: "all", folders: [], extensions: [] }, isDefault: true },
    ]);
    expect(loadPlan("gone")).toBeNull();
    let t = 100;
    const clock = { now: () => t++, setTimeout: () => 0, clearTimeout: () => {} };
    for (let k = 0; k < 61; k++) savePlan("drive" + k, [group({ isDefault: true })], clock);
    const kept = Object.keys(JSON.parse(localStorage.getItem(PLANS_KEY)!));
    expect(kept.length).toBe(60);
    expect(kept).not.toContain("drive0");
    expect(kept).toContain("drive60");
  });
  it("weighs slate detection and asks until acknowledged", () => {
    const clips = [clip("D/a.mov"), clip("D/b.jpg", "jpg"), clip("D/c.R3D", "r3d", "r3d")];
    // without: (10+36) + 2 + (12+72) = 132; with: 132 + 180 = 312
    expect(slateCostFactor(clips, 3)).toBeCloseTo(312 / 132);
    expect(slateCostFactor([], 3)).toBe(1);
    expect(slateCostFactor([clip("D/b.jpg", "jpg")], 3)).toBe(1);
    expect(slateNeedsAsk(1.3)).toBe(true);
    setSlateCostAck(true);
    expect(slateNeedsAsk(2)).toBe(false);
    setSlateCostAck(false);
    expect(localStorage.getItem("fc_slate_cost_ack")).toBeNull();
    expect(slateNeedsAsk(2)).toBe(true);
  });
});

describe("probed clip metadata", () => {
  it("reads the command's list by tree path, leaving out clips without metadata", () => {
    const got = probedByPath([
      { treePath: "CARD/A.mov", meta: { gps: "38.7, -9.1", fps: 25 } },
      { treePath: "CARD/B.mov", meta: null },
      { meta: { fps: 1 } },
      "junk",
    ]);
    expect([...got]).toEqual([["CARD/A.mov", { gps: "38.7, -9.1", fps: 25 }]]);
    expect(probedByPath({ "CARD/A.mov": { fps: 25 } }).size).toBe(0);
  });
});
