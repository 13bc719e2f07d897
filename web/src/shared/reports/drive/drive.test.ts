// Pure logic of drive reports: footage summary, custody compaction, contents, footer fitting,
// section gap, contact-sheet cells, timecodes, CSV, HTML escaping and file names.
process.env.TZ = "America/New_York";
import { describe, expect, it } from "vitest";
import {
  cameraCount,
  footageHasContent,
  footageParagraph,
  summarizeFootage,
  type CustodyEntry,
  type FootageFolder,
  type ReportRecord,
} from "./record";
import {
  chainSections,
  contentsSummary,
  coverTiles,
  custodyDetail,
  custodyHeadline,
  fitFooter,
  newReportDocument,
  pickSectionGap,
  shareText,
} from "./layout";
import {
  cellGeometry,
  clipCaption,
  contactSheetCsv,
  contactSheetHtml,
  csvValue,
  formatTimecode,
  layoutContactSheet,
  parseTimecode,
  stillTimecodes,
  type SheetClip,
  type SheetData,
} from "./sheet";
import { localReportId, reportFileNames, safeReportId } from "./names";
import { printable } from "./fonts";
import { reportDateTime, reportSize } from "./format";
import type { FileNode } from "../../verify/tree";

const folder = (metas: Record<string, unknown>[]): FootageFolder => ({ clips: metas.map((meta) => ({ meta })) });

export function baseRecord(over: Partial<ReportRecord> = {}): ReportRecord {
  return {
    reportId: "FC-DR-20260317-091502-Day_3_A001_B-cam",
    generatedBy: "jo@example.com",
    generatedAt: "2026-03-17T13:15:02Z",
    notes: null,
    issuer: "Crag Films",
    issuerLogo: null,
    custodian: null,
    ownedBy: null,
    projectName: null,
    locationName: null,
    condition: null,
    identity: {
      label: "Day 3 / A001 (B-cam)",
      driveCragId: "FC-7Q2K",
      brand: "Samsung",
      model: "T7",
      manufacturerSerial: "S123",
      firmware: null,
      capacityGb: 2000,
      volumeUuid: null,
      filesystem: "exfat",
      protocol: "USB",
      mediaKind: "drive",
      cardFormat: null,
    },
    health: null,
    snapshot: null,
    custody: [],
    backups: [],
    provenance: null,
    ...over,
  };
}

const ev = (eventType: string, createdAt: string, over: Partial<CustodyEntry> = {}): CustodyEntry => ({
  eventType,
  description: null,
  actorName: "Jo",
  createdAt,
  metadata: null,
  ...over,
});

describe("footage summary", () => {
  it("groups serials of one camera: A ×2 (1, 2), and counts 2 cameras", () => {
    const s = summarizeFootage([
      folder([...Array(12).fill({ camera: "A", cameraSerial: "1" }), ...Array(2).fill({ camera: "A", cameraSerial: "2" })]),
    ]);
    expect(s.cameras).toEqual(["A (1)", "A (2)"]);
    expect(footageParagraph(s)).toContain("A ×2 (1, 2).");
    expect(cameraCount(s)).toBe(2);
    expect(s.clipsWithMetadata).toBe(14);
  });

  it("lists 12 of 14 reels, ends with +2 more and counts 14 camera rolls", () => {
    const reels = Array.from({ length: 14 }, (_, i) => ({ reel: `R${String(i + 1).padStart(2, "0")}`, camera: "Venice" }));
    const s = summarizeFootage([folder(reels)]);
    expect(s.reels).toHaveLength(12);
    expect(s.extra.reels).toBe(2);
    expect(footageParagraph(s)).toContain("14 camera rolls: R01, R02");
    expect(footageParagraph(s)).toContain(", +2 more.");
    const tiles = coverTiles(baseRecord({ provenance: s }));
    expect(tiles[2]).toMatchObject({ icon: "lens", value: "Venice", caption: "14 camera rolls" });
  });

  it("clips without metadata give no content and the drive tile", () => {
    const s = summarizeFootage([{ clips: [{ meta: null }, { meta: {} }] }]);
    expect(footageHasContent(s)).toBe(false);
    expect(s.clipsTotal).toBe(2);
    expect(coverTiles(baseRecord({ provenance: s }))[2]).toMatchObject({ icon: "drive", value: "Samsung T7", caption: "2 TB" });
  });

  it("dates, people and the closing sentence", () => {
    const s = summarizeFootage([
      folder([
        { dateTaken: "2026-03-02T10:00:00", production: " Crag ", director: "Ana", dop: "Bo" },
        { dateTaken: "2026-03-01" },
        { dateTaken: "bad" },
      ]),
    ]);
    expect(footageParagraph(s)).toBe(
      "Crag. Ana, dir. Bo, DP. Shot 2026-03-01 to 2026-03-02. Read from 2 of 3 clips, recorded by the camera, not entered by hand.",
    );
  });
});

