import { describe, expect, it } from "vitest";
import { dropTarget, groupTitle, kindText, stateText, type RowBox } from "./queueView";

describe("queue rows", () => {
  const ch = { owner: "d1", kind: "deep" };
  it.each([
    [{ driveId: "d1", kind: "deep", when: "overnight" }, "Deep Verify", "Running"],
    [{ driveId: "d1", kind: "snapshot", when: "now", thumbnails: { enabled: true } }, "Snapshot + stills", "Waiting to start"],
    [{ driveId: "d2", kind: "mhl", when: "overnight" }, "Verify manifests", "Waiting for idle"],
    [{ driveId: "d3", kind: "report", when: "now" }, "Drive report", "Waiting for drive"],
    [{ driveId: "d2", kind: "snapshot" }, "Snapshot", "Waiting for idle"],
  ] as const)("%j", (item, kind, state) => {
    expect(kindText(item)).toBe(kind);
    expect(stateText(item, ch, new Set(["d1", "d2"]))).toBe(state);
  });
  it.each([
    [["now", "overnight"], "Queued"],
    [["now"], "Up next"],
    [["overnight"], "Tonight"],
    [[], null],
  ] as const)("title %j", (whens, t) => expect(groupTitle(whens.map((when) => ({ when })))).toBe(t));
});

describe("dropping a dragged row", () => {
  // Up next: a (0-20), b (20-40); Tonight: c (60-80), d (80-100), e (100-120).
  const rows: RowBox[] = [
    { id: "a", group: "now", top: 0, bottom: 20 },
    { id: "b", group: "now", top: 20, bottom: 40 },
    { id: "c", group: "overnight", top: 60, bottom: 80 },
    { id: "d", group: "overnight", top: 80, bottom: 100 },
    { id: "e", group: "overnight", top: 100, bottom: 120 },
  ];
  it.each([
    ["e", 65, { before: "c" }],
    ["c", 95, { before: "e" }],
    ["c", 115, { before: null }],
    ["a", 35, { before: null }],
    ["a", 70, null],
    ["d", 10, null],
    ["x", 10, null],
  ] as const)("%s at %d", (id, y, want) => expect(dropTarget(rows, id, y)).toEqual(want));
});
