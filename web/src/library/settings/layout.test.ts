import { describe, expect, it } from "vitest";
import { balancedSplit, initialSplit, nextSplit } from "./layout";
import { formatSize } from "../../shared/frame/size";

describe("the settings page's columns", () => {
  it.each([
    ["equal sections", [100, 100, 100, 100], 2],
    ["one tall first section", [500, 100, 100, 100], 1],
    ["a tall last section", [100, 100, 100, 400], 3],
    ["gaps count 26 px each", [100, 100, 226], 2],
    ["first of equals wins", [100, 100, 100], 1],
    ["one section", [100], 1],
    ["none", [], 0],
  ])("balances %s", (_n, heights, k) => {
    expect(balancedSplit(heights)).toBe(k);
  });

  it("starts at half rounded up; moves on a height change only for a 120 px gain", () => {
    expect(initialSplit(7)).toBe(4);
    // k=2: 426 against 276 (150 apart); the balanced k=1: 300 against 402 (102 apart), 48 px better.
    expect(nextSplit(2, [300, 100, 150, 100], false)).toBe(2);
    expect(nextSplit(2, [300, 100, 150, 100], true)).toBe(1); // a width change always re-balances
    // k=3: 552 against 300; the balanced k=2: 426 against 426, 252 px better.
    expect(nextSplit(3, [300, 100, 100, 300], false)).toBe(2);
    expect(nextSplit(3, [0, 0, 0, 0], true)).toBe(3); // an all-zero measurement is ignored
  });
});

describe("the size format", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1_500_000, "1.5 MB"],
    [15_000_000, "15 MB"],
    [2_400_000_000_000, "2.4 TB"],
    [5_000_000_000_000_000, "5000 TB"],
  ])("%s bytes show %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
