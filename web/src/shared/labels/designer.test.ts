import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  alignmentTestPdf,
  contactAddress,
  contentSummary,
  deviceChipsFor,
  logoTexts,
  offeredChips,
  stepZoom,
  styleSummary,
  fieldsPrinted,
  labelsPdfName,
  logoPrintsBlank,
  makeDriveObjs,
  repeatCopies,
  restoreFromJob,
  pdfSection,
  sheetCells,
  sheetPdf,
  templateDesign,
  thermalPage,
  thermalPdf,
  whatWillPrint,
  type DesignState,
  type LabelDriveRecord,
} from "./designer";
import { DEFAULT_FIELDS, formatById } from "./formats";

const fmt = (id: string) => formatById(id)!;

function record(id: string, over: Partial<LabelDriveRecord> = {}): LabelDriveRecord {
  return {
    id,
    drive_crag_id: `FC00-${id}`,
    label: `Drive ${id}`,
    brand: "LaCie",
    model: "Rugged",
    capacity_gb: 4000,
    recovery_contact_name: `Owner ${id}`,
    recovery_contact_value: null,
    recovery_contact_email: null,
    recovery_contact_phone: null,
    my_serial: null,
    manufacturer_serial: null,
    project_name: `Project ${id}`,
    owner_name: null,
    recovery_contact_address: null,
    ...over,
  };
}

const design = (over: Partial<DesignState> = {}): DesignState => ({
  contact: { name: "", email: "", phone: "", address1: "", address2: "", city: "", state: "", zip: "" },
  customText: "",
  customNames: {},
  customBrands: {},
  showCompany: true,
  customCompany: "",
  showProject: true,
  customProject: "",
  ...over,
});

/**
 * A w x h greyscale PNG, row y of shade `shade(y)`. Its pixels are stored uncompressed, so two images
 * that differ only in their last rows share every byte before them.
 */
function png(w = 2, h = 2, shade: (y: number) => number = () => 128): Uint8Array {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Uint8Array) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Uint8Array) => {
    const out = new Uint8Array(12 + data.length);
    const dv = new DataView(out.buffer);
    dv.setUint32(0, data.length);
    out.set(new TextEncoder().encode(type), 4);
    out.set(data, 8);
    dv.setUint32(8 + data.length, crc(out.subarray(4, 8 + data.length)));
    return out;
  };
  const ihdr = new Uint8Array(13);
  new DataView(ihdr.buffer).setUint32(0, w);
  new DataView(ihdr.buffer).setUint32(4, h);
  ihdr.set([8, 0, 0, 0, 0], 8);
  const raw = new Uint8Array(h * (w + 1));
  for (let y = 0; y < h; y++) raw.fill(shade(y), y * (w + 1) + 1, (y + 1) * (w + 1));
  const parts = [
    new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 0 })),
    chunk("IEND", new Uint8Array()),
  ];
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    all.set(p, o);
    o += p.length;
  }
  return all;
}

