import { describe, expect, it } from "vitest";
import { readSize, visibleRegion } from "./camera";
import { exitRoute, storedView } from "./ScanView";
import { scannerHash } from "./ScannerMenu";

describe("scan region", () => {
  it.each([
    // a 16:9 picture in a square box: only its centre square is seen
    [[1920, 1080, 500, 500], { x: 420, y: 0, width: 1080, height: 1080 }],
    // a tall box over a wide picture
    [[1280, 720, 300, 600], { x: 460, y: 0, width: 360, height: 720 }],
    // the same aspect: all of it
    [[3840, 2160, 960, 540], { x: 0, y: 0, width: 3840, height: 2160 }],
    // a box of no size reads the whole frame; no frame reads nothing
    [[640, 480, 0, 0], { x: 0, y: 0, width: 640, height: 480 }],
    [[0, 0, 400, 300], { x: 0, y: 0, width: 0, height: 0 }],
  ] as const)("%j", ([vw, vh, bw, bh], want) => expect(visibleRegion(vw, vh, bw, bh)).toEqual(want));

  it("reads a region at most 2,560 pixels on its longer side", () => {
    expect(readSize({ x: 0, y: 0, width: 3840, height: 2160 })).toEqual({ width: 2560, height: 1440 });
    expect(readSize({ x: 0, y: 0, width: 1080, height: 1920 })).toEqual({ width: 1080, height: 1920 });
    expect(readSize({ x: 0, y: 0, width: 2000, height: 4000 })).toEqual({ width: 1280, height: 2560 });
  });
});

describe("scanner preferences and exit", () => {
  it.each([
    [{ "fc.qr.view": "pulse" }, "pulse"],
    [{ "fc.qr.view": "bogus", "fc.qr.viewMode": "off" }, "off"],
    [{ "fc.qr.viewMode": "pulse", "fc.qr.privacyMode": "off" }, "off"],
    [{ "fc.qr.viewMode": "particles" }, "particles"],
    [{}, "particles"],
  ] as const)("%j gives %s", (keys, want) => expect(storedView((k) => (keys as Record<string, string>)[k] ?? null)).toBe(want));

  it.each([
    ["#/labels", "#/labels"],
    ["#/drive/x/custody", "#/drive/x/custody"],
    ["#/scan/checkin", "#/"],
    ["popover", "#/"],
    [undefined, "#/"],
  ])("from %s exits to %s", (from, want) => expect(exitRoute(from)).toBe(want));
});

describe("scanner menu routes", () => {
  it.each([
    ["checkout", "#/labels?drive=d1", "#/scan/checkout?from=%23%2Flabels%3Fdrive%3Dd1"],
    ["view", "#/scan/checkin?from=%23%2Fdrive%2Fx", "#/scan/view?from=%23%2Fdrive%2Fx"],
    ["checkin", "", "#/scan/checkin"],
  ])("%s from %s", (mode, current, want) => expect(scannerHash(mode, current)).toBe(want));
});
