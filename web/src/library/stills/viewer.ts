// The still viewer's rules: frame positions, shuttle speeds, the position label (timecode aware),
// export names, a clip's opening squeeze, the information rows, and the native wrappers of the
// single-frame commands.
import { chosenOrExplained, invoke, emit } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { decoderFor, extOf, type Decoder } from "../../shared/capture/clips";
import { SQUEEZES } from "../../shared/capture/groups";
import { lookFields } from "../../shared/looks/looks";
import { uploadCapture } from "../../shared/stills";
import { readSettings } from "../../shared/settings/store";

export { SQUEEZES };

export const decoderOfName = (name: string): Decoder => decoderFor(name) ?? "native";

/** Whether a clip can be shown in its camera log render. */
export const canRenderLog = (name: string) => ["r3d", "braw", "canonraw", "arriraw"].includes(decoderOfName(name)) || extOf(name) === "mxf";

/** The frame index and the decoded fraction (the frame's centre) of a position. */
export function framePosition(f: number, frameCount: number): { index: number; fraction: number } {
  const x = Math.min(1, Math.max(0, f));
  if (frameCount > 1) {
    const index = Math.min(frameCount - 1, Math.floor(x * frameCount));
    return { index, fraction: (index + 0.5) / frameCount };
  }
  return { index: 0, fraction: Math.round(x * 1000) / 1000 };
}

/**
 * Where stored frame `i` of `count` was taken, as a fraction of the clip: the capture spreads
 * its frames from 12 % to 88 % of the clip, a single frame sits at the middle.
 */
export function storedFrameFraction(i: number, count: number): number {
  if (count < 2) return 0.5;
  return 0.12 + i * (0.76 / (count - 1));
}

/** The shuttle rate after L (+1) or J (−1): starts at ±1×, doubles up to 8× the same way. */
export function shuttle(rate: number, dir: 1 | -1): number {
  if (rate === 0 || Math.sign(rate) !== dir) return dir;
  return dir * Math.min(8, Math.abs(rate) * 2);
}

interface Tc {
  frames: number;
  drop: boolean;
}
function parseTimecode(tc: string, fps: number): Tc | null {
  const m = /^(\d{1,2}):(\d{2}):(\d{2})([:;.,])(\d{2,3})$/.exec(tc.trim());
  if (!m) return null;
  const base = Math.round(fps);
  const drop = m[4] === ";" || m[4] === ",";
  const [h, mi, s, fr] = [m[1], m[2], m[3], m[5]].map(Number);
  let frames = ((h * 60 + mi) * 60 + s) * base + fr;
  if (drop) {
    const dropN = Math.round(fps * 0.066666);
    const totalMinutes = h * 60 + mi;
    frames -= dropN * (totalMinutes - Math.floor(totalMinutes / 10));
  }
  return { frames, drop };
}
function formatTimecode(frames: number, fps: number, drop: boolean): string {
  const base = Math.round(fps);
  let f = frames;
  if (drop) {
    const dropN = Math.round(fps * 0.066666);
    const per10 = base * 600 - dropN * 9;
    const d = Math.floor(f / per10);
    const m = f % per10;
    f += dropN * 9 * d + (m > dropN ? dropN * Math.floor((m - dropN) / (base * 60 - dropN)) : 0);
  }
  const p = (n: number) => String(n).padStart(2, "0");
  const ff = f % base,
    s = Math.floor(f / base) % 60,
    mi = Math.floor(f / base / 60) % 60,
    h = Math.floor(f / base / 3600) % 24;
  return p(h) + ":" + p(mi) + ":" + p(s) + (drop ? ";" : ":") + p(ff);
}

/** The timecode of a frame index (counting index + 1), or null when the start is unreadable. */
export function frameTimecode(start: string, fps: number, index: number): string | null {
  if (!(fps > 0)) return null;
  const tc = parseTimecode(start, fps);
  if (!tc) return null;
  const add = Math.round(((index + 1) / fps) * fps);
  return formatTimecode(tc.frames + add, fps, tc.drop);
}

/** The position label: the timecode, else "Frame i of n", else the percentage. */
export function positionLabel(p: { fraction: number; index: number; frameCount: number; fps: number; timecode: string | null }): string {
  if (p.timecode && p.fps > 0) {
    const tc = frameTimecode(p.timecode, p.fps, p.index);
    if (tc) return tc;
  }
  if (p.frameCount > 1) return "Frame " + (p.index + 1) + " of " + p.frameCount;
  return Math.round(p.fraction * 100) + "%";
}
/** The time from the clip's start, "m:ss.ss". */
export function elapsedLabel(fraction: number, frameCount: number, fps: number): string {
  const t = fps > 0 ? (fraction * frameCount) / fps : 0;
  const m = Math.floor(t / 60);
  return m + ":" + (t - m * 60).toFixed(2).padStart(5, "0");
}

