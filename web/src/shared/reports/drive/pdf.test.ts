// A sample drive report with its contact sheet appended, written to a file and read back with
// poppler-utils (pdfinfo, pdffonts, pdftotext, pdftoppm) and qpdf.
process.env.TZ = "America/New_York";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { renderContactSheetPdf, type SheetClip, type SheetData } from "./sheet";
import { renderDriveReportPdf } from "./layout";
import { localReportId } from "./names";
import type { CustodyEntry, ReportRecord } from "./record";

const TOOLS = ["qpdf", "pdfinfo", "pdffonts", "pdftotext", "pdftoppm", "pdfimages", "convert"];
const missing = TOOLS.filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0);
if (missing.length) console.warn(`PDF checks skipped: ${missing.join(", ")} not installed (scripts/deps/reports.apt)`);

const MM = 72 / 25.4;
let dir = "";
let reportPath = "";
let sheetPath = "";

function still(): string {
  const p = join(dir, "still.jpg");
  execFileSync("convert", ["-size", "512x288", "gradient:navy-orange", "-quality", "80", p]);
  return readFileSync(p).toString("base64");
}

function sampleRecord(id: string): ReportRecord {
  const custody: CustodyEntry[] = [
    ...Array.from({ length: 5 }, (_, i) => ({
      eventType: "details_edited",
      description: "Edited the drive's details",
      actorName: "Jo Park",
      createdAt: `2026-03-02T1${i}:00:00Z`,
      metadata: null,
    })),
    {
      eventType: "file_restored",
      description: "Restored A001C003.mov",
      actorName: "Jo Park",
      createdAt: "2026-03-05T15:00:00Z",
      metadata: null,
    },
  ];
  return {
    reportId: id,
    generatedBy: "jo@example.com",
    generatedAt: "2026-03-17T13:15:02Z",
    notes: "Delivered to the insurer. Label reads 日本 on the side.",
    issuer: "Crag Films",
    issuerLogo: null,
    custodian: { name: "Ana Ruiz", since: "2026-03-01T15:00:00Z", kind: "contact_loan" },
    ownedBy: "Crag Films",
    projectName: "Day 3",
    locationName: "Vault B",
    condition: { operational: "Operational", data: "Intact", physical: "Good", notes: null },
    identity: {
      label: "Day 3 / A001 (B-cam)",
      driveCragId: "FC-7Q2K",
      brand: "Samsung",
      model: "T7 Shield",
      manufacturerSerial: "S6XNJ0T",
      firmware: "SVT02B6Q",
      capacityGb: 2000,
      volumeUuid: null,
      filesystem: "exfat",
      protocol: "USB",
      mediaKind: "drive",
      cardFormat: null,
    },
    health: { smartStatus: "Verified", solidState: true, encrypted: false, readOnly: false, totalBytes: 2e12, freeBytes: 1.2e12 },
    snapshot: {
      scanLabel: null,
      scannedAt: "2026-03-17T13:15:02Z",
      fileCount: 3,
      folderCount: 2,
      totalBytes: 8e11,
      algo: "xxhash64",
      rollupHash: "9f3ab2c1",
      verificationStatus: "verified",
      mismatchCount: 0,
      agentVersion: "1.0.37",
      hostName: "edit-bay",
      source: "desktop",
      fileTree: {
        name: "T7",
        kind: "directory",
        children: [
          { name: "A001", kind: "directory", children: [{ name: "A001C003.mov", kind: "file", size: 7e11 }] },
          { name: ".Spotlight-V100", kind: "directory", children: [{ name: "s", kind: "file", size: 1e6 }] },
          { name: "notes.txt", kind: "file", size: 1e11 },
        ],
      },
    },
    custody,
    backups: [],
    provenance: null,
  };
}

function sampleSheet(id: string, jpeg: string): SheetData {
  const clip = (i: number): SheetClip => ({
    name: `A001C00${i}.mov`,
    ext: "mov",
    frames: [jpeg, jpeg, jpeg],
    sizeBytes: 1.2e9,
    modifiedMs: Date.UTC(2026, 2, 17, 13, 15),
    meta: { fps: 29.97, timecode: "01:00:00;00", durationS: 83.333, width: 1920, height: 1080, codec: "prores", camera: "FX6" },
    posterFraction: i === 0 ? 0.12 : null,
    slate: null,
  });
  const clips = Array.from({ length: 9 }, (_, i) => clip(i));
  return {
    title: "Day 3 / A001 (B-cam)",
    driveCragId: "FC-7Q2K",
    capturedAt: "2026-03-17T13:15:02Z",
    generatedAt: "2026-03-17T13:15:02Z",
    reportId: id,
    generatedBy: "jo@example.com",
    folders: [{ path: "A001", clips }],
    clipCount: clips.length,
    decodedCount: clips.length,
    truncated: 0,
    luts: [],
    renders: [],
  };
}

const run = (cmd: string, args: string[]) => execFileSync(cmd, args, { encoding: "utf8" });

