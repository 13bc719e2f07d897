import { describe, expect, it } from "vitest";
import {
  type DetectedDrive,
  type DriveRecordLike,
  cardFormatName,
  otherCapacityText,
  guessCapacity,
  guessMediaKind,
  identityBackfillPatch,
  matchDrive,
  mountForRecord,
  operationalStatusFromSmart,
  parseCapacity,
  rescanDelayMs,
} from "./match";
import { changedMounts, NewestWins, newlyConnected, volumeKey } from "./connect";

const vol = (v: Partial<DetectedDrive>): DetectedDrive => ({
  name: "X",
  mount_point: "/v/X",
  volume_uuid: null,
  serial: null,
  vendor: null,
  model: null,
  media_name: null,
  total_bytes: 0,
  free_bytes: 0,
  smart_status: null,
  protocol: null,
  ...v,
});
const A: DriveRecordLike = { id: "A", volume_uuid: "AAAA-1111", manufacturer_serial: "S-A" };
const B: DriveRecordLike = { id: "B", volume_uuid: null, manufacturer_serial: "s-b" };
const records = [A, B];

describe("matchDrive", () => {
  it.each([
    ["UUID before serial", vol({ volume_uuid: "aaaa-1111", serial: "S-B" }), "A"],
    ["serial when no record has the UUID", vol({ volume_uuid: "FFFF", serial: "S-B" }), "B"],
    ["serial in any case without a UUID", vol({ serial: "S-b" }), "B"],
    ["nothing matches", vol({ volume_uuid: "FFFF", serial: "zzz" }), null],
    ["no identity at all", vol({}), null],
  ])("%s", (_n, drive, want) => {
    expect(matchDrive(drive, records)?.id ?? null).toBe(want);
  });

  it("two cards of one serial both match, but neither is the record's one volume", () => {
    const cards = [vol({ mount_point: "/v/1", serial: "S-B" }), vol({ mount_point: "/v/2", serial: "s-B" })];
    expect(cards.map((c) => matchDrive(c, records)?.id)).toEqual(["B", "B"]);
    expect(mountForRecord("B", cards, records)).toBeNull();
    expect(mountForRecord("B", cards.slice(0, 1), records)?.mount_point).toBe("/v/1");
    expect(mountForRecord("nope", cards, records)).toBeNull();
  });
});

describe("identity back-fill", () => {
  it.each([
    ["fills only the blank model", { brand: "Samsung", model: "" }, { vendor: "Samsung", model: " T7 " }, { model: "T7" }],
    [
      "capacity 0 is filled",
      { brand: "x", model: "y", capacity_gb: 0 },
      { vendor: "a", model: "b", total_bytes: 1_980_400_000_000 },
      { capacity_gb: 1980 },
    ],
    ["capacity 2000 is kept", { brand: "x", model: "y", capacity_gb: 2000 }, { total_bytes: 1_000_000_000_000 }, {}],
    [
      "SMART and UUID",
      { brand: "x", model: "y", capacity_gb: 1 },
      { smart_status: "Verified", volume_uuid: "U-1" },
      { operational_status: "Working", volume_uuid: "U-1" },
    ],
    ["blank volume values fill nothing", {}, { vendor: "  ", smart_status: "About to fail", total_bytes: 0 }, {}],
    ["kept serial", { manufacturer_serial: "K", brand: "b", model: "m" }, { serial: "NEW" }, {}],
  ])("%s", (_n, record, drive, want) => {
    expect(identityBackfillPatch(record, drive as Partial<DetectedDrive>)).toEqual(want);
  });

  it.each([
    ["Verified", "Working"],
    [" verified ", "Working"],
    ["Failing", "Failed"],
    ["FAILING – replace soon", "Failed"],
    ["About to fail", null],
    [null, null],
    ["", null],
  ])("SMART %j → %j", (text, want) => {
    expect(operationalStatusFromSmart(text)).toBe(want);
  });
});

