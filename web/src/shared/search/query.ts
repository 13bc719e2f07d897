// The file query: words, quoted phrases and field filters ("camera:fx6", 'lens:"24 mm"'), and the
// clip metadata texts the filters and words are compared with.

export interface ClipMeta {
  camera?: string | null;
  lens?: string | null;
  codec?: string | null;
  iso?: string | number | null;
  whiteBalance?: string | number | null;
  timecode?: string | null;
  dateTaken?: string | null;
  width?: number | null;
  height?: number | null;
  fps?: number | string | null;
  [key: string]: unknown;
}

export const FIELDS = ["camera", "lens", "iso", "wb", "codec", "fps", "res", "date", "scene", "take", "reel", "look", "serial"] as const;
export type Field = (typeof FIELDS)[number];

export interface Filter {
  field: Field;
  value: string;
}

export interface ParsedQuery {
  words: string[];
  filters: Filter[];
}

const TOKEN = /(?:([A-Za-z0-9_]+):)?(?:"([^"]*)"|'([^']*)'|(\S+))/g;

export function parseQuery(text: string): ParsedQuery {
  const words: string[] = [];
  const filters: Filter[] = [];
  for (const m of text.matchAll(TOKEN)) {
    const prefix = m[1];
    const value = (m[2] ?? m[3] ?? m[4] ?? "").trim().toLowerCase();
    if (value === "") continue;
    if (prefix !== undefined && (FIELDS as readonly string[]).includes(prefix.toLowerCase()))
      filters.push({ field: prefix.toLowerCase() as Field, value });
    else if (prefix !== undefined) words.push(prefix.toLowerCase() + ":" + value);
    else words.push(value);
  }
  return { words, filters };
}

const str = (v: unknown): string => (v === null || v === undefined ? "" : String(v));

function resolution(m: ClipMeta): string {
  return m.width && m.height ? `${m.width}x${m.height}` : "";
}

const META_KEYS = [
  "camera",
  "lens",
  "codec",
  "iso",
  "whiteBalance",
  "timecode",
  "dateTaken",
  "@res",
  "fps",
  "scene",
  "take",
  "reel",
  "clipName",
  "cameraIndex",
  "notes",
  "director",
  "dop",
  "production",
  "mediaSerial",
  "cameraSerial",
  "lensSerial",
  "umid",
  "codecProfile",
  "look",
  "anamorphic",
  "ndFilter",
  "shutterAngle",
  "focalLength",
  "aperture",
  "title",
  "caption",
  "keywords",
  "creator",
  "credit",
  "copyright",
  "label",
  "place",
  "comment",
];

/** The lower-cased, space-joined text of a clip's non-empty metadata values. */
export function metaText(m: ClipMeta): string {
  const parts: string[] = [];
  for (const k of META_KEYS) {
    const v = k === "@res" ? resolution(m) : Array.isArray(m[k]) ? (m[k] as unknown[]).map(str).join(" ") : str(m[k]);
    if (v !== "") parts.push(v);
  }
  return parts.join(" ").toLowerCase();
}

/** The lower-cased text a filter's field compares with. */
export function fieldText(m: ClipMeta, field: Field): string {
  switch (field) {
    case "camera":
      return str(m.camera).toLowerCase();
    case "lens":
      return str(m.lens).toLowerCase();
    case "iso":
      return str(m.iso).toLowerCase();
    case "wb":
      return str(m.whiteBalance).toLowerCase();
    case "codec":
      return str(m.codec).toLowerCase();
    case "fps":
      return str(m.fps).toLowerCase();
    case "res":
      return resolution(m).toLowerCase();
    case "date":
      return str(m.dateTaken).toLowerCase();
    case "scene":
      return str(m.scene).toLowerCase();
    case "take":
      return str(m.take).toLowerCase();
    case "reel":
      return str(m.reel).toLowerCase();
    case "look":
      return str(m.look).toLowerCase();
    case "serial":
      return [m.mediaSerial, m.cameraSerial, m.lensSerial, m.umid].map(str).join(" ").toLowerCase();
  }
}

/**
 * Lower-cases per code point, keeping a character whose lower-case form has another length, so
 * that offsets in the result are those of the input (letters outside the BMP included).
 */
export function lowerSameLength(s: string): string {
  const fast = s.toLowerCase();
  if (fast.length === s.length) return fast;
  let out = "";
  for (const ch of s) {
    const l = ch.toLowerCase();
    out += l.length === ch.length ? l : ch;
  }
  return out;
}

/** Whether a file passes the query's filters and words; answers the number of words matched only through metadata, or -1. */
export function matchFile(lowerPath: string, meta: { meta: ClipMeta; text: string } | undefined, q: ParsedQuery): number {
  for (const f of q.filters) {
    if (!meta || !fieldText(meta.meta, f.field).includes(f.value)) return -1;
  }
  let metaOnly = 0;
  for (const w of q.words) {
    if (lowerPath.includes(w)) continue;
    if (meta && meta.text.includes(w)) metaOnly++;
    else return -1;
  }
  return metaOnly;
}

/** The score of a matching file. */
export function scoreFile(lowerPath: string, q: ParsedQuery, metaOnly: number): number {
  const name = lowerPath.slice(lowerPath.lastIndexOf("/") + 1);
  let score = 0;
  if (q.words.length > 0) {
    const phrase = q.words.join(" ");
    if (name === phrase) score += 1000;
    else if (name.startsWith(phrase)) score += 400;
    else if (name.includes(phrase)) score += 200;
    for (const w of q.words) if (name.includes(w)) score += 20;
  }
  score += 30 * metaOnly;
  score -= 0.1 * Math.min(lowerPath.length, 240);
  return score;
}
