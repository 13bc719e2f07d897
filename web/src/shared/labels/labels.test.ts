import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { capacityText, displaySize, formatById, LABEL_FORMATS } from "./formats";
import { drive } from "./testing";
import { labelPicture } from "./layout";
import { labelQrPayload, qrMatrix, qrMode } from "./qr";
import { textsOf, toMarkup, type SvgNode } from "./svg";
import { fitNameBlock } from "./text";

const fmt = (id: string) => formatById(id)!;
const close = (a: number, b: number) => expect(a).toBeCloseTo(b, 3);

describe("formats", () => {
  it("keeps the table order and the derived families", () => {
    expect(LABEL_FORMATS.map((f) => f.id)).toEqual([
      "avery_5160",
      "avery_5163",
      "dymo_30252",
      "dymo_30334",
      "brother_dk1201",
      "brother_dk1209",
      "dymo_30336",
      "brother_dk1204",
      "dymo_durable_25x54",
      "brother_dk2113",
      "dymo_30256",
      "brother_dk1202",
    ]);
    expect(fmt("brother_dk1204").compact).toBe(true);
    expect(fmt("brother_dk1201").unprintableEdgeMm).toEqual({ x: 2.96, y: 1.52 });
  });
  it.each([
    ["en-US", "avery_5160", "2.63″ × 1″"],
    ["en-GB", "avery_5160", "66.7 × 25.4 mm"],
    ["de-DE", "brother_dk1201", "90 × 29 mm"],
    ["not a locale", "dymo_30252", "88.9 × 28.6 mm"],
  ])("shows %s sizes", (loc, id, want) => expect(displaySize(fmt(id), loc)).toBe(want));
  it.each([
    [1000, "1 TB"],
    [1500, "1.5 TB"],
    [999, "999 GB"],
    [0, ""],
    [null, ""],
    [-5, ""],
  ])("capacity %s is %j", (gb, want) => expect(capacityText(gb as number | null)).toBe(want));
});

describe("QR payload", () => {
  it.each([
    ["ab12-345", "HTTPS://X.CO/AB12345"],
    ["FC00-1001", "HTTPS://X.CO/FC001001"],
    ["AB-1234", "HTTPS://X.CO/AB-1234"],
    ["ABCD-1234567", "HTTPS://X.CO/ABCD-1234567"],
    ["abcd-12", "HTTPS://X.CO/ABCD-12"],
  ])("%s", (id, want) => expect(labelQrPayload(id, "https://x.co")).toBe(want));

  it("encodes a share link in alphanumeric mode at the highest level its version holds", () => {
    const m = qrMatrix("HTTPS://FENNELCRAG.COM/D/FC001001");
    expect(m.mode).toBe("alphanumeric");
    expect(m.version).toBe(2);
    expect(m.level).toBe("M");
    expect(qrMode("https://x")).toBe("byte");
    expect(qrMode("0123")).toBe("numeric");
  });

  it("reads back from every layout to the drive's share link", () => {
    for (const f of LABEL_FORMATS) {
      for (const style of ["command-strip", "portrait"]) {
        const { svg } = labelPicture({ drive: drive(), format: f, templateStyle: style, shareBase: "https://fc.example/d" });
        expect(readDrawnQr(svg), `${f.id} ${style}`).toBe("HTTPS://FC.EXAMPLE/D/FC001001");
      }
    }
  });
});

function findQr(n: SvgNode): SvgNode | undefined {
  if (n.tag === "svg" && n.attrs["shape-rendering"] === "crispEdges") return n;
  for (const c of n.children)
    if (typeof c !== "string") {
      const f = findQr(c);
      if (f) return f;
    }
  return undefined;
}

/** Rasterises the drawn symbol (its path of module runs, 4 px a module) and reads it with a camera-side reader. */
function readDrawnQr(root: SvgNode): string | undefined {
  const qr = findQr(root)!;
  const n = Number(String(qr.attrs.viewBox).split(" ")[2]);
  const path = qr.children.find((c) => typeof c !== "string" && c.tag === "path") as SvgNode;
  const px = 4,
    side = n * px;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const m of String(path.attrs.d).matchAll(/M(\d+) (\d+)h(\d+)/g)) {
    const [x, y, w] = [Number(m[1]), Number(m[2]), Number(m[3])];
    for (let yy = y * px; yy < (y + 1) * px; yy++) {
      for (let xx = x * px; xx < (x + w) * px; xx++) data.fill(0, (yy * side + xx) * 4, (yy * side + xx) * 4 + 3);
    }
  }
  return jsQR(data, side, side)?.data;
}