describe("batch snapshots", () => {
  const drives = [record("1"), record("2"), record("3")];
  it("follow the list order, with the designer's overrides", () => {
    const d = design({
      contact: { ...design().contact, name: "Grace", city: "Leeds", state: "WY", zip: "LS1" },
      customNames: { "3": "Renamed" },
      customText: "  ",
    });
    const snaps = makeDriveObjs(drives, new Set(["3", "1"]), d);
    expect(snaps.map((s) => s.id)).toEqual(["1", "3"]);
    expect(snaps.map((s) => s.label)).toEqual(["Drive 1", "Renamed"]);
    expect(snaps.every((s) => s.recovery_contact_name === "Grace")).toBe(true);
    expect(snaps[0].recovery_contact_address).toBe("Leeds, WY LS1");
    expect(snaps[0].custom_text).toBeNull();
    expect(makeDriveObjs(drives, new Set(["1"]), design({ showProject: false }))[0].project_name).toBe("");
    expect(makeDriveObjs(drives, new Set(["1"]), design({ customProject: "Shoot 03" }))[0].project_name).toBe("Shoot 03");
  });
  it("joins the address and keeps the eyebrow flag with company or project", () => {
    expect(contactAddress({ address1: "1 Lane", address2: "", city: "", state: "CA", zip: "94000" })).toBe("1 Lane CA 94000");
    expect(fieldsPrinted(DEFAULT_FIELDS, { showCompany: false, showProject: false }).projectName).toBe(false);
    expect(fieldsPrinted({ ...DEFAULT_FIELDS, projectName: false }, { showCompany: true, showProject: false }).projectName).toBe(true);
  });
  it("reprints with shared values only and keeps listed drives' renames", () => {
    const snaps = makeDriveObjs(drives, new Set(["1", "2"]), design({ customNames: { "2": "B-cam" } }));
    const r = restoreFromJob(
      { format_id: "avery_5160", drive_snapshots: snaps, copies_per_drive: 2, text_scale: "large", company_name: "Acme", logo_url: null },
      drives,
      "Acme",
    );
    expect(r.contact.name).toBe("");
    expect(r.customNames).toEqual({ "2": "B-cam" });
    expect([...r.selection]).toEqual(["1", "2"]);
    expect(r.design).toMatchObject({ showCompany: true, customCompany: "", textScale: "large", logoScale: 1 });
    expect(restoreFromJob({ drive_snapshots: [], text_scale: null }, drives, "").design).toBeNull();
  });
  it("loads templates with their limits", () => {
    const t = templateDesign(
      { format_id: "dymo_30252", template_style: "weird", text_scale: "huge", copies_per_drive: 50, logo_url: null },
      "data:image/png;base64,AA==",
    );
    expect(t).toMatchObject({ style: "command-strip", textScale: "compact", copies: 10, logo: "data:image/png;base64,AA==", logoScale: 1 });
  });
});

// The label PDFs are written to files and read back with poppler-utils: page boxes from pdfinfo, the
// images drawn on each page from pdfimages, and where ink lands from a pdftoppm render.
const TOOLS = ["pdfinfo", "pdfimages", "pdftoppm", "compare"];
const missing = TOOLS.filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0);
if (missing.length) console.warn(`PDF checks skipped: ${missing.join(", ")} not installed (scripts/deps/reports.apt)`);

const PT = 72 / 25.4;
const black = () => png(4, 4, () => 0);
let dir = "";
let files = 0;

function save(bytes: Uint8Array): string {
  const path = join(dir, `label-${files++}.pdf`);
  writeFileSync(path, bytes);
  return path;
}

/** Each page's MediaBox width and height in points. */
function pageSizes(path: string): [number, number][] {
  const out = execFileSync("pdfinfo", ["-box", "-f", "1", "-l", "999", path], { encoding: "utf8" });
  return [...out.matchAll(/^Page +\d+ MediaBox: +([\d.]+) +([\d.]+) +([\d.]+) +([\d.]+)/gm)].map((m) => [+m[3] - +m[1], +m[4] - +m[2]]);
}

/** How many images each page draws (soft masks not counted). */
function imagesPerPage(path: string): number[] {
  const rows = execFileSync("pdfimages", ["-list", path], { encoding: "utf8" }).split("\n").slice(2).filter(Boolean);
  const counts: number[] = Array.from({ length: pageSizes(path).length }, () => 0);
  for (const r of rows) {
    const [page, , type] = r.trim().split(/\s+/);
    if (type === "image") counts[+page - 1]++;
  }
  return counts;
}

/** A page rendered in grey at 10 pixels a millimetre: ink at a point and the box around all ink, in mm. */
function render(path: string, page: number) {
  const base = join(dir, `render-${files++}`);
  execFileSync("pdftoppm", ["-r", "254", "-gray", "-f", String(page), "-l", String(page), "-singlefile", path, base]);
  const pgm = readFileSync(`${base}.pgm`);
  const head = /^P5\s+(\d+)\s+(\d+)\s+\d+\s/.exec(pgm.subarray(0, 40).toString("latin1"))!;
  const [w, h, px] = [+head[1], +head[2], pgm.subarray(head[0].length)];
  const inked = (x: number, y: number) => px[y * w + x] < 128;
  let box = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++)
      if (inked(x, y)) box = { x0: Math.min(box.x0, x), y0: Math.min(box.y0, y), x1: Math.max(box.x1, x + 1), y1: Math.max(box.y1, y + 1) };
  return {
    ink: (xMm: number, yMm: number) => inked(Math.floor(xMm * 10), Math.floor(yMm * 10)),
    box: { x0: box.x0 / 10, y0: box.y0 / 10, x1: box.x1 / 10, y1: box.y1 / 10 },
  };
}