/** The save dialog's default name of an exported frame. */
export function exportName(fileName: string, format: "jpeg" | "tiff", at: { timecode?: string | null; index?: number | null }): string {
  const dot = fileName.lastIndexOf(".");
  let stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  if (at.timecode) stem += "_" + at.timecode.replace(/[:;]/g, "-");
  else if (at.index !== undefined && at.index !== null) stem += "_f" + String(at.index + 1).padStart(6, "0");
  return stem + (format === "jpeg" ? ".jpg" : ".tif");
}

/** A clip's opening squeeze from its stored entry and declared squeeze; null to use the window's. */
export function initialSqueeze(stored: string | null | undefined, declared: number | null | undefined): string | null {
  if (!stored) return null;
  if (stored === "auto") return "auto";
  if (stored === "off") return null;
  const fill = stored.startsWith("fill:");
  if (fill && typeof declared === "number" && declared > 1.01 && declared < 4) return "auto";
  const n = Number(fill ? stored.slice(5) : stored);
  const hit = SQUEEZES.find((s) => Number(s) === n);
  return Number.isFinite(n) && hit ? hit : null;
}

/** "Saved JPEG · 1920×1080", "Saved 16-bit TIFF · … · kept in library". */
export function exportNote(
  format: "jpeg" | "tiff",
  r: { width: number; height: number; bitDepth?: number; master?: unknown },
  askedMaster: boolean,
): string {
  let t = "Saved " + (format === "jpeg" ? "JPEG" : (r.bitDepth ?? 8) + "-bit TIFF") + " · " + r.width + "×" + r.height;
  if (askedMaster) t += r.master != null ? " · kept in library" : " · library copy failed";
  return t;
}

// --- information rows -----------------------------------------------------------------------

const DEC = ["B", "KB", "MB", "GB", "TB", "PB"];
export function decimalSize(bytes: number): string {
  let v = bytes,
    u = 0;
  while (v >= 1000 && u < DEC.length - 1) {
    v /= 1000;
    u++;
  }
  return v.toFixed(2) + " " + DEC[u];
}
const gcd = (a: number, b: number): number => (b ? gcd(b, a % b) : a);
function duration(s: number): string {
  const t = Math.round(s),
    p = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(t / 3600),
    m = Math.floor(t / 60) % 60,
    sec = t % 60;
  return h > 0 ? p(h) + ":" + p(m) + ":" + p(sec) : p(m) + ":" + p(sec);
}
const ORIENT = [
  "",
  "",
  "Flipped horizontal",
  "Rotated 180°",
  "Flipped vertical",
  "Transposed",
  "Rotated 90° CW",
  "Transverse",
  "Rotated 90° CCW",
];
const TYPES: Record<string, string> = {
  mov: "QuickTime movie",
  mp4: "MPEG-4 movie",
  m4v: "MPEG-4 movie",
  mxf: "MXF movie",
  avi: "AVI movie",
  mts: "AVCHD movie",
  m2ts: "AVCHD movie",
  mpg: "MPEG movie",
  mpeg: "MPEG movie",
  mkv: "Matroska movie",
  r3d: "RED RAW clip",
  nev: "RED RAW clip",
  braw: "Blackmagic RAW clip",
  ari: "ARRIRAW frame",
  arx: "ARRIRAW frame",
  crm: "Canon RAW clip",
  rmf: "Canon RAW frame",
  jpg: "JPEG image",
  jpeg: "JPEG image",
  png: "PNG image",
  tif: "TIFF image",
  tiff: "TIFF image",
  heic: "HEIC image",
  heif: "HEIF image",
  dng: "DNG image",
  dpx: "DPX image",
  exr: "OpenEXR image",
};
export const typeName = (name: string) => TYPES[extOf(name)] ?? (extOf(name) ? extOf(name).toUpperCase() + " file" : "File");

export type Meta = Record<string, unknown>;
/** The snapshot's metadata with the stored entry's non-empty values laid over it. */
export function mergeMeta(snapshot: Meta | null | undefined, stored: Meta | null | undefined): Meta {
  const out: Meta = { ...(snapshot ?? {}) };
  for (const [k, v] of Object.entries(stored ?? {})) if (v !== null && v !== undefined && v !== "") out[k] = v;
  return out;
}

