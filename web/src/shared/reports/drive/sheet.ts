// The contact sheet: every clip of a snapshot with its stills and caption, grouped by folder, as
// PDF pages (a document of its own or appended to a report), a self-contained HTML page and a
// CSV clip list.
import type { jsPDF } from "jspdf";
import type { ClipMeta } from "../../search/query";
import { printable } from "./fonts";
import { visibleBidiControls } from "../bidi";
import { reportCount, reportDateTime } from "./format";
import {
  CONTENT_W,
  HEADER_Y,
  INK,
  MARGIN,
  MUTED,
  SECONDARY,
  cutToWidth,
  font,
  newReportDocument,
  pageFooter,
  smallCaps,
  width,
} from "./layout";
import { csvField, csvRow } from "../../frame/csv";

export interface SheetClip {
  name: string;
  /** Lower-case extension. */
  ext: string;
  /** Base64 JPEG stills. */
  frames: string[];
  sizeBytes: number | null;
  modifiedMs: number | null;
  meta: ClipMeta | null;
  posterFraction: number | null;
  /** Base64 JPEG of the clapperboard crop. */
  slate: string | null;
  /** The clip's look, when one was applied. */
  look?: string | null;
}

export interface SheetFolder {
  path: string;
  clips: SheetClip[];
}

export interface SheetData {
  title: string;
  driveCragId: string | null;
  capturedAt: string;
  generatedAt: string;
  reportId: string;
  generatedBy: string | null;
  folders: SheetFolder[];
  clipCount: number;
  decodedCount: number;
  truncated: number;
  luts: string[];
  renders: string[];
  showTimecode?: boolean;
  cameraDetail?: boolean;
}

export type SheetProgress = (done: number, total: number) => void;

// ---------------------------------------------------------------- captions

const has = (v: unknown): boolean => v !== null && v !== undefined && String(v).trim() !== "";
const str = (v: unknown): string => (has(v) ? String(v).trim() : "");
const num = (v: unknown): number | null => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
};

const TYPES: Record<string, string> = {
  mxf: "MXF movie",
  mov: "QuickTime movie",
  mp4: "MPEG-4 movie",
  m4v: "MPEG-4 movie",
  mkv: "Matroska movie",
  avi: "AVI movie",
  mts: "AVCHD movie",
  m2ts: "AVCHD movie",
  mpg: "MPEG movie",
  mpeg: "MPEG movie",
  r3d: "RED RAW",
  braw: "Blackmagic RAW",
  ari: "ARRIRAW",
  arx: "ARRIRAW",
  crm: "Canon RAW",
  rmf: "Canon RAW",
  nev: "Nikon RAW",
  dng: "CinemaDNG",
  dpx: "DPX image",
  exr: "OpenEXR image",
  jpg: "JPEG image",
  jpeg: "JPEG image",
  png: "PNG image",
  tif: "TIFF image",
  tiff: "TIFF image",
  cr2: "Canon photo",
  cr3: "Canon photo",
  nef: "Nikon photo",
  arw: "Sony photo",
  raf: "Fuji photo",
  orf: "Olympus photo",
  rw2: "Panasonic photo",
};

export function clipTypeText(ext: string): string {
  const e = ext.toLowerCase();
  return TYPES[e] ?? (e ? `${e.toUpperCase()} file` : "Media file");
}

