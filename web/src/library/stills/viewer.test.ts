import { describe, expect, it } from "vitest";
import {
  exportName,
  exportNote,
  framePosition,
  frameTimecode,
  infoRows,
  initialSqueeze,
  mergeMeta,
  positionLabel,
  shuttle,
  storedFrameFraction,
} from "./viewer";
import { parseHash, resolveRoute } from "../frame/router";

describe("frame positions and shuttle", () => {
  it.each([
    [0.5, 2400, 1200, 1200.5 / 2400],
    [999 / 1000, 2400, 2397, 2397.5 / 2400],
    [1, 2400, 2399, 2399.5 / 2400],
    [0, 75, 0, 0.5 / 75],
    [0.12345, 0, 0, 0.123],
  ])("%d of %d frames is index %d at %d", (f, n, index, fraction) => {
    const p = framePosition(f, n);
    expect(p.index).toBe(index);
    expect(p.fraction).toBeCloseTo(fraction, 12);
  });
  it("L doubles to 8× and stays; J while forward first gives −1×", () => {
    let r = 0;
    const seen = [];
    for (let k = 0; k < 5; k++) seen.push((r = shuttle(r, 1)));
    expect(seen).toEqual([1, 2, 4, 8, 8]);
    expect(shuttle(8, -1)).toBe(-1);
    expect(shuttle(-4, -1)).toBe(-8);
  });
});

describe("the position label and export names", () => {
  it.each([
    ["01:00:00:00", 25, 0, "01:00:00:01"],
    ["01:00:00:24", 25, 0, "01:00:01:00"],
    ["00:59:59;29", 29.97, 0, "01:00:00;00"],
    ["00:00:59;29", 29.97, 0, "00:01:00;02"],
    ["00:00:00;00", 29.97, 1799, "00:01:00;02"],
  ])("start %s at %d fps, index %d reads %s", (tc, fps, index, out) => expect(frameTimecode(tc, fps, index)).toBe(out));
  it("falls back to frames, then the percentage", () => {
    expect(positionLabel({ fraction: 0.5, index: 37, frameCount: 75, fps: 25, timecode: "garbage" })).toBe("Frame 38 of 75");
    expect(positionLabel({ fraction: 0.5, index: 0, frameCount: 0, fps: 0, timecode: null })).toBe("50%");
  });
  it.each([
    ["A001.mov", "jpeg", { index: 37 }, "A001_f000038.jpg"],
    ["A001.mov", "tiff", { timecode: "01:00:00;02", index: 37 }, "A001_01-00-00-02.tif"],
    ["photo.jpg", "jpeg", { index: 0 }, "photo_f000001.jpg"],
    ["noext", "tiff", {}, "noext.tif"],
  ] as const)("%s as %s is named %s", (name, format, at, out) => expect(exportName(name, format, at)).toBe(out));
  it("notes what was saved", () => {
    expect(exportNote("jpeg", { width: 1920, height: 1080, bitDepth: 8 }, false)).toBe("Saved JPEG · 1920×1080");
    expect(exportNote("tiff", { width: 1920, height: 1080, bitDepth: 16, master: { key: "k" } }, true)).toBe(
      "Saved 16-bit TIFF · 1920×1080 · kept in library",
    );
    expect(exportNote("tiff", { width: 10, height: 10, bitDepth: 8 }, true)).toBe("Saved 8-bit TIFF · 10×10 · library copy failed");
  });
});

describe("a clip's opening squeeze", () => {
  it.each([
    ["fill:1.8", 2, "auto"],
    ["fill:1.8", null, "1.8"],
    ["fill:2", 1, "2.0"],
    ["2", null, "2.0"],
    ["auto", null, "auto"],
    ["off", 2, null],
    ["fill:1.7", null, null],
    [null, 2, null],
  ])("stored %j with %j declared opens at %j", (stored, declared, out) => expect(initialSqueeze(stored, declared)).toBe(out));
});

describe("the information rows", () => {
  it("lays the stored metadata over the snapshot's and writes each row", () => {
    const meta = mergeMeta(
      {
        width: 1920,
        height: 1080,
        codec: "h264",
        fps: 25,
        camera: "old",
        aperture: " T2.8",
        bitrate: 850_000,
        timecodeJumps: 1,
        orientation: 6,
        rating: -1,
      },
      {
        camera: "ALEXA 35",
        codec: "",
        codecProfile: "h264",
        bitDepth: 10,
        audioChannels: 2,
        audioCodec: "aac",
        durationS: 3725.4,
        gps: "1,2",
        metaSource: "neofinder",
      },
    );
    const rows = infoRows({ treePath: "CARD/DAY1/A001.mov", size: 1_234_567, modified: null }, meta);
    expect(rows).toEqual([
      ["Type", "QuickTime movie"],
      ["Where", "DAY1"],
      ["Resolution", "1920 × 1080 (16:9)"],
      ["Duration", "01:02:05"],
      ["Codec", "h264"],
      ["Bit depth", "10-bit"],
      ["Frame rate", "25.00 fps"],
      ["Bitrate", "850 kb/s"],
      ["Audio", "2 ch · aac"],
      ["Timecode track", "1 discontinuity"],
      ["Camera", "ALEXA 35"],
      ["T-stop", " T2.8"],
      ["Location", "1,2"],
      ["Orientation", "Rotated 90° CW"],
      ["Rating", "Rejected"],
      ["Source", "NeoFinder catalog"],
      ["Size", "1.23 MB"],
    ]);
    expect(infoRows({ treePath: "CARD/top.jpg" }, { gps: "1,2" }, true)).toEqual([["Type", "JPEG image"]]);
  });
});

describe("opening the viewer at a stored frame", () => {
  it.each([
    [3, 100, [12, 50, 88]],
    [5, 2400, [288, 744, 1200, 1656, 2112]],
    [1, 100, [50]],
  ])("%d stored frames of a %d-frame clip open at their own frames", (count, n, indices) => {
    const opened = Array.from({ length: count }, (_, i) => framePosition(storedFrameFraction(i, count), n).index);
    expect(opened).toEqual(indices);
  });
  it("the route carries the position, and ignores one outside the clip", () => {
    expect(resolveRoute(parseHash("#/drive/d1/stills?sel=CARD%2Fa.mov&at=0.88"))).toMatchObject({
      view: "stills",
      sel: "CARD/a.mov",
      at: 0.88,
    });
    expect(resolveRoute(parseHash("#/drive/d1/stills?sel=a&at=1.5")).at).toBeUndefined();
    expect(resolveRoute(parseHash("#/drive/d1/stills?sel=a&at=x")).at).toBeUndefined();
    expect(resolveRoute(parseHash("#/drive/d1/stills?sel=a")).at).toBeUndefined();
  });
});