const has = (v: unknown) => v !== null && v !== undefined && v !== "";
export function metaRows(m: Meta, mapShown = false): [string, string][] {
  const rows: [string, string][] = [];
  const add = (label: string, v: unknown) => {
    if (has(v)) rows.push([label, String(v)]);
  };
  const w = Number(m.width),
    h = Number(m.height);
  if (w > 0 && h > 0) {
    const g = gcd(w, h);
    rows.push(["Resolution", `${w} × ${h} (${w / g}:${h / g})`]);
  }
  if (has(m.anamorphic)) add("Anamorphic", "×" + m.anamorphic);
  if (typeof m.durationS === "number") add("Duration", duration(m.durationS));
  add("Codec", m.codec);
  if (has(m.codecProfile) && m.codecProfile !== m.codec) add("Codec profile", m.codecProfile);
  add("Color space", m.colorSpace);
  if (has(m.bitDepth)) add("Bit depth", m.bitDepth + "-bit");
  if (typeof m.fps === "number") add("Frame rate", m.fps.toFixed(2) + " fps");
  if (typeof m.bitrate === "number")
    add("Bitrate", m.bitrate >= 1e6 ? (m.bitrate / 1e6).toFixed(1) + " Mb/s" : Math.round(m.bitrate / 1e3) + " kb/s");
  const audio = [has(m.audioChannels) ? m.audioChannels + " ch" : null, has(m.audioCodec) ? String(m.audioCodec) : null].filter(Boolean);
  if (audio.length) add("Audio", audio.join(" · "));
  if (typeof m.timecodeJumps === "number")
    add("Timecode track", m.timecodeJumps === 0 ? "continuous" : m.timecodeJumps + " discontinuit" + (m.timecodeJumps === 1 ? "y" : "ies"));
  for (const [l, k] of [
    ["Camera", "camera"],
    ["Camera index", "cameraIndex"],
    ["Camera serial", "cameraSerial"],
    ["Camera firmware", "cameraFirmware"],
    ["Reel", "reel"],
    ["Media serial", "mediaSerial"],
    ["UMID", "umid"],
    ["Clip", "clipName"],
    ["Scene", "scene"],
    ["Take", "take"],
  ])
    add(l, m[k]);
  if (m.goodTake === true) add("Circle take", "Yes");
  for (const [l, k] of [
    ["Lens", "lens"],
    ["Lens serial", "lensSerial"],
    ["Focal length", "focalLength"],
    ["Focus distance", "focusDistance"],
  ])
    add(l, m[k]);
  if (has(m.aperture)) add(/^\s*t/i.test(String(m.aperture)) ? "T-stop" : "Aperture", m.aperture);
  for (const [l, k] of [
    ["ISO", "iso"],
    ["Shutter angle", "shutterAngle"],
    ["Shutter", "shutter"],
    ["ND", "ndFilter"],
    ["Exposure", "exposureBias"],
    ["White balance", "whiteBalance"],
    ["Look", "look"],
  ])
    add(l, m[k]);
  if (has(m.dateTaken))
    add("Captured", String(m.dateTaken) + (has(m.subSec) ? "." + m.subSec : "") + (has(m.timeZone) ? " UTC" + m.timeZone : ""));
  if (!mapShown) add("Location", m.gps);
  if (typeof m.heading === "number") add("Direction", Math.round(m.heading) + "°");
  add("Place", m.place);
  if (typeof m.orientation === "number" && m.orientation >= 2 && m.orientation <= 8) add("Orientation", ORIENT[m.orientation]);
  for (const [l, k] of [
    ["Timecode", "timecode"],
    ["Production", "production"],
    ["Director", "director"],
    ["Cinematographer", "dop"],
    ["Notes", "notes"],
  ])
    add(l, m[k]);
  if (typeof m.rating === "number") add("Rating", m.rating < 0 ? "Rejected" : "★".repeat(m.rating));
  for (const [l, k] of [
    ["Label", "label"],
    ["Title", "title"],
    ["Caption", "caption"],
    ["Keywords", "keywords"],
    ["Creator", "creator"],
    ["Contact", "creatorContact"],
    ["Credit", "credit"],
    ["Copyright", "copyright"],
    ["Usage terms", "usageTerms"],
    ["Comment", "comment"],
  ])
    add(l, m[k]);
  if (m.metaSource === "neofinder") add("Source", "NeoFinder catalog");
  return rows;
}

