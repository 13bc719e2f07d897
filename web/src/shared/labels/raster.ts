// Printer-ready output of a label picture: PNG rasters (optionally 1-bit and turned a quarter
// turn), the Brother QL raster sized in the printer's dots, the DYMO label document, and the
// logo read once per batch.
import type { FieldsConfig, LabelDriveSnapshot, LabelFormat } from "./formats";
import { labelPicture, PX_PER_MM, type LabelDesign } from "./layout";
import { toMarkup } from "./svg";

export const RENDER_FAILED = "Label image failed to render.";

export interface RenderOptions extends LabelDesign {
  fields?: Partial<FieldsConfig> | null;
  dpi?: number;
  mono?: boolean;
  rotate90?: boolean;
  shareBase?: string;
}

export interface LabelImage {
  dataUrl: string;
  base64: string;
  widthPx: number;
  heightPx: number;
  logoOmitted: boolean;
}

/** Black below luma 128, white from 128 up (weights in thousandths, so grey 128 is exactly 128). */
export function isBlack(r: number, g: number, b: number): boolean {
  return 299 * r + 587 * g + 114 * b < 128000;
}

/** Turns RGBA pixels into pure black and white, opaque. */
export function toMono(px: Uint8ClampedArray): void {
  for (let i = 0; i < px.length; i += 4) {
    const v = isBlack(px[i], px[i + 1], px[i + 2]) ? 0 : 255;
    px[i] = px[i + 1] = px[i + 2] = v;
    px[i + 3] = 255;
  }
}

/** Canvas size of a format at a resolution. */
export function rasterSize(format: LabelFormat, dpi: number): { w: number; h: number } {
  const r = dpi / 25.4;
  return { w: Math.max(1, Math.round(format.widthMm * r)), h: Math.max(1, Math.round(format.heightMm * r)) };
}

// --- logos -------------------------------------------------------------------------------

function hostedHost(): string {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
  try {
    const u = new URL(env.VITE_FC_HOSTED_URL ?? "");
    return u.protocol === "https:" ? u.hostname.toLowerCase() : "";
  } catch {
    return "";
  }
}

/** Loopback, link-local, private and local-name hosts: never fetched for a label. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, "");
  if (h === "localhost" || h.endsWith(".localhost") || h.endsWith(".local") || h === "" || (!h.includes(".") && !h.includes(":")))
    return true;
  const v4 = h.match(/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    return (
      a === 0 ||
      a === 10 ||
      a === 127 ||
      (a === 169 && b === 254) ||
      (a === 172 && b >= 16 && b <= 31) ||
      (a === 192 && b === 168) ||
      (a === 100 && b >= 64 && b <= 127)
    );
  }
  if (h.includes(":")) {
    return h === "::1" || h === "::" || /^f[cd]/.test(h) || /^fe[89ab]/.test(h) || h.startsWith("::ffff:");
  }
  return false;
}

/**
 * Whether a logo address may be fetched: image data URLs, and https addresses on the hosted
 * service's domain that the pages' content policy lets images come from, never a loopback or
 * local-network host.
 */
export function logoFetchAllowed(url: string, hosted: string = hostedHost()): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "https:" || !hosted) return false;
  const host = u.hostname.toLowerCase();
  if (isLocalHost(host)) return false;
  return host.endsWith("." + hosted);
}

export type Fetcher = (url: string) => Promise<Response>;

function blobToDataUrl(blob: Blob): Promise<string> {
  return blob.arrayBuffer().then((buf) => {
    let bin = "";
    const bytes = new Uint8Array(buf);
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return `data:${blob.type || "application/octet-stream"};base64,${btoa(bin)}`;
  });
}

/** The logo as a data URL, read once per batch; `omitted` when it could not be had. */
export async function fetchLogoForPrint(
  url?: string | null,
  fetcher: Fetcher = (u) => fetch(u),
  hosted?: string,
): Promise<{ url: string | null; omitted: boolean }> {
  if (!url) return { url: null, omitted: false };
  if (url.startsWith("data:")) return /^data:image\//i.test(url) ? { url, omitted: false } : { url: null, omitted: true };
  if (!logoFetchAllowed(url, hosted)) return { url: null, omitted: true };
  try {
    const res = await fetcher(url);
    if (!res.ok) return { url: null, omitted: true };
    const blob = await res.blob();
    if (!/^image\//i.test(blob.type)) return { url: null, omitted: true };
    return { url: await blobToDataUrl(blob), omitted: false };
  } catch {
    return { url: null, omitted: true };
  }
}

// --- rendering ---------------------------------------------------------------------------

/** Draws the label in the page and reads it back as a PNG. */
export async function renderLabelImage(drive: LabelDriveSnapshot, format: LabelFormat, opts: RenderOptions = {}): Promise<LabelImage> {
  const dpi = opts.dpi ?? 300;
  const r = dpi / 25.4;
  let logoOmitted = false;
  let logo: string | null = null;
  if (opts.logoUrl) {
    const got = await fetchLogoForPrint(opts.logoUrl);
    logo = got.url;
    logoOmitted = got.omitted;
  }
  const { w, h } = rasterSize(format, dpi);
  const { svg } = labelPicture({ ...opts, drive, format, logoUrl: logo, scale: r / PX_PER_MM });
  const markup = toMarkup(svg);
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(RENDER_FAILED);
  ctx.imageSmoothingEnabled = false;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, w, h);
  const img = await new Promise<HTMLImageElement>((resolve, reject) => {
    const url = URL.createObjectURL(new Blob([markup], { type: "image/svg+xml;charset=utf-8" }));
    const im = new Image();
    im.onload = () => {
      URL.revokeObjectURL(url);
      resolve(im);
    };
    im.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error(RENDER_FAILED));
    };
    im.src = url;
  });
  ctx.drawImage(img, 0, 0, w, h);
  if (opts.mono) {
    const data = ctx.getImageData(0, 0, w, h);
    toMono(data.data);
    ctx.putImageData(data, 0, 0);
  }
  let out = canvas;
  if (opts.rotate90) {
    out = document.createElement("canvas");
    out.width = h;
    out.height = w;
    const c2 = out.getContext("2d");
    if (!c2) throw new Error(RENDER_FAILED);
    c2.imageSmoothingEnabled = false;
    c2.translate(h, 0);
    c2.rotate(Math.PI / 2);
    c2.drawImage(canvas, 0, 0);
  }
  const dataUrl = out.toDataURL("image/png");
  return { dataUrl, base64: dataUrl.slice(dataUrl.indexOf(",") + 1), widthPx: out.width, heightPx: out.height, logoOmitted };
}