/** The ink box is [x0, y0, x1, y1] in mm, each edge within 0.2 mm (a failure shows the edges that are off). */
function expectInkBox(box: { x0: number; y0: number; x1: number; y1: number }, want: number[]) {
  expect([box.x0, box.y0, box.x1, box.y1].map((v, i) => (Math.abs(v - want[i]) <= 0.2 ? want[i] : v))).toEqual(want);
}

describe.skipIf(missing.length > 0)("label PDFs", () => {
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "fc-label-pdf-"));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it("puts three drives x 2 on one Avery 5160 page, each drive twice in a row", async () => {
    const labels = repeatCopies(["a", "b", "c"], 2);
    expect(labels).toEqual(["a", "a", "b", "b", "c", "c"]);
    const cells = sheetCells(fmt("avery_5160"), 6);
    expect(cells.map((c) => [c.x, c.y]).slice(0, 4)).toEqual([
      [4.76, 12.7],
      [4.76 + 69.85, 12.7],
      [4.76 + 2 * 69.85, 12.7],
      [4.76, 12.7 + 25.4],
    ]);
    const path = save(
      await sheetPdf(
        fmt("avery_5160"),
        labels.map(() => black()),
      ),
    );
    expect(pageSizes(path)).toEqual([[612, 792]]);
    expect(imagesPerPage(path)).toEqual([6]);
    // Two full rows of three, with the gutters between the columns left blank.
    const page = render(path, 1);
    expectInkBox(page.box, [4.76, 12.7, 4.76 + 2 * 69.85 + 66.675, 12.7 + 2 * 25.4]);
    expect(cells.map((c) => page.ink(c.x + c.w / 2, c.y + c.h / 2))).toEqual(Array(6).fill(true));
    expect(page.ink(4.76 + 66.675 + 1.5, 20)).toBe(false);
  });
  it("starts a second page at the 31st label", async () => {
    const path = save(
      await sheetPdf(
        fmt("avery_5160"),
        Array.from({ length: 31 }, () => black()),
      ),
    );
    expect(pageSizes(path)).toEqual([
      [612, 792],
      [612, 792],
    ]);
    expect(imagesPerPage(path)).toEqual([30, 1]);
    expectInkBox(render(path, 2).box, [4.76, 12.7, 4.76 + 66.675, 12.7 + 25.4]);
  });
  it("moves every label by the calibration", async () => {
    const plain = sheetCells(fmt("avery_5163"), 10);
    const moved = sheetCells(fmt("avery_5163"), 10, { x: 1.5, y: 0 });
    expect(moved.map((c, i) => c.x - plain[i].x).every((d) => Math.abs(d - 1.5) < 1e-9)).toBe(true);
    expect(moved.map((c) => c.y)).toEqual(plain.map((c) => c.y));
    const path = save(await sheetPdf(fmt("avery_5163"), [black(), black()], { x: 1.5, y: -0.8 }));
    expectInkBox(render(path, 1).box, [3.96875 + 1.5, 12.7 - 0.8, 3.96875 + 1.5 + 2 * 101.6 + 4.7625, 12.7 - 0.8 + 50.8]);
  });
  it("draws the alignment test on one page", async () => {
    const f = fmt("avery_5163");
    const path = save(await alignmentTestPdf(f));
    expect(pageSizes(path)).toEqual([[612, 792]]);
    expect(imagesPerPage(path)).toEqual([0]);
    // Every cell outlined, the corner crosses reaching 2 mm past the outer cells; cells blank inside.
    const page = render(path, 1);
    const cells = sheetCells(f, 10);
    const last = cells[9];
    expectInkBox(page.box, [cells[0].x - 2, cells[0].y - 2, last.x + last.w + 2, last.y + last.h + 2]);
    for (const c of cells) {
      expect([page.ink(c.x, c.y + c.h / 2), page.ink(c.x + c.w, c.y + c.h / 2), page.ink(c.x + c.w / 2, c.y + c.h)]).toEqual([
        true,
        true,
        true,
      ]);
      expect(page.ink(c.x + c.w / 2, c.y + c.h / 2)).toBe(false);
    }
  });
  it("sizes thermal pages to the label, turned and inside the head's edges", async () => {
    const p = thermalPage(fmt("brother_dk1201"));
    expect(p).toMatchObject({ w: 29, h: 90, turned: true });
    expect(p.rect.x).toBeCloseTo(1.52);
    expect(p.rect.y).toBeCloseTo(2.96);
    expect(thermalPage(fmt("dymo_30252")).rect).toEqual({ x: 0, y: 0, w: 28.575, h: 88.9 });
    const path = save(await thermalPdf(fmt("brother_dk1201"), [black(), black()]));
    expect(pageSizes(path).map(([w, h]) => [w, h].map((v) => Math.round((v / PT) * 10) / 10))).toEqual([
      [29, 90],
      [29, 90],
    ]);
    expect(imagesPerPage(path)).toEqual([1, 1]);
    for (const n of [1, 2]) expectInkBox(render(path, n).box, [1.52, 2.96, 29 - 1.52, 90 - 2.96]);
  });
  it("embeds each label's own picture, pixel for pixel", async () => {
    // Two labels alike but for their last rows, and a copy of the first.
    const a = png(40, 40, () => 200);
    const b = png(40, 40, (y) => (y >= 36 ? 0 : 200));
    expect(Buffer.from(a.subarray(0, a.length / 2)).equals(Buffer.from(b.subarray(0, b.length / 2)))).toBe(true);
    const path = save(await thermalPdf(fmt("dymo_30252"), [a, b, a]));
    const out = join(dir, "img");
    execFileSync("pdfimages", ["-png", "-p", path, out]);
    const extracted = readdirSync(dir)
      .filter((n) => n.startsWith("img-"))
      .sort();
    expect(extracted).toHaveLength(3);
    const differ = (got: string, want: Uint8Array) => {
      const ref = join(dir, `want-${files++}.png`);
      writeFileSync(ref, want);
      const r = spawnSync("compare", ["-metric", "AE", join(dir, got), ref, "null:"], { encoding: "utf8" });
      return Number(r.stderr.trim());
    };
    expect(extracted.map((n, i) => differ(n, [a, b, a][i]))).toEqual([0, 0, 0]);
  });
  it("names the file by the UTC date", () =>
    expect(labelsPdfName(new Date("2026-03-04T23:59:00Z"))).toBe("fennel-crag-labels-2026-03-04.pdf"));
});

