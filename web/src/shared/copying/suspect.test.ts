import { describe, expect, it } from "vitest";
import { suspectItems, suspectOfferText, suspectOutcome, withoutSuspects } from "./suspect";
import type { CopyItem } from "./plan";

const item = (rel: string, scope = ""): CopyItem => ({
  rel,
  source: `/Volumes/CARD/${scope}${rel}`,
  dest: `/Volumes/BK/${rel}`,
  size: 1,
  checksum: null,
});

describe("files the last verify found damaged", () => {
  const items = [item("DCIM/A001C001.MP4"), item("DCIM/A001C003.MP4"), item("DCIM/A001C004.MP4")];
  it.each([
    ["a changed file by its drive path", [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }], ["DCIM/A001C003.MP4"]],
    ["with the root folder's name in front", [{ path: "CARD/DCIM/A001C004.MP4", kind: "truncated" }], ["DCIM/A001C004.MP4"]],
    ["with a leading slash", [{ path: "/DCIM/A001C001.MP4", kind: "unreadable" }], ["DCIM/A001C001.MP4"]],
    ["online-only files are not damaged", [{ path: "DCIM/A001C001.MP4", kind: "online_only" }], []],
    ["a file not in the copy", [{ path: "DCIM/OTHER.MP4", kind: "corrupt" }], []],
    ["no verification", null, []],
  ])("%s", (_what, problems, rels) => {
    expect(suspectItems(items, problems, "/Volumes/CARD/", "CARD").map((s) => s.rel)).toEqual(rels);
  });
  it("matches under a copy's source scope by the source path", () => {
    const scoped = [item("A001C003.MP4", "DCIM/")];
    expect(suspectItems(scoped, [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }], "/Volumes/CARD")).toEqual([
      { rel: "A001C003.MP4", name: "A001C003.MP4", kind: "corrupt" },
    ]);
  });
  it("names them in the offer, leaves them out unless asked, and says which in the outcome", () => {
    const one = suspectItems(items, [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }], "/Volumes/CARD");
    expect(suspectOfferText(one)).toBe("The last verify found 1 file changed: A001C003.MP4. It is left out unless you copy it as it is.");
    expect(withoutSuspects(items, one, false).map((i) => i.rel)).toEqual(["DCIM/A001C001.MP4", "DCIM/A001C004.MP4"]);
    expect(withoutSuspects(items, one, true)).toHaveLength(3);
    expect(suspectOutcome(one, false)).toBe("1 damaged file left out: A001C003.MP4");
    expect(suspectOutcome(one, true)).toBe("1 damaged file copied as it is: A001C003.MP4");
    expect(suspectOutcome([], false)).toBeNull();
    const many = Array.from({ length: 5 }, (_, i) => ({
      rel: `f${i}`,
      name: `f${i}`,
      kind: i % 2 ? ("truncated" as const) : ("corrupt" as const),
    }));
    expect(suspectOfferText(many)).toBe(
      "The last verify found 5 files changed or truncated: f0, f1, f2 and 2 more. They are left out unless you copy them as they are.",
    );
    expect(suspectOutcome(many, true)).toBe("5 damaged files copied as they are: f0, f1, f2 and 2 more");
  });
});
