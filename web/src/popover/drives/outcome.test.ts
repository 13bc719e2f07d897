import { describe, expect, it } from "vitest";
import { outcomeLine, relativeTime } from "./outcome";

describe("a drive row's outcome line", () => {
  const now = Date.parse("2026-12-27T12:00:00Z");
  it.each([
    [now - 5_000, "just now"],
    [now - 10 * 60_000, "10 min ago"],
    [now - 3 * 3600_000, "3 h ago"],
    [now - 2 * 86400_000, "2 d ago"],
    ["2026-12-27T11:50:00Z", "10 min ago"],
    [null, ""],
    ["not a time", ""],
    [now + 60_000, "just now"],
  ])("%s reads %s", (at, text) => {
    expect(relativeTime(at, now)).toBe(text);
  });
  it("names the files recorded and the time, which moves on as time passes", () => {
    const at = now - 10_000;
    expect(outcomeLine("9 files recorded", at, now)).toBe("9 files recorded · just now");
    expect(outcomeLine("9 files recorded", at, now + 10 * 60_000)).toBe("9 files recorded · 10 min ago");
  });
});