describe("chain of custody", () => {
  it("five details_edited by one person on one day and a restore", () => {
    const events = [
      ...Array.from({ length: 5 }, (_, i) => ev("details_edited", `2026-03-02T1${i}:00:00Z`)),
      ev("file_restored", "2026-03-05T10:00:00Z", { description: "Restored a file" }),
    ];
    const c = chainSections(events);
    expect(c.listed.map((e) => e.text)).toEqual(["Restored a file"]);
    expect(c.alsoRecorded.map((e) => e.text)).toEqual(["Details edited 5 times"]);
    expect(c.appendix).toBe(true);
  });

  it.each([
    [
      "two of a kind stay two rows, no appendix",
      [ev("drive_moved", "2026-03-02T10:00:00Z"), ev("drive_moved", "2026-03-02T11:00:00Z")],
      2,
      false,
    ],
    [
      "MHL imports are never merged",
      Array.from({ length: 4 }, (_, i) => ev("scan_verified", `2026-03-02T1${i}:00:00Z`, { metadata: { source: "mhl_import" } })),
      4,
      false,
    ],
    [
      "other actors break a run",
      [
        ev("drive_moved", "2026-03-02T10:00:00Z"),
        ev("drive_moved", "2026-03-02T11:00:00Z", { actorName: "Al" }),
        ev("drive_moved", "2026-03-02T12:00:00Z"),
      ],
      3,
      false,
    ],
    [
      "offload dates set the day",
      [0, 1, 2].map((i) => ev("drive_moved", `2026-03-0${i + 2}T10:00:00Z`, { metadata: { offload_date: "2026-01-01T09:00:00Z" } })),
      1,
      true,
    ],
  ])("%s", (_name, events, rows, appendix) => {
    const c = chainSections(events as CustodyEntry[]);
    expect(c.listed.length + c.alsoRecorded.length).toBe(rows);
    expect(c.appendix).toBe(appendix);
  });

  it("only routine events are listed in the chain itself, newest first", () => {
    const c = chainSections([ev("cataloged", "2026-03-01T10:00:00Z"), ev("details_edited", "2026-03-03T10:00:00Z")]);
    expect(c.listed.map((e) => e.eventType)).toEqual(["details_edited", "cataloged"]);
    expect(c.alsoRecorded).toEqual([]);
  });

  it.each([
    [
      { name: "Ana Ruiz", since: "2026-03-01T15:00:00Z", kind: "contact_loan" },
      "Owner Co",
      "Ana Ruiz holds this drive.",
      "Since Mar 1, 2026. Owned by Owner Co.",
    ],
    [{ name: null, since: "2026-03-01T15:00:00Z", kind: "owner_checkout" }, "Owner Co", "Checked out by the owner.", "Since Mar 1, 2026."],
    [{ name: null, since: null, kind: "owner" }, "Owner Co", "At rest with the account holder, on behalf of Owner Co.", ""],
    [{ name: null, since: null, kind: "owner" }, null, "At rest with the owner.", ""],
    [null, null, "Custody is not recorded for this drive.", ""],
  ])("headline %#", (custodian, ownedBy, headline, detail) => {
    const r = baseRecord({ custodian, ownedBy });
    expect(custodyHeadline(r)).toBe(headline);
    expect(custodyDetail(r)).toBe(detail);
  });
});