describe("set-up guesses", () => {
  it.each([
    [{ model: "ProGrade CFexpress Type A" }, "camera_card", "cfexpress_a"],
    [{ model: "CFexpress" }, "camera_card", "cfexpress_b"],
    [{ media_name: "CFE-A reader" }, "camera_card", "cfexpress_a"],
    [{ model: "SDXC Card" }, "camera_card", "sd"],
    [{ vendor: "Sony", model: "SxS" }, "drive", null],
    [{ model: "Cfast 2.0" }, "camera_card", "cfast_2"],
    [{ model: "Codex Compact Drive" }, "camera_card", "codex_compact"],
    [{ model: "RED MINI-MAG" }, "camera_card", "red_mini_mag"],
    [{ model: "HP Ultrium 8" }, "lto_tape", null],
    [{ model: "Reader", protocol: "Secure Digital" }, "camera_card", "sd"],
    [{ vendor: "Samsung", model: "T7" }, "drive", null],
  ])("%j", (drive, kind, format) => {
    expect(guessMediaKind(drive)).toEqual({ kind, cardFormat: format });
  });

  it.each([
    [1_980_000_000_000, { preset: 2000 }],
    [3_000_000_000_000, { other: 3000 }],
    [500_107_862_016, { preset: 500 }],
    [4_400_000_000_000, { preset: 4000 }],
  ])("capacity of %d bytes", (bytes, want) => {
    expect(guessCapacity(bytes)).toEqual(want);
  });

  it.each([
    ["4 TB", 4000],
    ["500", 500],
    ["1,5t", 1500],
    ["2.5 gb", 3],
    ["1 PB", 1_000_000],
    ["750m", 1],
    ["four", null],
    ["4 XB", null],
    ["", null],
  ])("typed capacity %j", (text, want) => {
    expect(parseCapacity(text)).toBe(want);
  });
});

describe("rescanDelayMs", () => {
  it.each([
    [500, 1000, 2000],
    [2000, 1000, 5000],
    [0, 10000, 0],
    [-50, -10, 3000],
    [1000, 0, 3000],
  ])("read %d ms, %d ms since → %d", (read, since, want) => {
    expect(rescanDelayMs(read, since)).toBe(want);
  });
});

describe("newly connected volume", () => {
  const drives = [
    vol({ mount_point: "/v/old", serial: "S-A", volume_uuid: "AAAA-1111" }),
    vol({ mount_point: "/v/n1", serial: "S-B" }),
    vol({ mount_point: "/v/n2", volume_uuid: "aaaa-1111" }),
  ];
  it.each([
    ["no earlier refresh", null, new Set<string>(), null],
    ["the first new volume by detection order", new Set([volumeKey(drives[0])]), new Set<string>(), "B"],
    ["a record carded before gets no second card", new Set([volumeKey(drives[0])]), new Set(["B"]), null],
    ["nothing new", new Set(drives.map(volumeKey)), new Set<string>(), null],
    ["another volume at a mount point seen before", new Set(["/v/old", "/v/n1", "/v/n2"]), new Set<string>(), "A"],
  ])("%s", (_n, prev, carded, want) => {
    expect(newlyConnected(prev, drives, records, carded)?.record.id ?? null).toBe(want);
  });

  it("a mount point whose volume went or was swapped for another has changed", () => {
    const a = vol({ mount_point: "/v/BACKUP", volume_uuid: "AAAA-1111", total_bytes: 1000 });
    const b = vol({ mount_point: "/v/BACKUP", volume_uuid: "BBBB-2222", total_bytes: 1000 });
    const card = vol({ mount_point: "/v/CARD", serial: "S-B", total_bytes: 64 });
    expect(changedMounts([a, card], [a, card])).toEqual([]);
    expect(changedMounts([a, card], [b, card])).toEqual(["/v/BACKUP"]);
    expect(changedMounts([a, card], [a])).toEqual(["/v/CARD"]);
    expect(changedMounts([a], [a, card])).toEqual([]);
  });

  it("only the newest-started refresh is applied", () => {
    const order = new NewestWins();
    const older = order.begin();
    const newer = order.begin();
    expect([order.isNewest(older), order.isNewest(newer)]).toEqual([false, true]);
  });
});

describe("the set-up sheet's card formats and capacity", () => {
  it.each([
    ["cfexpress_a", "CFexpress Type A"],
    ["cfexpress_b", "CFexpress Type B"],
    ["cfast_2", "CFast 2.0"],
    ["codex_compact", "Codex Compact Drive"],
    ["red_mini_mag", "RED Mini-Mag"],
    ["sd", "SD"],
    ["other", "Other"],
    ["xqd", "xqd"],
  ])("%s shows as %s", (id, name) => {
    expect(cardFormatName(id)).toBe(name);
  });
  it.each([
    [284_000_000, "284 MB"],
    [400_000, "1 MB"],
    [64_000_000_000, "64 GB"],
    [1_200_000_000, "1 GB"],
    [3_000_000_000_000, "3 TB"],
    [0, ""],
  ])("%d bytes prefill Other with %s", (bytes, text) => {
    expect(otherCapacityText(bytes)).toBe(text);
  });
});
