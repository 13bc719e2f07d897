// The chain's own reading of the service's times answers what Date.parse answers, for its own
// form and for everything it hands on.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { parseTime } from "./chain";

const same = (s: string) => expect([s, parseTime(s)]).toEqual([s, Date.parse(s)]);

describe("parseTime", () => {
  it.each([
    "2026-03-01T10:00:00Z",
    "2026-03-01T10:00:00.123456+00:00",
    "2026-03-01T10:00:00.9999Z",
    "2026-03-01T10:00:00.1+05:30",
    "2026-03-01T10:00:00.12-08:00",
    "2026-03-01T10:00:00-00:00",
    "2026-03-01T00:00:00+23:59",
    "1969-12-31T23:59:59.999Z",
    // Rolled over or refused by the general parser, which these are left to.
    "2026-02-31T00:00:00Z",
    "2026-01-01T24:00:00Z",
    "2026-01-01T23:59:60Z",
    "2026-13-01T00:00:00Z",
    "2026-00-10T00:00:00Z",
    "2026-01-01T00:00:00+24:00",
    "2026-01-01T00:00:00+05:60",
    "0099-01-01T00:00:00Z",
    "0000-01-01T00:00:00Z",
    "2026-01-01T00:00:00.Z",
    "2026-01-01T00:00:00",
    "2026-01-01t00:00:00z",
    "2026-01-01 00:00:00Z",
    "2026-01-01T00:00Z",
    "2026-01-01T00:00:00Zx",
    "2026-01-01T00:00:00+0000",
    "2026-03-01",
    "March 1, 2026",
    "",
    "2026-0a-01T00:00:00Z",
  ])("%s", same);

  it("agrees with Date.parse on generated and damaged times", () => {
    const dd = (max: number) => fc.integer({ min: 0, max }).map((n) => String(n).padStart(2, "0"));
    const time = fc
      .tuple(
        fc.integer({ min: 0, max: 9999 }).map((n) => String(n).padStart(4, "0")),
        dd(14),
        dd(33),
        dd(25),
        dd(61),
        dd(61),
        fc.option(fc.stringMatching(/^\.[0-9]{0,9}$/), { nil: "" }),
        fc.constantFrom("Z", "+00:00", "-00:00", "+05:30", "-11:59", "+24:00", "", "z", "+0530"),
      )
      .map(([y, mo, d, h, mi, s, f, z]) => `${y}-${mo}-${d}T${h}:${mi}:${s}${f}${z}`);
    const damaged = fc.tuple(time, fc.nat(), fc.constantFrom("", "x", "T", ":", "-", ".", "9", " ")).map(([t, at, c]) => {
      const i = at % (t.length + 1);
      return t.slice(0, i) + c + t.slice(i + 1);
    });
    fc.assert(
      fc.property(fc.oneof(time, damaged), (s) => Object.is(parseTime(s), Date.parse(s))),
      { numRuns: 5000 },
    );
  });
});