/** "12.3s", "2m 03.4s", "1h 02m 03s". */
export function clipDuration(s: number): string {
  if (s < 60) return `${s.toFixed(1)}s`;
  const p = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) {
    const t = Math.round(s);
    return `${Math.floor(t / 3600)}h ${p(Math.floor(t / 60) % 60)}m ${p(t % 60)}s`;
  }
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}m ${rest.toFixed(1).padStart(4, "0")}s`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];
/** Decimal units: whole bytes, one decimal for KB, two from MB on. */
export function clipSize(bytes: number): string {
  let v = bytes,
    u = 0;
  while (v >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  return `${v.toFixed(u === 0 ? 0 : u === 1 ? 1 : 2)} ${UNITS[u]}`;
}

const CODECS: Record<string, string> = {
  h264: "H.264",
  hevc: "H.265",
  prores: "ProRes",
  mpeg2video: "MPEG-2",
  mpeg4: "MPEG-4",
  dnxhd: "DNxHD",
  dnxhr: "DNxHR",
  vp9: "VP9",
  av1: "AV1",
  mjpeg: "Motion JPEG",
};
export const codecText = (c: string) => CODECS[c.toLowerCase()] ?? c.toUpperCase();

export function colourSpaceText(v: string): string {
  const k = v.toLowerCase().replace(/[\s._-]/g, "");
  if (k === "bt709" || k === "rec709") return "Rec.709";
  if (k === "bt2020nc" || k === "bt2020ncl" || k === "bt2020") return "Rec.2020";
  if (k === "smpte170m" || k === "bt470bg") return "Rec.601";
  if (k === "unknown" || k === "reserved" || k === "unspecified") return "";
  return v;
}

const fpsText = (f: number) => String(Math.round(f * 100) / 100);

function modifiedText(ms: number | null): string {
  return ms === null || !Number.isFinite(ms) ? "" : reportDateTime(new Date(ms).toISOString());
}

const line = (...parts: string[]) => parts.filter((p) => p !== "").join("  •  ");

/** The caption lines under a clip's name; empty lines are left out. */
export function clipCaption(c: SheetClip, cameraDetail = false): string[] {
  const m: ClipMeta = c.meta ?? {};
  const out: string[] = [];
  out.push(modifiedText(c.modifiedMs));
  const frames = num(m.frameCount);
  const dur = num(m.durationS);
  const length =
    frames !== null
      ? `${reportCount(frames)} frames${dur !== null ? ` (${clipDuration(dur)})` : ""}`
      : dur !== null
        ? clipDuration(dur)
        : "";
  out.push(line(clipTypeText(c.ext), length, c.sizeBytes !== null ? clipSize(c.sizeBytes) : ""));
  const w = num(m.width),
    h = num(m.height);
  const bitrate = num(m.bitrate);
  const fps = num(m.fps);
  out.push(
    line(
      w && h ? `${w}x${h} (${(w / h).toFixed(2)}:1)` : "",
      has(m.codec) ? codecText(str(m.codec)) + (bitrate !== null ? ` (${(bitrate / 8 / 1_000_000).toFixed(2)} MB/s)` : "") : "",
      fps !== null ? `${fpsText(fps)} FPS` : "",
      has(m.colorSpace) ? colourSpaceText(str(m.colorSpace)) : "",
    ),
  );
  const jumps = num(m.timecodeJumps);
  out.push(
    line(
      has(m.timecode) ? `TC ${str(m.timecode)}${jumps ? ` (${jumps} jump${jumps === 1 ? "" : "s"})` : ""}` : "",
      has(m.audioChannels) ? `${str(m.audioChannels)} audio channels` : "",
    ),
  );
  out.push(
    line(
      has(m.scene) ? `Sc ${str(m.scene)}` : "",
      has(m.take) ? `Tk ${str(m.take)}` : "",
      has(m.cameraIndex) ? `Cam ${str(m.cameraIndex)}` : "",
      m.goodTake === true || m.circled === true ? "circled" : "",
    ),
  );
  out.push(str(m.camera));
  out.push(line(str(m.lens), has(m.iso) ? `ISO ${str(m.iso)}` : "", str(m.whiteBalance)));
  if (cameraDetail) {
    out.push(
      line(
        has(m.reel) ? `Reel ${str(m.reel)}` : "",
        str(m.shutterAngle),
        has(m.ndFilter) ? `ND ${str(m.ndFilter)}` : "",
        has(m.focusDistance) ? `Focus ${str(m.focusDistance)}` : "",
      ),
    );
    out.push(line(str(m.look ?? c.look), has(m.anamorphic) ? `Anamorphic ${str(m.anamorphic)}x` : ""));
    out.push(
      line(
        has(m.cameraSerial) ? `Body ${str(m.cameraSerial)}` : "",
        has(m.cameraFirmware) ? `Firmware ${str(m.cameraFirmware)}` : "",
        has(m.mediaSerial) ? `Card ${str(m.mediaSerial)}` : "",
        has(m.lensSerial) ? `Lens ${str(m.lensSerial)}` : "",
      ),
    );
    out.push(has(m.umid) ? `UMID …${str(m.umid).slice(-12)}` : "");
    out.push(line(has(m.codecProfile) && str(m.codecProfile) !== str(m.codec) ? str(m.codecProfile) : "", str(m.audioCodec)));
    const base = c.name.replace(/\.[^.]*$/, "");
    out.push(has(m.clipName) && str(m.clipName) !== c.name && str(m.clipName) !== base ? str(m.clipName) : "");
  }
  return out.filter((l) => l !== "");
}

// ---------------------------------------------------------------- burned-in timecodes

export interface Timecode {
  frames: number;
  dropFrame: boolean;
}

/** Reads "HH:MM:SS:FF" (";" before the frames marks drop-frame) at the whole `rate`. */
export function parseTimecode(tc: string, rate: number): Timecode | null {
  const m = /^(\d{1,2}):(\d{1,2}):(\d{1,2})([:;.,])(\d{1,3})$/.exec(tc.trim());
  if (!m) return null;
  const [h, mi, s, f] = [m[1], m[2], m[3], m[5]].map(Number);
  const dropFrame = m[4] === ";" && rate % 30 === 0;
  let frames = ((h * 60 + mi) * 60 + s) * rate + f;
  if (dropFrame) {
    const minutes = h * 60 + mi;
    frames -= (rate / 15) * (minutes - Math.floor(minutes / 10));
  }
  return { frames, dropFrame: m[4] === ";" ? true : false };
}

/** A frame count as "HH:MM:SS:FF" (hours modulo 24), ";" before the frames for drop-frame. */
export function formatTimecode(count: number, rate: number, dropFrame: boolean): string {
  let n = Math.max(0, Math.round(count));
  if (dropFrame && rate % 30 === 0) {
    const drop = rate / 15;
    const per10 = rate * 600 - drop * 9;
    const perMin = rate * 60 - drop;
    const d = Math.floor(n / per10);
    const m = n % per10;
    n += drop * 9 * d + (m > drop ? drop * Math.floor((m - drop) / perMin) : 0);
  }
  const p = (v: number) => String(v).padStart(2, "0");
  const f = n % rate;
  const s = Math.floor(n / rate) % 60;
  const mi = Math.floor(n / (rate * 60)) % 60;
  const h = Math.floor(n / (rate * 3600)) % 24;
  return `${p(h)}:${p(mi)}:${p(s)}${dropFrame ? ";" : ":"}${p(f)}`;
}

/** The fractions of the duration the n shown stills are assumed at. */
export function stillFractions(n: number, durationS: number | null, posterFraction: number | null): number[] {
  if (n <= 0) return [];
  const out =
    n <= 1 || (durationS !== null && durationS <= 1)
      ? Array.from({ length: n }, () => 0.5)
      : Array.from({ length: n }, (_, i) => 0.12 + (i * 0.76) / (n - 1));
  if (posterFraction !== null && posterFraction !== undefined && Number.isFinite(posterFraction)) out[0] = posterFraction;
  return out;
}

/** The burned-in labels of the clip's n stills, or nulls when they cannot be known. */
export function stillTimecodes(meta: ClipMeta | null, n: number, posterFraction: number | null, showTimecode = true): (string | null)[] {
  const none = Array.from({ length: n }, () => null);
  if (!showTimecode || !meta || !has(meta.timecode)) return none;
  const fps = num(meta.fps),
    dur = num(meta.durationS);
  if (fps === null || fps <= 0 || dur === null) return none;
  const rate = Math.round(fps);
  const start = parseTimecode(str(meta.timecode), rate);
  if (!start) return none;
  return stillFractions(n, dur, posterFraction).map((f) => formatTimecode(start.frames + Math.round(f * dur * fps), rate, start.dropFrame));
}

// ---------------------------------------------------------------- PDF

export const CAPTION_W = 54;
export const STILLS_X = MARGIN + CAPTION_W + 5;
export const STILLS_W = 107;

/** Cells per row (stills plus slate, 1..5), and each cell's width and height in millimetres. */
export function cellGeometry(folders: readonly SheetFolder[]): { cols: number; w: number; h: number } {
  let most = 1;
  for (const f of folders) for (const c of f.clips) most = Math.max(most, c.frames.length + (c.slate ? 1 : 0));
  const cols = Math.min(5, Math.max(1, most));
  const w = Math.min((STILLS_W - 2 * (cols - 1)) / cols, 103 / 3);
  return { cols, w, h: (w * 9) / 16 };
}

const plural = (n: number, w: string) => `${reportCount(n)} ${w}${n === 1 ? "" : "s"}`;

export function sheetFooterText(s: SheetData): string {
  return `${s.reportId}  ·  ${plural(s.clipCount, "clip")}  ·  ${reportCount(s.decodedCount)} with preview${s.truncated > 0 ? `  ·  +${reportCount(s.truncated)} not shown` : ""}`;
}

const yieldToLoop = () => new Promise<void>((r) => setTimeout(r, 0));

/** Whether a text is plain base64 (what the stills must be before they reach a page). */
export function isBase64(s: unknown): s is string {
  return typeof s === "string" && s.length > 0 && s.length % 4 === 0 && /^[A-Za-z0-9+/]+={0,2}$/.test(s);
}

/** Removes a separator left dangling at a cut line's end. */
const cutCaption = (doc: jsPDF, text: string, w: number) =>
  cutToWidth(doc, text, w)
    .replace(/\s*•\s*…$/, "…")
    .replace(/\s*•$/, "");

class SheetPages {
  y = 0;
  constructor(
    readonly doc: jsPDF,
    readonly s: SheetData,
    public page: number,
    readonly fresh: boolean,
  ) {}

  decorate(): void {
    smallCaps(this.doc, "Contact sheet", 188, HEADER_Y, { align: "right" });
    pageFooter(this.doc, sheetFooterText(this.s), this.page);
  }

  start(): void {
    if (!this.fresh) this.doc.addPage();
    this.decorate();
  }

  next(): void {
    this.doc.addPage();
    this.page++;
    this.decorate();
    this.y = 26;
  }
}

function drawLabel(doc: jsPDF, text: string, right: number, bottom: number): void {
  font(doc, "PlexMono", "normal", 4.6, [235, 238, 242]);
  const w = doc.getTextWidth(text) + 1.6;
  doc.setFillColor(15, 18, 24);
  doc.rect(right - w, bottom - 2.8, w, 2.8, "F");
  doc.text(text, right - w + 0.8, bottom - 0.8);
}

function drawCell(doc: jsPDF, x: number, y: number, w: number, h: number, jpeg: string | null, label: string | null): void {
  doc.setFillColor(238, 240, 243);
  doc.rect(x, y, w, h, "F");
  if (!jpeg || !isBase64(jpeg)) return;
  try {
    const p = doc.getImageProperties("data:image/jpeg;base64," + jpeg);
    const scale = Math.min(w / p.width, h / p.height);
    const iw = p.width * scale,
      ih = p.height * scale;
    const ix = x + (w - iw) / 2,
      iy = y + (h - ih) / 2;
    doc.addImage("data:image/jpeg;base64," + jpeg, "JPEG", ix, iy, iw, ih, undefined, "FAST");
    if (label) drawLabel(doc, label, ix + iw, iy + ih);
  } catch {
    /* an image the writer cannot draw leaves its cell grey */
  }
}

/** Adds the sheet's pages; `firstPage` 1 draws on page 1 of a fresh document, otherwise pages are
 * appended after the document's last page. Answers the last page's number. */
export async function layoutContactSheet(doc: jsPDF, sheet: SheetData, firstPage: number, progress?: SheetProgress): Promise<number> {
  const fresh = firstPage === 1 && doc.getNumberOfPages() === 1;
  const p = new SheetPages(doc, sheet, firstPage, fresh);
  p.start();
  // header
  let size = 18;
  font(doc, "PlexCond", "bold", size, INK);
  while (size > 10 && width(doc, sheet.title) > CONTENT_W) {
    size -= 1;
    doc.setFontSize(size);
  }
  doc.text(cutToWidth(doc, sheet.title, CONTENT_W), MARGIN, 29);
  font(doc, "PlexMono", "normal", 6.5, MUTED);
  const sub =
    [sheet.driveCragId, `Snapshot ${reportDateTime(sheet.capturedAt)}`].filter(Boolean).join("  ·  ") +
    (sheet.generatedBy ? `  ·  by ${sheet.generatedBy}` : "");
  doc.text(cutToWidth(doc, sub, CONTENT_W), MARGIN, 35);
  let last = 35;
  if (sheet.luts.length > 0) {
    last = 41;
    font(doc, "PlexSans", "normal", 7, SECONDARY);
    doc.text(cutToWidth(doc, "Color conversion:  " + sheet.luts.join("   ·   "), CONTENT_W), MARGIN, last);
    if (sheet.renders.length > 0) {
      last += 3.8;
      doc.text(cutToWidth(doc, "Rendered via:  " + sheet.renders.join("   ·   "), CONTENT_W), MARGIN, last);
    }
  } else if (sheet.renders.length > 0) {
    last = 41;
    font(doc, "PlexSans", "normal", 7, SECONDARY);
    doc.text(cutToWidth(doc, "Rendered via:  " + sheet.renders.join("   ·   "), CONTENT_W), MARGIN, last);
  }
  p.y = last + 8;
  const folders = sheet.folders.filter((f) => f.clips.length > 0);
  if (folders.length === 0) {
    font(doc, "PlexSans", "normal", 9, SECONDARY);
    doc.text("No media clips found in this snapshot.", MARGIN, last + 6);
    return p.page;
  }
  const g = cellGeometry(folders);
  const total = folders.reduce((n, f) => n + f.clips.length, 0);
  let done = 0;
  const rowHeight = (lines: number) => Math.max(g.h, 24, 6.6 + 3.1 * lines + 1.5);
  const band = (text: string) => {
    font(doc, "PlexSans", "bold", 7.5, INK);
    doc.text(cutToWidth(doc, text, CONTENT_W), MARGIN, p.y + 3);
    doc.setDrawColor(223, 227, 233);
    doc.setLineWidth(0.2);
    doc.line(MARGIN, p.y + 4.8, 188, p.y + 4.8);
    p.y += 9;
  };
  for (const f of folders) {
    const name = f.path || sheet.title;
    const firstCaption = clipCaption(f.clips[0], sheet.cameraDetail);
    if (p.y + 9 + rowHeight(firstCaption.length) > 272) p.next();
    band(name);
    for (const c of f.clips) {
      const caption = clipCaption(c, sheet.cameraDetail);
      const h = rowHeight(caption.length);
      if (p.y + h > 272) {
        p.next();
        band(`${name}  (continued)`);
      }
      const top = p.y;
      font(doc, "PlexSans", "bold", 8, INK);
      doc.text(cutToWidth(doc, c.name, CAPTION_W), MARGIN, top + 3);
      font(doc, "PlexSans", "normal", 6.2, SECONDARY);
      caption.forEach((l, i) => doc.text(cutCaption(doc, l, CAPTION_W), MARGIN, top + 6.6 + 3.1 * i));
      const stills = c.frames;
      const labels = stillTimecodes(c.meta, stills.length, c.posterFraction, sheet.showTimecode !== false);
      const cells: { jpeg: string | null; label: string | null }[] = [];
      if (c.slate) cells.push({ jpeg: c.slate, label: "SLATE" });
      stills.forEach((s, i) => cells.push({ jpeg: s, label: labels[i] }));
      if (cells.length === 0) {
        drawCell(doc, STILLS_X, top, g.w, g.h, null, null);
        font(doc, "PlexSans", "bold", 7, MUTED);
        doc.text(printable(c.ext ? c.ext.toUpperCase() : "NO PREVIEW"), STILLS_X + g.w / 2, top + g.h / 2 + 1, { align: "center" });
      } else {
        cells.slice(0, g.cols).forEach((cell, i) => drawCell(doc, STILLS_X + i * (g.w + 2), top, g.w, g.h, cell.jpeg, cell.label));
      }
      p.y += h + 4;
      done++;
      progress?.(done, total);
      if (done % 5 === 0) await yieldToLoop();
    }
    p.y += 2;
  }
  return p.page;
}

/** The contact sheet as a PDF of its own. */
export async function renderContactSheetPdf(sheet: SheetData, progress?: SheetProgress): Promise<Uint8Array> {
  const doc = newReportDocument();
  await layoutContactSheet(doc, sheet, 1, progress);
  return new Uint8Array(doc.output("arraybuffer"));
}

// ---------------------------------------------------------------- HTML

/** Escapes text for HTML content and double-quoted attributes. */
export function escapeHtml(v: unknown): string {
  return visibleBidiControls(String(v ?? ""))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const FILTER_SCRIPT = `