describe("contents", () => {
  const dir = (name: string, size: number, kids = 1): FileNode => ({
    name,
    kind: "directory",
    children: Array.from({ length: kids }, (_, i) => ({ name: `f${i}`, kind: "file", size: size / kids })),
  });

  it("45 top-level folders give 40 rows and 5 more", () => {
    const s = contentsSummary({ name: "V", kind: "directory", children: Array.from({ length: 45 }, (_, i) => dir(`F${i}`, 1000 + i)) });
    expect(s.rows).toHaveLength(40);
    expect(s.moreTop).toBe(5);
    expect(s.rows[0].name).toBe("F44");
  });

  it("hidden system items are counted, not listed, and fill the bar's total; small rows share Other", () => {
    const s = contentsSummary({
      name: "V",
      kind: "directory",
      children: [
        dir(".Spotlight-V100", 30),
        dir(".fseventsd", 20),
        { name: ".DS_Store", kind: "file", size: 10 },
        dir("A001", 9000),
        dir("tiny", 27),
        { name: "readme.txt", kind: "file", size: 913 },
      ],
    });
    expect(s.rows.map((r) => r.name)).toEqual(["A001", "(files at root)", "tiny"]);
    expect(s.hidden).toEqual({ items: 3, files: 3, bytes: 60 });
    expect(s.total).toBe(10000);
    expect(s.segments.map((g) => g.name)).toEqual(["A001", "(files at root)", "Other"]);
    expect(shareText(s.rows[2].bytes / s.total)).toBe("<1%");
  });

  it.each([
    [0.003, "<1%"],
    [0, "0%"],
    [0.005, "1%"],
    [0.256, "26%"],
  ])("share %s → %s", (share, text) => expect(shareText(share)).toBe(text));

  it("expands folders with fewest sub-folders first while rows are free", () => {
    const wide: FileNode = { name: "W", kind: "directory", children: Array.from({ length: 80 }, (_, i) => dir(`w${i}`, 1)) };
    const narrow: FileNode = { name: "N", kind: "directory", children: [dir("n1", 5), dir("n2", 9)] };
    const s = contentsSummary({ name: "V", kind: "directory", children: [wide, narrow] });
    expect(s.rows.map((r) => r.name)).toEqual(["W", "N", "n2", "n1"]);
    expect(s.unexpanded).toBe(1);
  });
});

describe("pages", () => {
  it("a long footer shrinks to 4.6 pt and then loses its middle", () => {
    const doc = newReportDocument();
    const long = "FC-DR-20260317-091502-" + "x".repeat(400) + "-END";
    const f = fitFooter(doc, long, 166);
    expect(f.size).toBe(4.6);
    expect(f.text).toContain("…");
    expect(f.text.startsWith("FC-DR-2026")).toBe(true);
    expect(f.text.endsWith("-END")).toBe(true);
    doc.setFontSize(4.6);
    expect(doc.getTextWidth(f.text)).toBeLessThanOrEqual(166);
    expect(fitFooter(doc, "short", 166)).toEqual({ text: "short", size: 6 });
  });

  it("301 custody events take the 16.7 mm gap", () => {
    const custody = Array.from({ length: 301 }, (_, i) => ev("drive_moved", new Date(Date.UTC(2026, 0, 1) + i * 86400000).toISOString()));
    expect(pickSectionGap(baseRecord({ custody }))).toBe(16.7);
  });

  it("a short report keeps the largest gap", () => {
    expect(pickSectionGap(baseRecord())).toBe(16.7);
  });

  it.each([
    ["Mar 17, 2026, 09:15 AM", "2026-03-17T13:15:00Z"],
    ["—", "not a date"],
  ])("date and time %s", (text, iso) => expect(reportDateTime(iso)).toBe(text));

  it.each([
    [null, "—"],
    [0, "0 B"],
    [1.5e9, "1.5 GB"],
    [2e12, "2 TB"],
    [999, "999 B"],
    [1.04e15 * 1000, "1040 PB"],
  ])("size %s → %s", (b, t) => expect(reportSize(b)).toBe(t));

  it("characters outside the font subsets print as ?", () => {
    expect(printable("Café — “ok” … 日本 🎬 œ")).toBe("Café — “ok” … ?? ? œ");
  });

  it.each([
    ["BK8 \u202egpj.exe\u202c", "BK8 <U+202E>gpj.exe<U+202C>"],
    ["\u2067A\u2069 \u200fB\u200e \u061c", "<U+2067>A<U+2069> <U+200F>B<U+200E> <U+061C>"],
  ])("bidirectional controls in %j print visibly", (text, shown) => {
    expect(printable(text)).toBe(shown);
  });
});

const jpeg =
  "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=";

