import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { formatById } from "./formats";
import { layoutKind } from "./layout";
import { brotherRasterFormat, buildDymoLabelXml, fetchLogoForPrint, hasDymoTemplate, isBlack, rasterSize, toMono } from "./raster";

const fmt = (id: string) => formatById(id)!;
// The 30252 document as DYMO Connect takes it (shared with the browser test), around an image.
const dymo30252 = (png: string) =>
  readFileSync(new URL("../../../../tests/fixtures/labels/dymo-30252.xml", import.meta.url), "utf8")
    .trimEnd()
    .replace("<Image>IMAGE</Image>", `<Image>${png}</Image>`);

describe("rasters", () => {
  it.each([
    [128, 128, 128, false],
    [127.9, 127.9, 127.9, true],
    [0, 0, 0, true],
    [255, 255, 255, false],
    [255, 0, 0, true],
  ])("luma of (%s, %s, %s) is black: %s", (r, g, b, black) => expect(isBlack(r, g, b)).toBe(black));

  it("makes pixels opaque black or white", () => {
    const px = new Uint8ClampedArray([10, 10, 10, 0, 200, 200, 200, 7]);
    toMono(px);
    expect([...px]).toEqual([0, 0, 0, 255, 255, 255, 255, 255]);
  });

  it("sizes a DYMO 30252 raster at 1050 x 338", () => expect(rasterSize(fmt("dymo_30252"), 300)).toEqual({ w: 1050, h: 338 }));

  it("composes DK-2113 on a continuous 62 mm roll as 696 x 1063 in the wide layout", () => {
    const f = brotherRasterFormat(fmt("brother_dk2113"), 696, 0);
    const { w, h } = rasterSize(f, 300);
    expect([h, w]).toEqual([696, 1063]); // turned a quarter turn: 696 wide, 1063 high
    expect(f.heightMm).toBeCloseTo(58.928, 2);
    expect(layoutKind(f, "command-strip")).toBe("wide");
    const dk1201 = brotherRasterFormat(fmt("brother_dk1201"), 306, 991);
    expect(rasterSize(dk1201, 300)).toEqual({ w: 991, h: 306 });
  });
});

describe("DYMO label document", () => {
  it("writes the 30252 document line for line", () => {
    expect(buildDymoLabelXml("dymo_30252", "iVBORw0KGgo=")).toBe(dymo30252("iVBORw0KGgo="));
  });
  it.each([
    ["dymo_30334", "MultiPurpose", "30334 2-1/4 in x 1-1/4 in", 3240, 1800],
    ["dymo_30336", "MultiPurpose", "30336 1 in x 2-1/8 in", 3060, 1440],
    ["dymo_30256", "Shipping", "30256 Shipping", 5760, 3330],
    ["dymo_durable_25x54", "MultiPurpose", "30336 1 in x 2-1/8 in", 3060, 1440],
  ])("%s", (id, tid, paper, long, short) => {
    const xml = buildDymoLabelXml(id, "AA==");
    expect(xml).toContain(`<Id>${tid}</Id>\n  <PaperName>${paper}</PaperName>`);
    expect(xml).toContain(`Width="${short}" Height="${long}" Rx`);
    expect(xml).toContain(`<Bounds X="0" Y="0" Width="${long}" Height="${short}" />`);
  });
  it("refuses formats without a template", () => {
    expect(hasDymoTemplate("dymo_99999")).toBe(false);
    expect(hasDymoTemplate("brother_dk1201")).toBe(false);
    expect(() => buildDymoLabelXml("dymo_99999", "AA==")).toThrow("No DYMO template for dymo_99999");
  });
});

describe("logo fetch", () => {
  const ok = () => Promise.resolve(new Response(new Blob([new Uint8Array([137, 80])], { type: "image/png" })));
  it.each([
    "http://127.0.0.1:8080/logo.png",
    "https://127.0.0.1/logo.png",
    "https://localhost/logo.png",
    "https://192.168.1.20/logo.png",
    "https://10.0.0.5/logo.png",
    "https://[::1]/logo.png",
    "https://printer.local/logo.png",
    "https://elsewhere.example/logo.png",
    "http://store.hosted.example/logo.png",
    "file:///etc/passwd",
  ])("never fetches %s", async (url) => {
    const fetcher = vi.fn(ok);
    expect(await fetchLogoForPrint(url, fetcher, "hosted.example")).toEqual({ url: null, omitted: true });
    expect(fetcher).not.toHaveBeenCalled();
  });
  it("reads an allowed address into a data URL and omits failures", async () => {
    const got = await fetchLogoForPrint("https://abc.hosted.example/storage/logo.png", ok, "hosted.example");
    expect(got).toEqual({ url: "data:image/png;base64,iVA=", omitted: false });
    const bad = await fetchLogoForPrint(
      "https://abc.hosted.example/x.png",
      () => Promise.resolve(new Response("no", { status: 404 })),
      "hosted.example",
    );
    expect(bad).toEqual({ url: null, omitted: true });
    const down = await fetchLogoForPrint("https://abc.hosted.example/x.png", () => Promise.reject(new Error("offline")), "hosted.example");
    expect(down.omitted).toBe(true);
  });
  it("passes image data URLs and no logo through", async () => {
    expect(await fetchLogoForPrint("data:image/png;base64,AA==")).toEqual({ url: "data:image/png;base64,AA==", omitted: false });
    expect(await fetchLogoForPrint("data:text/html,<b>")).toEqual({ url: null, omitted: true });
    expect(await fetchLogoForPrint(null)).toEqual({ url: null, omitted: false });
  });
});
