// Ties proxy clips to their originals by file name: the proxy test, name keys, the rank of an
// original, the originals index and the split of a clip list into what to keep.

/** A later segment of a spanned RED clip ("_002.r3d" .. "_999.r3d", any case). */
const RED_LATER_SEGMENT = /_(?!001)(\d{3})\.r3d$/i;
const PROXY_STEM = /[_\-. ]proxy$/i;
const PROXY_FOLDER = /^(?:proxy|proxies)(?:[ _\-.]?(?:media|files))?$|[ _\-.](?:proxy|proxies)$/;
/** Marks a RED clip key so that it never equals a plain name key. */
const RED_MARK = "\u0000red:";

function fileName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

function splitExt(name: string): { stem: string; ext: string } {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { stem: name, ext: "" };
  return { stem: name.slice(0, dot), ext: name.slice(dot + 1) };
}

/** For a later RED segment, the same path naming the clip's first segment; else null. */
export function firstRedSegment(path: string): string | null {
  const m = RED_LATER_SEGMENT.exec(path);
  if (!m) return null;
  return path.slice(0, m.index) + "_001" + path.slice(m.index + 4);
}

/** The path's parent folder when it has a "/" after its first character; else null. */
export function parentFolder(path: string): string | null {
  const i = path.lastIndexOf("/");
  return i > 0 ? path.slice(0, i) : null;
}

/** The paths under which a clip's stills may be found: itself, its first RED segment, its folder. */
export function pathVariants(path: string): string[] {
  const out = [path];
  const red = firstRedSegment(path);
  if (red !== null) out.push(red);
  const parent = parentFolder(path);
  if (parent !== null) out.push(parent);
  return out;
}

/** Whether a clip path names a proxy: by its file name or by a proxy folder inside the path. */
export function isProxy(path: string): boolean {
  const parts = path.split("/");
  const name = parts[parts.length - 1] ?? "";
  if (PROXY_STEM.test(splitExt(name).stem)) return true;
  // Folder components other than the first component and the file name.
  const start = path.startsWith("/") ? 2 : 1;
  for (let i = start; i < parts.length - 1; i++) {
    if (PROXY_FOLDER.test(parts[i].toLowerCase().trim())) return true;
  }
  return false;
}

/** The file name lower-cased without extension or a trailing proxy mark, and the extension. */
export function nameKey(path: string): { key: string; ext: string } {
  const { stem, ext } = splitExt(fileName(path).toLowerCase());
  return { key: stem.replace(PROXY_STEM, ""), ext };
}

const RANK3 = new Set(["", "r3d", "braw", "ari", "arx", "crm", "dng", "nev", "cine"]);
const RANK2 = new Set(["mxf", "mts", "m2ts"]);

/** How strongly a path counts as an original: camera RAW 3, camera containers 2, others 1. */
export function originalRank(path: string): number {
  const { ext } = nameKey(path);
  return RANK3.has(ext) ? 3 : RANK2.has(ext) ? 2 : 1;
}

const TRAILING_SEGMENT = /_\d{3}$/;

function redClipKey(key: string): string | null {
  return TRAILING_SEGMENT.test(key) ? RED_MARK + key.slice(0, -4) : null;
}

export interface OriginalsIndex {
  /** Key → the winning path, or null when two paths of equal rank make it ambiguous. */
  readonly byKey: ReadonlyMap<string, { path: string | null; rank: number }>;
}

/** Indexes the originals among the paths (proxies and later RED segments are left out). */
export function buildOriginalsIndex(paths: Iterable<string>): OriginalsIndex {
  const byKey = new Map<string, { path: string | null; rank: number }>();
  const enter = (key: string, path: string, rank: number) => {
    if (key.replace(RED_MARK, "").length < 4) return;
    const had = byKey.get(key);
    if (!had || rank > had.rank) byKey.set(key, { path, rank });
    else if (rank === had.rank && had.path !== path) byKey.set(key, { path: null, rank });
  };
  for (const path of paths) {
    if (isProxy(path) || RED_LATER_SEGMENT.test(path)) continue;
    const { key, ext } = nameKey(path);
    const rank = originalRank(path);
    enter(key, path, rank);
    if (ext === "r3d") {
      const red = redClipKey(key);
      if (red !== null) enter(red, path, rank);
    }
  }
  return { byKey };
}

/** The original of a proxy, or null (also for a path that is not a proxy or an ambiguous key). */
export function originalOf(proxyPath: string, index: OriginalsIndex): string | null {
  if (!isProxy(proxyPath)) return null;
  const { key } = nameKey(proxyPath);
  const tries = [key];
  const withoutS = /_s\d{3}$/.test(key) ? key.slice(0, -5) : null;
  if (withoutS !== null) tries.push(withoutS);
  const base = withoutS ?? key;
  tries.push(RED_MARK + base);
  if (TRAILING_SEGMENT.test(base)) tries.push(RED_MARK + base.slice(0, -4));
  for (const k of tries) {
    const hit = index.byKey.get(k)?.path;
    if (hit) return hit;
  }
  return null;
}

/** Keeps every clip that is not a proxy and every proxy whose original is not in the list. */
export function splitProxies<T>(clips: readonly T[], pathOf: (clip: T) => string): T[] {
  const index = buildOriginalsIndex(clips.map(pathOf).filter((p) => !isProxy(p)));
  return clips.filter((c) => {
    const p = pathOf(c);
    return !isProxy(p) || originalOf(p, index) === null;
  });
}
