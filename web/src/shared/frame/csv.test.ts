import { describe, expect, it } from "vitest";
import { missingCsv } from "../backupcompare/status";
import { setCsv } from "../copying/report";
import { contactSheetCsv } from "../reports/drive/sheet";
import { csvField, csvRow } from "./csv";

describe("the CSV writer of every export", () => {
  it.each([
    ['=HYPERLINK("http://x")', '"\'=HYPERLINK(""http://x"")"'],
    ["+1+1", "'+1+1"],
    ["-2+3", "'-2+3"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\tx", "'\tx"],
    ["\r=1", '"\'\r=1"'],
    ["a=b", "a=b"],
    ["a,b", '"a,b"'],
    ['q"', '"q"""'],
    ["l\nf", '"l\nf"'],
    ["", ""],
    [null, ""],
    [undefined, ""],
    [42, "42"],
  ])("field %j → %j", (v, out) => expect(csvField(v)).toBe(out));

  it("joins a row", () => expect(csvRow(["a", "=b", 3, null])).toBe("a,'=b,3,"));

  const evil = "=cmd|' /C calc'!A0";
  const guarded = "'=cmd|' /C calc'!A0";
  it("guards the missing-files list", () => {
    expect(missingCsv([`${evil}.mov`, "@x"], "+CARD", "-BK")).toBe(`path,source,backup\n${guarded}.mov,'+CARD,'-BK\n'@x,'+CARD,'-BK\n`);
  });
  it("guards a backup set's file list", () => {
    const text = setCsv({
      setName: "@set",
      source: "C",
      drives: ["=D"],
      thisDrive: "=D",
      files: [{ path: evil, size: 1, drives: ["=D"] }],
      sizeText: (b) => `${b} B`,
      date: new Date(2026, 0, 5),
    });
    expect(text.split("\n")).toEqual([
      "'@set",
      '"A backup of C, split across 1 drive."',
      "",
      "This drive (=D),1 file",
      "",
      "Fennel Crag · Jan 5, 2026",
      "",
      "Path,Size,Drive",
      `${guarded},1 B,'=D`,
      "",
    ]);
  });
  it("guards the contact sheet's clip list", () => {
    const csv = contactSheetCsv({
      folders: [{ path: "+A", clips: [{ name: evil, ext: "mov", frames: [], meta: { notes: "-note" } }] }],
    } as never);
    const row = csv.split("\r\n")[1];
    expect(row.startsWith(`'+A,${guarded},MOV,`)).toBe(true);
    expect(row).toContain(",'-note,");
  });
});
