import { describe, expect, it } from "vitest";
import type { DriveRecord } from "../../shared/drives/records";
import { matchRecords, recordText } from "./corpus";
import { artShape } from "./DriveArt";

const record = (over: Partial<DriveRecord>): DriveRecord => ({
  id: "d1",
  drive_crag_id: "FC-1",
  label: "Card A",
  manufacturer_serial: null,
  volume_uuid: null,
  capacity_gb: 2000,
  brand: "Sandisk",
  model: "Extreme",
  team_id: null,
  customer_id: "u1",
  status: "in_use",
  location_id: null,
  project_id: null,
  owner_contact_id: "c1",
  my_serial: null,
  notes: null,
  custom_fields: { shelf: "B4" },
  snapshot_cadence: null,
  last_snapshot_check_at: null,
  media_kind: "drive",
  card_format: null,
  art_kind: null,
  ...over,
});
const names = {
  locations: new Map<string, string>(),
  projects: new Map<string, string>(),
  custody: new Map([["d1", ["Casey Keeper"]]]),
  contacts: new Map([["c1", ["Olive Owner", "Owl Films", "olive@owl.example"]]]),
  owners: new Map([["u1", ["Una Customer", "una@crag.example"]]]),
};

describe("drive record search text", () => {
  const hits = [{ record: record({}), text: recordText(record({}), names) }];
  it.each([
    ["una customer", 1],
    ["una@crag.example", 1],
    ["olive@owl.example", 1],
    ["owl films", 1],
    ["casey", 1],
    ["2 tb", 1],
    ["in use", 1],
    ["b4 sandisk", 1],
    ["una nobody", 0],
  ])("%s matches %i record(s)", (q, n) => {
    expect(matchRecords(hits, q)).toHaveLength(n);
  });
  it("a record without an owning customer takes no one's name", () => {
    expect(recordText(record({ customer_id: null }), names)).not.toContain("una");
  });
});

describe("drive art", () => {
  it.each([
    [null, "drive"],
    ["drive", "drive"],
    ["camera_card", "card"],
    ["lto_tape", "tape"],
    ["ssd", "ssd"],
    ["portable_ssd", "ssd"],
    ["something", "drive"],
  ] as const)("%s is drawn as %s", (kind, shape) => {
    expect(artShape(kind)).toBe(shape);
  });
});