describe("logo check", () => {
  const pixels = (n: number, dark: number, alpha = 255) => {
    const px = new Uint8ClampedArray(n * 4).fill(255);
    for (let i = 0; i < dark; i++) px.set([0, 0, 0, alpha], i * 4);
    return px;
  };
  it.each([
    [pixels(100, 1), true],
    [pixels(100, 2), false],
    [pixels(100, 50, 0), true], // black but fully transparent prints white
  ])("blank %#", (px, blank) => expect(logoPrintsBlank(px)).toBe(blank));
});

describe("designer headers, chips, logo texts and zoom", () => {
  it.each([
    ["dymo_30252", ["3.5″ HDD", "Portable SSD", "RAID"]],
    ["brother_dk1201", ["3.5″ HDD", "Portable SSD", "RAID"]],
    [{ widthMm: 101.6, heightMm: 50.8 }, ["3.5″ HDD", "RAID"]],
    [{ widthMm: 100, heightMm: 60 }, ["3.5″ HDD", "Portable SSD", "RAID"]],
    [{ widthMm: 150, heightMm: 20 }, ["RAID"]],
    [{ widthMm: 96, heightMm: 100 }, ["RAID"]],
  ] as const)("%j fits %j", (f, want) => {
    expect(deviceChipsFor(typeof f === "string" ? fmt(f) : f)).toEqual(want);
  });

  it("offers only the chips some format fits", () => {
    expect(offeredChips([{ widthMm: 150, heightMm: 20 }])).toEqual(["RAID"]);
    expect(
      offeredChips([
        { widthMm: 150, heightMm: 20 },
        { widthMm: 50, heightMm: 20 },
      ]),
    ).toEqual(["3.5″ HDD", "Portable SSD", "RAID"]);
  });

  it.each([
    [{}, { showCompany: true, showProject: true }, false, "Company, Project"],
    [
      { capacity: true, brandModel: true, ownerName: true, ownerAddress: true },
      { showCompany: false, showProject: true },
      false,
      "Project, Capacity, Brand, Name, Address",
    ],
    [
      { capacity: true, brandModel: true, ownerPhone: true, ownerEmail: true },
      { showCompany: false, showProject: false },
      true,
      "Phone, Email",
    ],
    [{}, { showCompany: false, showProject: false }, false, "Nothing selected"],
  ] as const)("content header for %j %j compact %s", (f, d, compact, want) => {
    const none = {
      brandModel: false,
      capacity: false,
      ownerName: false,
      ownerPhone: false,
      ownerEmail: false,
      ownerAddress: false,
      projectName: false,
    };
    expect(contentSummary({ ...none, ...f }, d, compact)).toBe(want);
  });

  it("style header and logo texts", () => {
    expect(styleSummary("Landscape", null)).toBe("Landscape");
    expect(styleSummary("Portrait", "data:image/png;base64,x")).toBe("Portrait · Logo");
    expect(logoTexts(null, null)).toMatchObject({ title: "Add a logo", useAccount: false, reset: false });
    expect(logoTexts(null, "https://x/logo.png")).toMatchObject({
      title: "No logo on these labels",
      detail: "Upload one, or reset to your company logo",
      useAccount: true,
    });
    expect(logoTexts("https://x/logo.png", "https://x/logo.png")).toMatchObject({
      title: "Your company logo",
      reset: false,
      removeTitle: "Print these labels without a logo",
    });
    expect(logoTexts("data:image/png;base64,x", "https://x/logo.png")).toMatchObject({
      title: "Custom logo for these labels",
      reset: true,
      removeTitle: "Remove this logo",
    });
    expect(logoTexts("data:image/png;base64,x", null)).toMatchObject({ reset: false });
  });

  it("zooms in steps of 1, 1.5, 2 and 3", () => {
    expect([stepZoom(1, 1), stepZoom(1.5, 1), stepZoom(3, 1), stepZoom(1, -1), stepZoom(2, -1)]).toEqual([1.5, 2, 3, 1, 1.5]);
  });
});