const sheetClip = (over: Partial<SheetClip> = {}): SheetClip => ({
  name: "A001C003.mov",
  ext: "mov",
  frames: [jpeg, jpeg, jpeg],
  sizeBytes: 1_234_567_890,
  modifiedMs: Date.UTC(2026, 2, 17, 13, 15),
  meta: null,
  posterFraction: null,
  slate: null,
  ...over,
});

const sheetOf = (clips: SheetClip[]): SheetData => ({
  title: "Day 3",
  driveCragId: "FC-7Q2K",
  capturedAt: "2026-03-17T13:15:00Z",
  generatedAt: "2026-03-17T13:15:00Z",
  reportId: "FC-DR-1-CS",
  generatedBy: null,
  folders: [{ path: "A001", clips }],
  clipCount: clips.length,
  decodedCount: clips.length,
  truncated: 0,
  luts: [],
  renders: [],
});

describe("contact sheet", () => {
  it("three stills and a slate make 4 cells of 25.25 mm; one cell never exceeds the three-cell width", () => {
    const g = cellGeometry([{ path: "", clips: [sheetClip({ slate: jpeg }), sheetClip({ frames: [jpeg] })] }]);
    expect(g.cols).toBe(4);
    expect(g.w).toBeCloseTo(25.25, 5);
    expect(g.h).toBeCloseTo((25.25 * 9) / 16, 5);
    expect(cellGeometry([{ path: "", clips: [sheetClip({ frames: [jpeg] })] }]).w).toBeCloseTo(103 / 3, 5);
    expect(cellGeometry([{ path: "", clips: [sheetClip({ frames: Array(8).fill(jpeg) })] }]).cols).toBe(5);
  });

  it("appended pages continue the report's numbers and report progress per clip", async () => {
    const doc = newReportDocument();
    doc.addPage();
    const seen: [number, number][] = [];
    const last = await layoutContactSheet(
      doc,
      sheetOf(Array.from({ length: 14 }, (_, i) => sheetClip({ name: `C${i}.mov`, frames: i === 3 ? [] : [jpeg, `not base64!`] }))),
      3,
      (d, t) => seen.push([d, t]),
    );
    expect(seen).toEqual(Array.from({ length: 14 }, (_, i) => [i + 1, 14]));
    expect(last).toBe(doc.getNumberOfPages());
    expect(last).toBeGreaterThanOrEqual(4);
  });

  it.each([
    ["01:00:00;00", 29.97, 10, "01:00:10;00"],
    ["00:00:59;29", 29.97, 1 / 29.97, "00:01:00;02"],
    ["00:09:59;29", 29.97, 1 / 29.97, "00:10:00;00"],
    ["23:59:59:24", 25, 0.04, "00:00:00:00"],
    ["10:00:00:00", 24, 1.5, "10:00:01:12"],
    ["01:00:00;00", 59.94, 3596 / 59.94, "01:00:59;56"],
    ["01:00:00;00", 59.94, 3600 / 59.94, "01:01:00;04"],
  ])("%s at %s fps + %s s → %s", (tc, fps, offset, out) => {
    const rate = Math.round(fps);
    const start = parseTimecode(tc, rate)!;
    expect(formatTimecode(start.frames + Math.round(offset * fps), rate, start.dropFrame)).toBe(out);
  });

  it("still labels sit at fractions of the duration, the poster replacing the first", () => {
    const meta = { timecode: "01:00:00;00", fps: 29.97, durationS: 100 };
    expect(stillTimecodes(meta, 1, null)).toEqual(["01:00:49;29"]);
    expect(stillTimecodes(meta, 3, 0.1)[0]).toBe("01:00:10;00");
    expect(stillTimecodes(meta, 2, null, false)).toEqual([null, null]);
    expect(stillTimecodes({ timecode: "01:00:00:00", fps: 25 }, 2, null)).toEqual([null, null]);
  });

  it("caption lines", () => {
    const lines = clipCaption(
      sheetClip({
        meta: {
          frameCount: 1234,
          durationS: 123.4,
          width: 3840,
          height: 2160,
          codec: "hevc",
          bitrate: 80_000_000,
          fps: 23.976,
          colorSpace: "bt709",
          timecode: "01:00:00:00",
          timecodeJumps: 2,
          audioChannels: 4,
          scene: "12",
          take: "3",
          goodTake: true,
          camera: "FX6",
          lens: "24mm",
          iso: 800,
        },
      }),
    );
    expect(lines).toEqual([
      "Mar 17, 2026, 09:15 AM",
      "QuickTime movie  •  1,234 frames (2m 03.4s)  •  1.23 GB",
      "3840x2160 (1.78:1)  •  H.265 (10.00 MB/s)  •  23.98 FPS  •  Rec.709",
      "TC 01:00:00:00 (2 jumps)  •  4 audio channels",
      "Sc 12  •  Tk 3  •  circled",
      "FX6",
      "24mm  •  ISO 800",
    ]);
  });

  it.each([
    ["=SUM(A1)", "'=SUM(A1)"],
    ["+1", "'+1"],
    ["-2", "'-2"],
    ["@x", "'@x"],
    ["\tx", "'\tx"],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["a\nb", '"a\nb"'],
    ["\rx", '"\'\rx"'],
    ["plain", "plain"],
  ])("CSV value %j → %j", (v, out) => expect(csvValue(v)).toBe(out));

  it("CSV has 48 columns, CR LF line ends and the guarded values", () => {
    const csv = contactSheetCsv(
      sheetOf([sheetClip({ name: "a,b.mov", meta: { camera: "=SUM(A1)", fps: 25, durationS: 2, width: 1920, height: 1080 } })]),
    );
    expect(csv.endsWith("\r\n")).toBe(true);
    const [head, row, rest] = csv.split("\r\n");
    expect(head.split(",")).toHaveLength(48);
    expect(rest).toBe("");
    expect(row.startsWith('A001,"a,b.mov",MOV,1234567890,1920,1080,1.78:1,2.000,25.000,')).toBe(true);
    expect(row).toContain(",'=SUM(A1),");
    expect(row.endsWith(",3")).toBe(true);
  });

  it("HTML escapes names into text and data-* attributes and drops stills that are not base64", () => {
    const evil = `x'"<img src=x onerror=alert(1)>&.mov`;
    const html = contactSheetHtml(sheetOf([sheetClip({ name: evil, frames: [jpeg, `AAAA" onerror="alert(2)`] })]));
    expect(html).not.toContain("<img src=x");
    expect(html).not.toContain('onerror="alert(2)');
    expect(html).toContain(`data-name="x&#39;&quot;&lt;img src=x onerror=alert(1)&gt;&amp;.mov"`);
    expect(html.match(/data:image\/jpeg;base64,/g)).toHaveLength(1);
    expect(html).toContain("<title>Day 3 — Contact Sheet</title>");
    expect(html).toContain('placeholder="Filter clips…"');
  });

  it("HTML shows bidirectional controls in names and titles as their code points", () => {
    const html = contactSheetHtml({ ...sheetOf([sheetClip({ name: "clip \u202evom.exe\u202c" })]), title: "BK8 \u202egpj.exe\u202c" });
    expect(html).not.toMatch(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/);
    expect(html).toContain("<b>clip &lt;U+202E&gt;vom.exe&lt;U+202C&gt;</b>");
    expect(html).toContain("<title>BK8 &lt;U+202E&gt;gpj.exe&lt;U+202C&gt; — Contact Sheet</title>");
  });
});

describe("file names", () => {
  it("local report id from the run's local time and the label", () => {
    expect(localReportId(new Date(2026, 2, 17, 9, 15, 2), "Day 3 / A001 (B-cam)")).toBe("FC-DR-20260317-091502-Day_3_A001_B-cam");
    expect(localReportId(new Date(2026, 0, 5, 23, 0, 0), " /// ")).toBe("FC-DR-20260105-230000-drive");
    expect(localReportId(new Date(2026, 0, 5), "x".repeat(40)).endsWith("-" + "x".repeat(32))).toBe(true);
  });

  it.each([
    ["FC-DR-2026-0001", "FC-DR-2026-0001"],
    ["../../etc/passwd", "______etc_passwd"],
    ["a/b", "a_b"],
    ["..", "__"],
    ["", "report"],
  ])("hosted id %j stays in its folder as %j", (id, safe) => {
    expect(safeReportId(id)).toBe(safe);
    const n = reportFileNames(id);
    expect(n).toEqual({ pdf: `${safe}.pdf`, contactSheetPdf: `${safe} Contact Sheet.pdf`, html: `${safe}.html`, csv: `${safe}.csv` });
    for (const f of Object.values(n)) expect(f).not.toContain("/");
  });
});
