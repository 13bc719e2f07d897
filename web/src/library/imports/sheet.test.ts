import { describe, expect, it } from "vitest";
import {
  autoMap,
  buildRows,
  capacityText,
  headerUnit,
  likeExact,
  parseCapacity,
  parseMediaKind,
  recogniseColumn,
  rowsToWrite,
  toSheet,
} from "./sheet";

const ctx = { serials: ["SN-OLD"], contacts: [{ name: "Ana", company: "Acme Post" }], locations: [{ name: "Vault" }] };

describe("columns", () => {
  it("finds the header row under a title and a blank line, and maps partial names", () => {
    const sheet = toSheet([["Drive inventory 2024"], [], ["Drive Name", "Size (TB)", "S/N"], ["Alpha", "2", "X1"]]);
    expect(sheet.headers).toEqual(["Drive Name", "Size (TB)", "S/N"]);
    expect(autoMap(sheet.headers)).toEqual(["label", "capacity_gb", "manufacturer_serial"]);
    const [row] = buildRows(sheet, autoMap(sheet.headers), ctx);
    expect(row).toMatchObject({ rowIndex: 1, label: "Alpha", capacityGb: 2000, manufacturerSerial: "X1", selected: true, warnings: [] });
  });

  it.each<[string, string[], string | null]>([
    ["Notes", [], "notes"],
    ["Asset Tag #", [], "my_serial"],
    ["Shoot Day", ["Shoot day"], "custom:Shoot day"],
    ["Shoot", ["Shoot day"], "custom:Shoot day"],
    ["Form factor", [], "media_kind"],
    ["Media type 2", [], null],
    ["!!", [], null],
  ])("%j is recognised as %j", (h, custom, want) => {
    expect(recogniseColumn(h, custom)).toBe(want === null ? null : want);
  });

  it("gives a target to the first header only", () => {
    expect(autoMap(["Notes", "Comments", "Name"])).toEqual(["notes", "ignore", "label"]);
  });

  it("keeps a column named __proto__ and a custom field of that name", () => {
    const sheet = toSheet([
      ["Name", "Serial", "__proto__"],
      ["A", "S1", "odd"],
    ]);
    const [row] = buildRows(sheet, ["label", "manufacturer_serial", "custom:__proto__"], ctx);
    expect(Object.keys(row.customFields)).toEqual(["__proto__"]);
    expect(row.customFields["__proto__"]).toBe("odd");
    expect(JSON.parse(JSON.stringify(row.customFields))).toEqual(JSON.parse('{"__proto__":"odd"}'));
  });
});

describe("values", () => {
  it.each<[string, string, number | null]>([
    ["2", "gb", 2],
    ["2 TB", "gb", 2000],
    ["1,5 tb", "gb", 1500],
    ["1,000", "gb", 1],
    ["500MB", "gb", 1],
    ["-4", "gb", null],
    ["big", "gb", null],
    ["2", "tb", 2000],
    ["0.5 PB", "gb", 500000],
    ["3t", "gb", 3000],
    ["1.2.3", "gb", null],
    [".", "gb", null],
  ])("capacity %j (default %s) is %j GB", (text, unit, gb) => {
    expect(parseCapacity(text, unit)).toBe(gb);
  });

  it.each([
    ["Size (TB)", "tb"],
    ["Capacity GB", "gb"],
    ["Disksize", "gb"],
    ["cap-mb", "mb"],
    ["TBD size", "gb"],
  ])("header %j gives unit %s", (h, u) => {
    expect(headerUnit(h)).toBe(u);
  });

  it.each<[string, string | null, string | null]>([
    ["LTO-8", "lto_tape", null],
    ["Ultrium 9", "lto_tape", null],
    ["CFexpress Type A card", "camera_card", "cfexpress_a"],
    ["CFexpress", "camera_card", "cfexpress_b"],
    ["CFe-A", "camera_card", "cfexpress_a"],
    ["Red Mini-Mag", "camera_card", "red_mini_mag"],
    ["CFast 2.0", "camera_card", "cfast_2"],
    ["Codex Compact Drive", "camera_card", "codex_compact"],
    ["SDXC", "camera_card", "sd"],
    ["SSD", "drive", null],
    ["Camera media", "camera_card", null],
    ["RAID 5", "drive", null],
    ["Box", null, null],
  ])("type %j is %s / %s", (text, kind, format) => {
    const t = parseMediaKind(text);
    expect(t ? [t.mediaKind, t.cardFormat] : [null, null]).toEqual([kind, format]);
  });

  it.each([
    [999, "999 GB"],
    [1000, "1 TB"],
    [1500, "1.5 TB"],
    [18000, "18 TB"],
  ])("%d GB shows as %s", (gb, text) => {
    expect(capacityText(gb)).toBe(text);
  });

  it("escapes the pattern characters of a serial", () => {
    expect(likeExact("A_1%\\b")).toBe("A\\_1\\%\\\\b");
  });
});

describe("rows", () => {
  const sheet = toSheet([
    ["Name", "Serial", "Owner", "Location", "Type", "Size"],
    ["A", "S1", "acme post", "vault", "SSD", "2 TB"],
    ["", "", "", "", "", ""],
    ["", "s1", "Bob", "Attic", "Box", "lots"],
    ["C", "sn-old", "", "", "", ""],
  ]);
  const rows = buildRows(sheet, autoMap(sheet.headers), ctx);

  it("counts blank rows in the row numbers and warns in order", () => {
    expect(rows.map((r) => r.rowIndex)).toEqual([1, 3, 4]);
    expect(rows[0].warnings).toEqual([]);
    expect(rows[1].warnings).toEqual([
      "No label — will be named automatically",
      'Unrecognized capacity "lots" — will be left blank',
      "Same serial as row 1",
      'Owner "Bob" is not a contact yet. It will be left blank',
      'Location "Attic" doesn\'t exist yet. It will be left blank',
      'Type "Box" isn\'t a drive, camera card or tape. The type will be left as it is',
    ]);
    expect(rows[1].selected).toBe(false);
  });

  it("a serial already in the account is a skipped duplicate until switched to update", () => {
    expect(rows[2]).toMatchObject({
      isDuplicate: true,
      duplicateAction: "skip",
      selected: true,
      warnings: ["Serial number already exists in your account"],
    });
    expect(rowsToWrite(rows).map((r) => r.rowIndex)).toEqual([1]);
    expect(rowsToWrite(rows.map((r) => (r.isDuplicate ? { ...r, duplicateAction: "update" as const } : r))).map((r) => r.rowIndex)).toEqual(
      [1, 4],
    );
  });
});