describe("layout geometry", () => {
  it("DYMO 30252 uses the strip layout", () => {
    const { geometry: g } = labelPicture({ drive: drive(), format: fmt("dymo_30252") });
    expect(g.layout).toBe("strip");
    close(g.safe, 1.7145);
    close(g.stripWidth!, 4.2);
    close(g.qr.side, 26.575);
    close(g.qr.x, 5.978);
    close(g.qr.y, 1.0);
    close(g.column!.x, 34.331);
    close(g.column!.width, 52.8545);
  });
  it("Avery 5163 uses the wide layout", () => {
    const { geometry: g } = labelPicture({ drive: drive(), format: fmt("avery_5163") });
    expect(g.layout).toBe("wide");
    close(g.safe, 3.048);
    close(g.bar!.height, 7.62);
    close(g.bar!.textSize, 2.4384);
    close(g.qr.side, 22.352);
    close(g.qr.y, 25.4);
    close(g.qr.x, 3.048 - (22.352 * 3) / 27);
  });
  it("a compact format asked for portrait is a strip without capacity, brand or eyebrow, e-mail first", () => {
    const { svg, geometry } = labelPicture({ drive: drive(), format: fmt("brother_dk1204"), templateStyle: "portrait" });
    expect(geometry.layout).toBe("strip");
    const texts = textsOf(svg).map((t) => t.text);
    expect(texts).not.toContain("2 TB");
    expect(texts.some((t) => t.includes("SAMSUNG") || t.includes("Samsung"))).toBe(false);
    expect(texts.some((t) => t.includes("FENNEL CRAG"))).toBe(false);
    expect(texts.indexOf("ada@example.com")).toBeLessThan(texts.indexOf("+1 555 0100"));
  });
  it("without company and project the wide layout starts the id at the left safe edge", () => {
    const { svg } = labelPicture({ drive: drive({ project_name: "" }), format: fmt("avery_5163"), companyName: "" });
    const id = textsOf(svg).find((t) => t.text === "FC00-1001")!;
    close(Number(id.node.attrs.x), 3.048);
    expect(id.node.attrs["text-anchor"]).toBe("start");
  });
  it("a wide label with only a custom text fills the contact column with it", () => {
    const d = drive({
      recovery_contact_name: null,
      recovery_contact_phone: null,
      recovery_contact_email: null,
      custom_text: "  Keep dry  ",
    });
    const { svg } = labelPicture({ drive: d, format: fmt("avery_5163") });
    const t = textsOf(svg).find((x) => x.text === "Keep dry")!;
    expect(t.node.field).toBe("customText");
  });
  it("writes names as they are in the markup", () => {
    const { svg } = labelPicture({ drive: drive({ label: 'R&D <1> "A"' }), format: fmt("dymo_30252") });
    const markup = toMarkup(svg);
    expect(markup).toContain("R&amp;D &lt;1&gt; &quot;A&quot;");
    expect(textsOf(svg).some((t) => t.text === 'R&D <1> "A"')).toBe(true);
  });
  it("marks the safe area on previews only", () => {
    const plain = labelPicture({ drive: drive(), format: fmt("dymo_30252") }).svg;
    const safe = labelPicture({ drive: drive(), format: fmt("dymo_30252"), showSafeArea: true }).svg;
    expect(plain.attrs.viewBox).toBe("0 0 88.9 28.575");
    expect(safe.attrs.viewBox).toBe("-6.35 -2.54 101.6 33.655");
    close(Number(plain.attrs.width), 88.9 * 3.7795275591);
  });
});

describe("name block", () => {
  it("keeps written lines even when they would fit on one", () => {
    const b = fitNameBlock("A\nB", 80, 10, 3, 10, 2);
    expect(b.lines.map((l) => l.text)).toEqual(["A", "B"]);
    close(b.height, 10 + 10 * 1.15);
  });
  it("compresses a long single word before cutting it", () => {
    const b = fitNameBlock("Supercalifragilisticexpialidocious", 30, 8, 3, 8, 2);
    expect(b.lines).toHaveLength(1);
    expect(b.lines[0].textLength).toBe(30);
    expect(b.lines[0].size).toBeGreaterThanOrEqual(1.6);
    const cut = fitNameBlock("W".repeat(80), 20, 8, 3, 8, 2);
    expect(cut.lines[0].text.endsWith("…")).toBe(true);
    expect(cut.lines[0].size).toBe(1.6);
  });
  it("wraps a long name onto two lines", () => {
    const b = fitNameBlock("Camera originals from the north", 40, 6, 3, 6, 2);
    expect(b.lines).toHaveLength(2);
    expect(b.lines.every((l) => !l.text.endsWith("…"))).toBe(true);
  });
});
