// The space map's file types, quiet system folders and the path hash behind every pseudo-random
// choice of the drawing (so that one tree always looks the same).
import { extensionOf } from "../filetypes";

export const CATEGORIES = ["video", "image", "audio", "doc", "project", "archive", "app", "font", "data", "other"] as const;
export type Category = (typeof CATEGORIES)[number];

export const CATEGORY_INFO: Record<Category, { label: string; color: string; exts: string }> = {
  video: { label: "Video", color: "#38bdf8", exts: "mp4 mov avi mkv webm mxf m4v mts m2ts r3d braw crm ari wmv flv" },
  image: {
    label: "Images",
    color: "#fb923c",
    exts: "jpg jpeg png gif webp svg heic heif bmp ico tif tiff psd ai eps raw cr2 cr3 arw nef dng orf rw2",
  },
  audio: { label: "Audio", color: "#a78bfa", exts: "wav mp3 aif aiff flac aac m4a ogg wma mid" },
  doc: { label: "Docs", color: "#4ade80", exts: "pdf txt md rtf doc docx xls xlsx csv tsv ppt pptx pages numbers keynote key epub" },
  project: { label: "Projects", color: "#fcd34d", exts: "prproj drp fcpxml aep sketch fig xd indd blend c4d" },
  archive: { label: "Archives", color: "#f87171", exts: "zip tar gz tgz bz2 xz rar 7z dmg iso" },
  app: { label: "Apps", color: "#e879f9", exts: "app exe dylib so wasm framework pkg deb appimage msi bundle" },
  font: { label: "Fonts", color: "#f472b6", exts: "ttf otf woff woff2 eot ttc" },
  data: { label: "Data", color: "#818cf8", exts: "db sqlite sqlite3 dat log pack idx plist cache realm mdb parquet" },
  other: { label: "Other", color: "#64748b", exts: "" },
};

const BY_EXT = new Map<string, Category>();
for (const c of CATEGORIES) for (const e of CATEGORY_INFO[c].exts.split(" ")) if (e) BY_EXT.set(e, c);

/** The category of a lower-case extension (no dot); "" and unknown ones are "other". */
export function categoryOfExt(ext: string): Category {
  return BY_EXT.get(ext.toLowerCase()) ?? "other";
}

/** The category of a file name, from the text after its last "." (a leading only dot is no extension). */
export function categoryOf(name: string): Category {
  return categoryOfExt(extensionOf(name));
}

const SYSTEM_NAMES = new Set([
  "System Volume Information",
  "$RECYCLE.BIN",
  "Network Trash Folder",
  "Temporary Items",
  "lost+found",
  "found.000",
  ".Spotlight-V100",
  ".fseventsd",
  ".Trashes",
  ".TemporaryItems",
  ".DocumentRevisions-V100",
  ".PKInstallSandboxManager",
  ".DS_Store",
  ".apdisk",
  "Thumbs.db",
  "desktop.ini",
]);

export function isSystemName(name: string): boolean {
  return SYSTEM_NAMES.has(name) || name.startsWith("._") || name.startsWith(".com.apple.");
}

/** 32-bit FNV-1a over the UTF-16 code units of `text`, seeded, as a fraction in [0, 1) with 4 digits. */
export function hashPath(text: string, seed = 0): number {
  let h = (2166136261 ^ seed) >>> 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return (h % 10000) / 10000;
}

/** Bytes in decimal units (B, KB, MB, GB, TB) with at most one decimal, a trailing ".0" dropped. */
export function mapBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  const text = i === 0 ? String(Math.round(v)) : (Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, "");
  return `${text} ${units[i]}`;
}
