import { describe, expect, it } from "vitest";
import { labelQrPayload } from "../../shared/labels";
import { driveIdOfCode, ScannerKeys } from "./codes";

describe("scanned codes", () => {
  it.each([
    ["HTTPS://FENNELCRAG.COM/D/FC001001", "FC00-1001"],
    ["https://fennelcrag.com/d/fcrg-001005?utm=x", "FCRG-001005"],
    ["https://other.example/d/abc_12#top", "ABC_12"],
    ["HTTPS://FC.EXAMPLE/FCRG001005", "FCRG-001005"],
    ["fcrg-001005", "FCRG-001005"],
    ["  ABC-123 ", "ABC-123"],
    ["ABCD1234", "ABCD1234"],
    ["SN-99", "SN-99"],
    ["S/N 12345678", "S/N 12345678"],
  ])("%s reads as %s", (code, id) => expect(driveIdOfCode(code)).toBe(id));

  it("reads every label's payload back to its drive's short id", () => {
    for (const id of ["FCRG-001005", "AB12-345", "ABC-1234", "ABCD-123456"]) {
      expect(driveIdOfCode(labelQrPayload(id, "https://fennelcrag.com/d"))).toBe(id);
      expect(driveIdOfCode(labelQrPayload(id, "https://fc.example"))).toBe(id);
    }
  });
});

describe("handheld scanner keys", () => {
  const typed = (gap: number, text = "FCRG-001005") => {
    const got: string[] = [];
    const keys = new ScannerKeys((c) => got.push(c));
    let t = 1000;
    for (const ch of text) {
      keys.key(ch, t);
      t += gap;
    }
    const suppressed = keys.key("Enter", t);
    return { got, suppressed };
  };
  it("submits keys 20 ms apart ending in Return", () => expect(typed(20)).toEqual({ got: ["FCRG-001005"], suppressed: true }));
  it("ignores typing 80 ms apart", () => expect(typed(80)).toEqual({ got: [], suppressed: false }));
  it("needs four characters", () => expect(typed(10, "ABC").got).toEqual([]));
  it("starts a new buffer after a pause", () => {
    const got: string[] = [];
    const keys = new ScannerKeys((c) => got.push(c));
    keys.key("x", 0);
    keys.key("y", 500);
    for (const [i, ch] of [..."ABCD"].entries()) keys.key(ch, 600 + i * 10);
    keys.key("Enter", 640);
    expect(got).toEqual(["ABCD"]);
  });
});