describe("the review step's texts", () => {
  it.each([
    [
      "avery_5160",
      "en-US",
      "Sheet PDF",
      "Saves a US Letter sheet for Avery 5160 labels. Print on a laser or inkjet at 100% / Actual Size.",
    ],
    [
      "dymo_30252",
      "en-US",
      "Print-ready PDF",
      'Saves a PDF sized exactly to the label. Open it, choose your label printer, set the paper size to 1.13″ × 3.5″, and print at 100% / Actual Size ("Scale to Fit" shrinks the label and its QR).',
    ],
    [
      "brother_dk1202",
      "en-GB",
      "Print-ready PDF",
      'Saves a PDF sized exactly to the label. Open it, choose your Brother QL printer, set the paper size to 62 × 100 mm, and print at 100% / Actual Size ("Scale to Fit" shrinks the label and its QR).',
    ],
  ])("%s (%s)", (id, locale, title, text) => {
    expect(pdfSection(formatById(id)!, locale)).toEqual({ title, text });
  });

  it.each([
    [1, 1, "1 label"],
    [3, 1, "3 labels"],
    [1, 4, "1 label, ×4 each"],
    [2, 2, "2 labels, ×2 each"],
  ])("%i drives × %i copies: %s", (drives, copies, text) => {
    expect(whatWillPrint(drives, copies)).toBe(text);
  });
});