/** Every information row of a file: type, folder, metadata, size and times. */
export function infoRows(
  file: { treePath: string; size?: number | null; created?: number | null; modified?: number | null },
  meta: Meta,
  mapShown = false,
): [string, string][] {
  const name = file.treePath.slice(file.treePath.lastIndexOf("/") + 1);
  const rows: [string, string][] = [["Type", typeName(name)]];
  const parts = file.treePath.split("/");
  if (parts.length > 2) rows.push(["Where", parts.slice(1, -1).join("/")]);
  rows.push(...metaRows(meta, mapShown));
  if (typeof file.size === "number") rows.push(["Size", decimalSize(file.size)]);
  if (typeof file.created === "number") rows.push(["Created", new Date(file.created).toLocaleString()]);
  if (typeof file.modified === "number") rows.push(["Modified", new Date(file.modified).toLocaleString()]);
  return rows;
}

// --- native wrappers --------------------------------------------------------------------------

export interface ViewLook {
  lutPath: string;
  cdlPath: string;
  colorMode: string;
  sourceColorSpace?: string;
}

export const decodeFrame = (path: string, fraction: number, anamorphic: string | null, log: boolean, look: ViewLook) =>
  invoke<string>("decode_frame_preview", { path, decoder: decoderOfName(path), fraction, anamorphic, log, ...lookFields(look) });

export async function clipTimeline(path: string): Promise<{ frameCount: number; fps: number; timecode: string | null }> {
  try {
    const t = await invoke<{ frameCount?: number; fps?: number; timecode?: string | null }>("clip_timeline", {
      path,
      decoder: decoderOfName(path),
    });
    return { frameCount: t?.frameCount ?? 0, fps: t?.fps ?? 0, timecode: t?.timecode ?? null };
  } catch {
    return { frameCount: 0, fps: 0, timecode: null };
  }
}

export interface ClipIdentity {
  driveId: string;
  treePath: string;
  size: number;
  mtimeMs: number;
}

/** Asks for a destination and exports; null when the dialog was dismissed. */
export async function exportFrame(a: {
  path: string;
  video: boolean;
  fraction: number;
  anamorphic: string | null;
  format: "jpeg" | "tiff";
  log: boolean;
  look: ViewLook;
  keep: ClipIdentity | null;
  defaultName: string;
}): Promise<{ width: number; height: number; bitDepth?: number; master?: unknown } | null> {
  const jpeg = a.format === "jpeg";
  const outPath = await chosenOrExplained(
    await invoke<string | null>("plugin:dialog|save", {
      options: {
        title: jpeg ? "Export still (JPEG)" : "Export still (TIFF)",
        defaultPath: a.defaultName,
        filters: [jpeg ? { name: "JPEG image", extensions: ["jpg", "jpeg"] } : { name: "TIFF image", extensions: ["tif", "tiff"] }],
      },
    }),
    a.defaultName,
  );
  if (!outPath) return null;
  return invoke("export_still", {
    path: a.path,
    decoder: decoderOfName(a.path),
    fraction: a.video ? a.fraction : null,
    longEdge: null,
    bit16: true,
    anamorphic: a.anamorphic,
    outPath,
    keepMaster: a.keep ? { ...a.keep, savedAt: new Date().toISOString() } : null,
    format: a.format,
    log: a.log,
    ...lookFields(a.look),
  });
}

/** Makes a frame the clip's poster, tells the views and refreshes that path in the cloud. */
export async function setPoster(a: {
  driveId: string;
  captureId: string;
  key: string;
  path: string;
  treePath: string | null;
  fraction: number;
  hires: boolean;
  anamorphic: string | null;
  userSync: boolean;
}): Promise<void> {
  await invoke("set_poster_frame", {
    driveId: a.driveId,
    captureId: a.captureId,
    key: a.key,
    path: a.path,
    decoder: decoderOfName(a.path),
    fraction: a.fraction,
    hiresLongEdge: a.hires ? 1920 : null,
    anamorphic: a.anamorphic,
  });
  await emit(AgentEvent.thumbnailsChanged, { driveId: a.driveId }).catch(() => {});
  if (a.treePath && a.userSync && readSettings().syncThumbnailsToCloud) {
    void uploadCapture({ driveId: a.driveId, scanId: null, captureId: a.captureId, refreshPaths: [a.treePath] }).catch((e) =>
      console.warn("[cloud-thumbs] hero frame sync failed", e),
    );
  }
}