(function(){
  var box=document.getElementById("zoom"),img=box.querySelector("img");
  function open(src){img.src=src;box.hidden=false;box.focus();}
  function close(){box.hidden=true;img.removeAttribute("src");}
  document.querySelectorAll(".still img").forEach(function(el){
    el.addEventListener("click",function(){open(el.src);});
    el.addEventListener("keydown",function(e){if(e.key==="Enter"||e.key===" "){e.preventDefault();open(el.src);}});
  });
  box.addEventListener("click",close);
  document.addEventListener("keydown",function(e){if(e.key==="Escape"&&!box.hidden)close();});
  var q=document.getElementById("filter");
  q.addEventListener("input",function(){
    var t=q.value.trim().toLowerCase();
    document.querySelectorAll("section.folder").forEach(function(sec){
      var shown=0;
      sec.querySelectorAll(".clip").forEach(function(c){
        var hit=t===""||(c.getAttribute("data-name")||"").toLowerCase().indexOf(t)!==-1;
        c.hidden=!hit;if(hit)shown++;
      });
      sec.hidden=shown===0;
    });
  });
})();`;

const CSS = `
[hidden]{display:none!important}:root{color-scheme:dark}body{margin:0;background:#0f1218;color:#e6e9ee;font:13px/1.45 -apple-system,system-ui,sans-serif}
header{position:sticky;top:0;z-index:2;background:#151a22;padding:14px 22px;border-bottom:1px solid #262d38}
h1{margin:0 0 4px;font-size:20px}.sub,.lines{color:#9aa4b2;font-size:12px}input{margin-top:8px;padding:6px 8px;width:280px;background:#0f1218;color:inherit;border:1px solid #333c49;border-radius:6px}
.band{position:sticky;top:96px;z-index:1;background:#1b212b;padding:6px 22px;font-weight:600}
.clip{display:flex;gap:16px;padding:10px 22px;border-bottom:1px solid #1e242e}.cap{width:230px;flex:none}.cap b{display:block;word-break:break-all}
.cap div{color:#9aa4b2;font-size:11px}.grid{display:grid;gap:6px;flex:1}.still{position:relative;max-width:240px;aspect-ratio:16/9;background:#1e242e;display:flex;align-items:center;justify-content:center}
.still img{max-width:100%;max-height:100%;object-fit:contain;cursor:zoom-in}.tc{position:absolute;right:2px;bottom:2px;font:10px monospace;background:#0f1218;padding:0 3px}
.ph{color:#7b8695;font-weight:600}footer{padding:18px 22px;color:#7b8695}
#zoom{position:fixed;inset:0;background:rgba(0,0,0,.8);display:flex;align-items:center;justify-content:center;z-index:5}#zoom[hidden]{display:none}#zoom img{max-width:92vw;max-height:92vh}`;

/** The HTML page: one self-contained document, stills embedded, a small filter/zoom script.
 * Data reaches the page only as escaped text or double-quoted attributes; stills only when they
 * are plain base64. */
export function contactSheetHtml(sheet: SheetData): string {
  const g = cellGeometry(sheet.folders);
  const sub = [
    sheet.driveCragId,
    `Snapshot ${reportDateTime(sheet.capturedAt)}`,
    `${plural(sheet.clipCount, "clip")} · ${reportCount(sheet.decodedCount)} with preview`,
    sheet.truncated > 0 ? `+${reportCount(sheet.truncated)} not shown` : null,
    sheet.generatedBy ? `by ${sheet.generatedBy}` : null,
  ]
    .filter(Boolean)
    .join("  ·  ");
  const dot = "\u00a0·\u00a0";
  const lines = [
    sheet.luts.length ? `<div class="lines">Color Conversion: ${sheet.luts.map(escapeHtml).join(dot)}</div>` : "",
    sheet.renders.length ? `<div class="lines">Rendered via: ${sheet.renders.map(escapeHtml).join(dot)}</div>` : "",
  ].join("");
  const sections = sheet.folders
    .filter((f) => f.clips.length > 0)
    .map((f) => {
      const clips = f.clips
        .map((c) => {
          const labels = stillTimecodes(c.meta, c.frames.length, c.posterFraction, sheet.showTimecode !== false);
          const cells: string[] = [];
          if (isBase64(c.slate))
            cells.push(
              `<div class="still"><img tabindex="0" alt="Slate" src="data:image/jpeg;base64,${c.slate}"><span class="tc">SLATE</span></div>`,
            );
          c.frames.forEach((fr, i) => {
            if (!isBase64(fr)) return;
            cells.push(
              `<div class="still"><img tabindex="0" alt="Still ${i + 1}" src="data:image/jpeg;base64,${fr}">${labels[i] ? `<span class="tc">${escapeHtml(labels[i])}</span>` : ""}</div>`,
            );
          });
          if (cells.length === 0)
            cells.push(`<div class="still"><span class="ph">${escapeHtml(c.ext ? c.ext.toUpperCase() : "NO PREVIEW")}</span></div>`);
          const cap = clipCaption(c, sheet.cameraDetail)
            .map((l) => `<div>${escapeHtml(l)}</div>`)
            .join("");
          return `<div class="clip" data-name="${escapeHtml(c.name)}"><div class="cap"><b>${escapeHtml(c.name)}</b>${cap}</div><div class="grid" style="grid-template-columns:repeat(${g.cols},minmax(0,240px))">${cells.join("")}</div></div>`;
        })
        .join("\n");
      return `<section class="folder"><div class="band">${escapeHtml(f.path || sheet.title)}</div>\n${clips}\n</section>`;
    })
    .join("\n");
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>${escapeHtml(sheet.title)} — Contact Sheet</title><style>${CSS}</style></head>
<body><header><h1>${escapeHtml(sheet.title)}</h1><div class="sub">${escapeHtml(sub)}</div>${lines}<input id="filter" type="search" placeholder="Filter clips…" aria-label="Filter clips"></header>
<main>
${sections}
</main>
<footer>Generated via Fennel Crag · read-only contact sheet</footer>
<div id="zoom" hidden tabindex="-1"><img alt=""></div>
<script>${FILTER_SCRIPT}</script>
</body></html>
`;
}

// ---------------------------------------------------------------- CSV

export const CSV_COLUMNS = [
  "Folder",
  "File",
  "Type",
  "Size (bytes)",
  "Width",
  "Height",
  "Aspect",
  "Duration (s)",
  "FPS",
  "Codec",
  "Codec profile",
  "Color space",
  "Bitrate (bps)",
  "Audio ch",
  "Audio codec",
  "Timecode",
  "TC discontinuities",
  "Scene",
  "Take",
  "Circled",
  "Camera index",
  "Reel",
  "Clip name",
  "Camera",
  "Lens",
  "ISO",
  "Aperture",
  "Shutter",
  "Shutter angle",
  "Focal length",
  "Focus distance",
  "ND",
  "Exposure",
  "White balance",
  "Look",
  "Anamorphic",
  "Camera serial",
  "Camera firmware",
  "Media serial",
  "UMID",
  "Lens serial",
  "Production",
  "Director",
  "DoP",
  "Notes",
  "Captured",
  "GPS",
  "Frames",
] as const;

/** One CSV value: the shared writer's field (formula-like starts get a leading "'", then quoting). */
export const csvValue = csvField;

const raw = (v: unknown) => (v === null || v === undefined ? "" : Array.isArray(v) ? v.join(" ") : String(v));

/** The CSV clip list, CR LF line ends (also after the last line). */
export function contactSheetCsv(sheet: SheetData): string {
  const rows: string[] = [csvRow(CSV_COLUMNS)];
  for (const f of sheet.folders)
    for (const c of f.clips) {
      const m: ClipMeta = c.meta ?? {};
      const w = num(m.width),
        h = num(m.height),
        d = num(m.durationS),
        fps = num(m.fps);
      const vals = [
        f.path,
        c.name,
        c.ext.toUpperCase(),
        c.sizeBytes ?? "",
        w ?? "",
        h ?? "",
        w && h ? `${(w / h).toFixed(2)}:1` : "",
        d !== null ? d.toFixed(3) : "",
        fps !== null ? fps.toFixed(3) : "",
        m.codec,
        m.codecProfile,
        m.colorSpace,
        m.bitrate,
        m.audioChannels,
        m.audioCodec,
        m.timecode,
        m.timecodeJumps,
        m.scene,
        m.take,
        m.goodTake === true || m.circled === true ? "yes" : "",
        m.cameraIndex,
        m.reel,
        m.clipName,
        m.camera,
        m.lens,
        m.iso,
        m.aperture,
        m.shutter,
        m.shutterAngle,
        m.focalLength,
        m.focusDistance,
        m.ndFilter,
        m.exposureBias,
        m.whiteBalance,
        m.look ?? c.look,
        m.anamorphic,
        m.cameraSerial,
        m.cameraFirmware,
        m.mediaSerial,
        m.umid,
        m.lensSerial,
        m.production,
        m.director,
        m.dop,
        m.notes,
        m.dateTaken,
        m.gps,
        c.frames.length,
      ];
      rows.push(csvRow(vals.map(raw)));
    }
  return rows.join("\r\n") + "\r\n";
}