/** pdftotext -bbox words of one page: text with yMin/yMax in millimetres from the top. */
function words(path: string, page: number): { text: string; yMin: number; yMax: number }[] {
  const xml = run("pdftotext", ["-bbox", "-f", String(page), "-l", String(page), path, "-"]);
  return [...xml.matchAll(/<word xMin="[\d.]+" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({
    text: m[3],
    yMin: Number(m[1]) / MM,
    yMax: Number(m[2]) / MM,
  }));
}

describe.skipIf(missing.length > 0)("drive report PDF on disk", () => {
  const id = localReportId(new Date(2026, 2, 17, 9, 15, 2), "Day 3 / A001 (B-cam)");

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "fc-report-"));
    const jpeg = still();
    reportPath = join(dir, `${id}.pdf`);
    writeFileSync(reportPath, await renderDriveReportPdf(sampleRecord(id), sampleSheet(id, jpeg)));
    sheetPath = join(dir, `${id} Contact Sheet.pdf`);
    writeFileSync(sheetPath, await renderContactSheetPdf(sampleSheet(`${id}-CS`, jpeg)));
  }, 60_000);
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("is named after the local id, passes qpdf --check, is A4 with cover, body and sheet pages", () => {
    expect(id).toBe("FC-DR-20260317-091502-Day_3_A001_B-cam");
    for (const p of [reportPath, sheetPath]) expect(spawnSync("qpdf", ["--check", p]).status).toBe(0);
    const info = run("pdfinfo", [reportPath]);
    expect(info).toMatch(/Page size:\s+595\.\d+ x 841\.\d+ pts \(A4\)/);
    expect(Number(/Pages:\s+(\d+)/.exec(info)![1])).toBe(4);
    expect(Number(/Pages:\s+(\d+)/.exec(run("pdfinfo", [sheetPath]))![1])).toBe(2);
  });

  it("embeds exactly the four Plex fonts", () => {
    for (const p of [reportPath, sheetPath]) {
      const rows = run("pdffonts", [p])
        .split("\n")
        .slice(2)
        .filter((l) => l.trim() !== "");
      const names = rows.map((l) => l.split(/\s+/)[0]);
      expect(new Set(names)).toEqual(new Set(["PlexSans", "PlexCond", "PlexMono"]));
      if (p === reportPath) expect(rows).toHaveLength(4);
      for (const r of rows) expect(r).toMatch(/CID TrueType\s+Identity-H\s+yes/);
    }
  });

  it("holds the title, custody headline, chain, page labels and drop-frame stills", () => {
    const text = run("pdftotext", ["-layout", reportPath, "-"]);
    for (const s of [
      "Day 3 / A001 (B-cam)",
      "Ana Ruiz holds this drive.",
      "Since Mar 1, 2026. Owned by Crag Films.",
      "Page 2",
      "Page 3",
      "CONTACT SHEET",
      "Restored A001C003.mov",
      "Details edited 5 times",
      "Appendix A: complete custody log",
      "Not certified (made offline)",
      "label reads ?? on the side",
      "01:00:10;00",
      "01:00:41;19",
      "01:01:13;10",
    ])
      expect(text.toLowerCase()).toContain(s.toLowerCase());
  });

  it("puts the title's baseline at 79.7 mm, the first heading at 40.6 mm and the footers at 282 mm", () => {
    const heading = words(reportPath, 2).find((w) => w.text === "Notes")!;
    expect(heading.yMin).toBeLessThan(40.6);
    expect(heading.yMax).toBeGreaterThan(40.6);
    const cover = words(reportPath, 1);
    const title = cover.find((w) => w.text === "A001")!;
    expect(title.yMin).toBeLessThan(79.7);
    expect(title.yMax).toBeGreaterThan(79.7);
    expect(title.yMax - 79.7).toBeLessThan(4);
    for (const page of [1, 2, 3]) {
      const ws = words(reportPath, page);
      const footer = ws.find((w) => w.text.startsWith("FC-DR-20260317"))!;
      expect(footer.yMin).toBeLessThan(282);
      expect(footer.yMax).toBeGreaterThan(282);
      expect(footer.yMax - 282).toBeLessThan(1.5);
    }
  });

  it("wraps a title too long for 13 pt upwards from the baseline, and draws the issuer's logo or else its name", async () => {
    const png = join(dir, "logo.png");
    execFileSync("convert", ["-size", "300x60", "xc:#0a1628", png]);
    const logo = { dataUrl: "data:image/png;base64," + readFileSync(png).toString("base64"), width: 300, height: 60 };
    const label =
      "Day 3 second unit wide lenses and the long ending of the rooftop chase sequence in the rain, camera B, reels 1 to 14 with sound";
    const long = join(dir, "long.pdf");
    writeFileSync(
      long,
      await renderDriveReportPdf({ ...sampleRecord(id), identity: { ...sampleRecord(id).identity, label }, issuerLogo: logo }),
    );
    const ws = words(long, 1);
    const first = ws.find((w) => w.text === "Day")!;
    const last = ws.find((w) => w.text === "sound")!;
    expect(last.yMin).toBeLessThan(79.7);
    expect(last.yMax).toBeGreaterThan(79.7);
    expect(first.yMax).toBeLessThan(last.yMin);
    expect(run("pdfimages", ["-list", "-f", "1", "-l", "1", long]).trim().split("\n").length).toBe(3);
    expect(ws.some((w) => w.text === "CRAG")).toBe(false);
    const broken = join(dir, "broken.pdf");
    writeFileSync(
      broken,
      await renderDriveReportPdf({ ...sampleRecord(id), issuerLogo: { dataUrl: "data:image/png;base64,AAAA", width: 10, height: 10 } }),
    );
    expect(run("pdftotext", ["-f", "1", "-l", "1", broken, "-"])).toContain("CRAG FILMS");
  });

  it("renders a page as PNG", () => {
    run("pdftoppm", ["-r", "40", "-png", "-f", "1", "-l", "1", reportPath, join(dir, "cover")]);
    const png = readFileSync(join(dir, "cover-1.png"));
    expect(png.subarray(1, 4).toString()).toBe("PNG");
    expect(png.length).toBeGreaterThan(2000);
  });
});