/** The format as the Brother raster composes it: the feed length wide, the printable dots high. */
export function brotherRasterFormat(format: LabelFormat, renderDots: number, renderFeedDots: number | null | undefined): LabelFormat {
  const feed = renderFeedDots && renderFeedDots > 0 ? renderFeedDots : Math.round((Math.max(format.widthMm, format.heightMm) * 300) / 25.4);
  return { ...format, widthMm: (feed * 25.4) / 300, heightMm: (renderDots * 25.4) / 300 };
}

/** A Brother QL raster: `renderDots` pixels wide, feed-dots pixels high, 1-bit, turned. */
export function renderBrotherRaster(
  drive: LabelDriveSnapshot,
  format: LabelFormat,
  renderDots: number,
  renderFeedDots: number | null | undefined,
  opts: RenderOptions = {},
): Promise<LabelImage> {
  return renderLabelImage(drive, brotherRasterFormat(format, renderDots, renderFeedDots), {
    ...opts,
    dpi: 300,
    mono: true,
    rotate90: true,
  });
}

/** A DYMO raster: the format at its own size, 300 dpi, 1-bit, not turned. */
export function renderDymoRaster(drive: LabelDriveSnapshot, format: LabelFormat, opts: RenderOptions = {}): Promise<LabelImage> {
  return renderLabelImage(drive, format, { ...opts, dpi: 300, mono: true, rotate90: false });
}

// --- DYMO label document -----------------------------------------------------------------

const DYMO_TEMPLATES: Readonly<Record<string, { id: string; paper: string; long: number; short: number }>> = {
  dymo_30252: { id: "Address", paper: "30252 Address", long: 5040, short: 1620 },
  dymo_30334: { id: "MultiPurpose", paper: "30334 2-1/4 in x 1-1/4 in", long: 3240, short: 1800 },
  dymo_30336: { id: "MultiPurpose", paper: "30336 1 in x 2-1/8 in", long: 3060, short: 1440 },
  dymo_30256: { id: "Shipping", paper: "30256 Shipping", long: 5760, short: 3330 },
  dymo_durable_25x54: { id: "MultiPurpose", paper: "30336 1 in x 2-1/8 in", long: 3060, short: 1440 },
};

export function hasDymoTemplate(formatId: string): boolean {
  return Object.prototype.hasOwnProperty.call(DYMO_TEMPLATES, formatId);
}

/** The DYMO Connect label document carrying one base64 PNG. */
export function buildDymoLabelXml(formatId: string, base64Png: string): string {
  if (!hasDymoTemplate(formatId)) throw new Error("No DYMO template for " + formatId);
  const t = DYMO_TEMPLATES[formatId];
  const png = base64Png.replace(/[^A-Za-z0-9+/=]/g, "");
  return [
    `<?xml version="1.0" encoding="utf-8"?>`,
    `<DieCutLabel Version="8.0" Units="twips">`,
    `  <PaperOrientation>Landscape</PaperOrientation>`,
    `  <Id>${t.id}</Id>`,
    `  <PaperName>${t.paper}</PaperName>`,
    `  <DrawCommands>`,
    `    <RoundRectangle X="0" Y="0" Width="${t.short}" Height="${t.long}" Rx="270" Ry="270" />`,
    `  </DrawCommands>`,
    `  <ObjectInfo>`,
    `    <ImageObject>`,
    `      <Name>Graphic</Name>`,
    `      <ForeColor Alpha="255" Red="0" Green="0" Blue="0" />`,
    `      <BackColor Alpha="0" Red="255" Green="255" Blue="255" />`,
    `      <LinkedObjectName></LinkedObjectName>`,
    `      <Rotation>Rotation0</Rotation>`,
    `      <IsMirrored>False</IsMirrored>`,
    `      <IsVariable>False</IsVariable>`,
    `      <Image>${png}</Image>`,
    `      <ScaleMode>Fill</ScaleMode>`,
    `      <BorderWidth>0</BorderWidth>`,
    `      <BorderColor Alpha="255" Red="0" Green="0" Blue="0" />`,
    `      <HorizontalAlignment>Center</HorizontalAlignment>`,
    `      <VerticalAlignment>Center</VerticalAlignment>`,
    `    </ImageObject>`,
    `    <Bounds X="0" Y="0" Width="${t.long}" Height="${t.short}" />`,
    `  </ObjectInfo>`,
    `</DieCutLabel>`,
  ].join("\n");
}
