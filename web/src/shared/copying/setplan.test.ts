import { describe, expect, it } from "vitest";
import type { SourceIndex } from "../backupcompare/checks";
import type { BackupLink } from "../backupcompare/status";
import { canTakeFiles, defaultSetOrder, heldBytes, pieceItems, setPieceLine, spanRequest, spanScope, type SetDest } from "./setplan";
import { cancelledReport } from "./report";

const link = (id: string, o: Partial<BackupLink> = {}): BackupLink =>
  ({ id, status: "active", other_drive_id: `d-${id}`, other_drive_label: id.toUpperCase(), direction: "backed_up_by", ...o }) as BackupLink;

// Four files; a holds Day1/A/x.mov, b holds nothing; Day1/A/y.mov also lies on b (an older version).
const src: SourceIndex = {
  paths: ["Day1/A/x.mov", "Day1/A/y.mov", "Day2/z.mov", "Day2/cloud.mov"],
  sizes: [10, 20, 30, 40],
  checksums: [undefined, "aa", undefined, undefined],
  dataless: [false, false, false, true],
  masks: Uint32Array.from([1, 0, 0, 0]),
  folders: [],
};
const bits = new Map([
  ["a", 1],
  ["b", 2],
]);

describe("set copy planning", () => {
  it("only active, mounted, own, non-tape links take files", () => {
    const mounts = new Map([
      ["d-a", "/m/A"],
      ["d-t", "/m/T"],
      ["d-s", "/m/S"],
      ["d-p", "/m/P"],
    ]);
    expect(
      [
        link("a"),
        link("t", { other_media_kind: "lto_tape" }),
        link("s", { other_account_name: "Jo" }),
        link("p", { status: "pending" }),
        link("u"),
      ]
        .filter((l) => canTakeFiles(l, mounts))
        .map((l) => l.id),
    ).toEqual(["a"]);
  });

  it("orders by bytes held, largest first, ties by position", () => {
    const held = heldBytes(src, bits, ["b", "a"]);
    expect([...held]).toEqual([
      ["b", 0],
      ["a", 10],
    ]);
    expect(
      defaultSetOrder(
        ["b", "a", "c"],
        new Map([
          ["b", 5],
          ["a", 10],
          ["c", 5],
        ]),
      ),
    ).toEqual(["a", "b", "c"]);
  });

  it.each([
    [null, ""],
    ["CARD", ""],
    ["CARD/Day1/", "Day1"],
    ["Day1/A", "Day1/A"],
  ])("source scope %s reads %s for the planner", (scope, want) => expect(spanScope(scope, "CARD")).toBe(want));

  it("asks for what the set lacks, pins files lying on a drive, and homes folders on the first holder", () => {
    const dests: SetDest[] = [
      { link: link("a", { source_path: "CARD/Day1" }), mount: "/m/A" },
      { link: link("b"), mount: "/m/B", lying: new Map([["Day1/A/y.mov", true]]) },
    ];
    const req = spanRequest(src, 3, bits, dests, "CARD");
    expect(req.items).toEqual([
      { rel: "Day1/A/y.mov", size: 20, pin: 1, replaceable: true },
      { rel: "Day2/z.mov", size: 30 },
    ]);
    expect(req.at).toEqual([1, 2]);
    expect(req.homes).toEqual({ "Day1/A": 0 });
    expect(req.dests).toEqual([
      { piece_id: "a", dest_root: "/m/A", scope: "Day1" },
      { piece_id: "b", dest_root: "/m/B", scope: "" },
    ]);

    const items = pieceItems({ req, assign: [0, 1], d: 0, src, dest: dests[0], sourceMount: "/m/CARD" });
    expect(items).toEqual([{ rel: "A/y.mov", source: "/m/CARD/Day1/A/y.mov", dest: "/m/A/A/y.mov", size: 20, checksum: "aa" }]);
    expect(pieceItems({ req, assign: [0, 1], d: 1, src, dest: dests[1], sourceMount: "/m/CARD" }).map((i) => i.dest)).toEqual([
      "/m/B/Day2/z.mov",
    ]);
  });

  it("writes one line per drive with what else happened there", () => {
    const r = {
      ...cancelledReport(),
      cancelled: false,
      copied: [{ rel: "a", dest: "/m/a", size: 1, checksum: "x" }],
      replaced: [{ rel: "a", dest: "/m/a", size: 1, superseded_to: "/m/s" }],
      skipped: [
        { rel: "b", reason: "there" },
        { rel: "c", reason: "cloud" },
      ],
      skipped_placeholders: 1,
      unverified: [
        { rel: "d", reason: "x" },
        { rel: "e", reason: "y" },
      ],
    };
    expect(setPieceLine("S1", r)).toBe(
      "S1 · 1 file · 1 replaced, kept in .fennelcrag-superseded · 1 skipped · 1 cloud placeholder not copied · 2 kept as .unverified",
    );
    expect(setPieceLine("S2", { ...cancelledReport(), cancelled: false })).toBe("S2 · 0 files");
  });
});
