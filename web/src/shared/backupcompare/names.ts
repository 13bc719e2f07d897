// Names as comparisons of a drive with its copies see them: the files that never count, the
// drive-safe characters written on exFAT and FAT volumes and their reverse, normalised paths,
// match keys of moved files, paths relative to a link's scope, and leftovers of interrupted copies.

let locale: string | undefined;
/** The locale numbers are written and names sorted in (the page's own unless set). */
export function setBackupLocale(l: string | undefined): void {
  locale = l;
}
export function backupLocale(): string | undefined {
  return locale;
}
/** Compares two names in the locale's order. */
export function localeCompare(a: string, b: string): number {
  return a.localeCompare(b, locale);
}

const IGNORED_NAMES = new Set([
  ".ds_store",
  "thumbs.db",
  "desktop.ini",
  ".spotlight-v100",
  ".fseventsd",
  ".trashes",
  ".temporaryitems",
  ".documentrevisions-v100",
  ".apdisk",
  ".fennelcrag-superseded",
  ".fennelcrag-reorganise",
  "fennel crag records",
]);

/** The drive reports this app writes onto a drive ("FC-DR-…" PDF, contact sheet, HTML and CSV). */
const OWN_REPORT = /^fc-dr-[a-z0-9_-]+( contact sheet)?\.(pdf|html|csv)$/i;

/**
 * Whether a path component never counts ("._" resource forks, the system's own folders, and
 * the drive reports this app saves on the drive itself).
 */
export function isIgnoredComponent(name: string): boolean {
  return name.startsWith("._") || IGNORED_NAMES.has(name.toLowerCase()) || OWN_REPORT.test(name);
}

/** Whether any component of the path is one that never counts. */
export function hasIgnoredComponent(path: string): boolean {
  // Every name that never counts starts with ".", "t", "d" or "f" (in either case): only such
  // components are looked at, without splitting the path.
  for (let start = 0; start <= path.length;) {
    let end = path.indexOf("/", start);
    if (end < 0) end = path.length;
    const c = path.charCodeAt(start) | 0x20;
    if ((c === 0x2e || c === 0x74 || c === 0x64 || c === 0x66) && isIgnoredComponent(path.slice(start, end))) return true;
    start = end + 1;
  }
  return false;
}

/**
 * Whether a file name needs no second look in a comparison: not empty, ASCII without "/" (so it
 * is its own normalised form, and its own form under any scope), neither a name that never counts
 * nor a leftover's.
 */
export function isPlainName(name: string): boolean {
  const n = name.length;
  if (n === 0) return false;
  for (let i = 0; i < n; i++) {
    const c = name.charCodeAt(i);
    if (c > 0x7f || c === 0x2f) return false;
  }
  const c = name.charCodeAt(0) | 0x20;
  if ((c === 0x2e || c === 0x74 || c === 0x64 || c === 0x66) && isIgnoredComponent(name)) return false;
  const e = name.charCodeAt(n - 1);
  return !((e === 0x6c || e === 0x64) && isLeftoverName(name));
}

/** Whether the file is an unfinished or unverified copy left by an interrupted copy. */
export function isLeftoverName(path: string): boolean {
  // Neither ending holds a "/", so the path ends as its last name does.
  return path.endsWith(".fcpartial") || path.endsWith(".unverified");
}

/** How an unfinished copy is shown: its destination name followed by " (unfinished)". */
export function leftoverDisplayName(name: string, partialOf?: string | null): string {
  if (partialOf) return `${partialOf} (unfinished)`;
  if (name.startsWith(".fcp-")) return name;
  if (name.endsWith(".fcpartial")) return `${name.slice(0, -".fcpartial".length)} (unfinished)`;
  return name;
}

export type SafeKind = "exfat" | "fat" | null;

/** The mapping a destination's file system needs: "exfat" and "msdos" map, anything else does not. */
export function safeKindOf(fsType: string | null | undefined): SafeKind {
  const t = (fsType ?? "").toLowerCase();
  return t === "exfat" ? "exfat" : t === "msdos" ? "fat" : null;
}

const TO_WIDE: Record<string, string> = {
  '"': "\uFF02",
  "*": "\uFF0A",
  ":": "\uFF1A",
  "<": "\uFF1C",
  ">": "\uFF1E",
  "?": "\uFF1F",
  "\\": "\uFF3C",
  "|": "\uFF5C",
};
const FROM_WIDE: Record<string, string> = Object.fromEntries(Object.entries(TO_WIDE).map(([a, w]) => [w, a]));

/** One name as it is written on a volume of that kind. */
export function toDriveSafeName(name: string, kind: SafeKind): string {
  if (!kind) return name;
  let out = "";
  for (const ch of name) {
    const c = ch.codePointAt(0)!;
    if (c <= 0x1f) out += String.fromCodePoint(0x2400 + c);
    else out += TO_WIDE[ch] ?? ch;
  }
  if (kind === "fat") {
    let end = out.length;
    while (end > 0 && (out[end - 1] === " " || out[end - 1] === ".")) end--;
    out = out.slice(0, end) + [...out.slice(end)].map((ch) => (ch === " " ? "\u2420" : "\uFF0E")).join("");
  }
  return out;
}

/** A path mapped component by component. */
export function toDriveSafePath(path: string, kind: SafeKind): string {
  return kind
    ? path
        .split("/")
        .map((p) => toDriveSafeName(p, kind))
        .join("/")
    : path;
}

/** The reverse mapping, applied wherever names are compared. */
export function fromDriveSafe(text: string): string {
  if (!/[\u2400-\u2420\uFF02-\uFF5C]/.test(text)) return text;
  let out = "";
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x2400 && c <= 0x241f) out += String.fromCodePoint(c - 0x2400);
    else if (c === 0x2420) out += " ";
    else if (c === 0xff0e) out += ".";
    else out += FROM_WIDE[ch] ?? ch;
  }
  return out;
}

// eslint-disable-next-line no-control-regex -- the class names the ASCII range, control characters included
const NON_ASCII = /[^\x00-\x7f]/;

/** A path in Unicode NFC (when it holds a non-ASCII character) with drive-safe characters mapped back. */
export function normalisePath(path: string): string {
  return NON_ASCII.test(path) ? fromDriveSafe(path.normalize("NFC")) : path;
}

/** The key that pairs a file with its moved copy: decimal size, ":", normalised lower-case base name. */
export function matchKey(size: number, path: string): string {
  const base = path.slice(path.lastIndexOf("/") + 1);
  return `${size}:${normalisePath(base).toLowerCase()}`;
}

/** Algorithm names compared lower-case with everything but letters and digits removed; none is XXH64. */
export function algoKey(algo: string | null | undefined): string {
  const a = algo || "xxhash64";
  let k = algoKeys.get(a);
  if (k === undefined) {
    k = a.toLowerCase().replace(/[^a-z0-9]/g, "");
    if (algoKeys.size < 64) algoKeys.set(a, k);
  }
  return k;
}
// The few algorithm names trees carry, as keys.
const algoKeys = new Map<string, string>();

/** Checksums compare ignoring hex letter case (imported trees may carry upper case). */
export function sameChecksum(a: string, b: string): boolean {
  return a === b || (a.length === b.length && a.toLowerCase() === b.toLowerCase());
}

function dropFirst(path: string): string {
  const at = path.indexOf("/");
  return at < 0 ? "" : path.slice(at + 1);
}

/**
 * A path of a flat tree (starting with the tree's root name) relative to a scope ("volume/path
 * inside", empty for the whole drive), or null when it lies outside the scope.
 */
export function scopeRelative(path: string, scope: string | null | undefined): string | null {
  const s = (scope ?? "").replace(/\/+$/, "");
  if (s === "") {
    const rel = dropFirst(path);
    return rel === "" ? null : rel;
  }
  if (path.startsWith(s + "/")) return path.slice(s.length + 1);
  const np = path.normalize("NFC");
  const ns = s.normalize("NFC");
  if (np.startsWith(ns + "/")) return np.slice(ns.length + 1);
  const inner = dropFirst(path);
  const scopeInner = dropFirst(s);
  if (scopeInner === "") return inner === "" ? null : inner;
  if (inner.startsWith(scopeInner + "/")) return inner.slice(scopeInner.length + 1);
  return null;
}

export interface ScopeHead {
  /** What the paths relative to the scope start with ("" or folders each with "/"). */
  prefix: string;
  /** Whether the names are taken in NFC (the scope matched only once both were in NFC). */
  nfc: boolean;
  /** Whether a path that comes out empty lies outside the scope. */
  emptyOutside: boolean;
}

/**
 * `scopeRelative` for all files of one folder at once: a file whose path is `head` (the folder's
 * path with its "/", "" for a tree that is one file) and a name without "/" lies in the scope at
 * `prefix` + its name (the name in NFC when `nfc`), or none of the folder's files do (null).
 */
export function scopeHeadRelative(head: string, scope: string | null | undefined): ScopeHead | null {
  const s = (scope ?? "").replace(/\/+$/, "");
  const slash = head.indexOf("/");
  const inner = slash < 0 ? null : head.slice(slash + 1);
  if (s === "") return inner === null ? null : { prefix: inner, nfc: false, emptyOutside: true };
  if (head.startsWith(s + "/")) return { prefix: head.slice(s.length + 1), nfc: false, emptyOutside: false };
  const nh = head.normalize("NFC");
  const ns = s.normalize("NFC");
  if (nh.startsWith(ns + "/")) return { prefix: nh.slice(ns.length + 1), nfc: true, emptyOutside: false };
  if (inner === null) return null;
  const scopeInner = dropFirst(s);
  if (scopeInner === "") return { prefix: inner, nfc: false, emptyOutside: true };
  if (inner.startsWith(scopeInner + "/")) return { prefix: inner.slice(scopeInner.length + 1), nfc: false, emptyOutside: false };
  return null;
}

/** A name as it reads below a scope head (see `scopeHeadRelative`). */
export function nameUnderHead(h: ScopeHead, name: string): string {
  return h.nfc && NON_ASCII.test(name) ? name.normalize("NFC") : name;
}

/**
 * The absolute path of a scope-relative path on a mounted side: the mount point, the scope
 * without its volume name, then the path. Components "." and ".." are refused (null), so a
 * recorded path can never name a file outside the scope.
 */
export function absoluteUnderScope(mount: string, scope: string | null | undefined, rel: string): string | null {
  const inner = dropFirst((scope ?? "").replace(/\/+$/, ""));
  const parts = [...inner.split("/"), ...rel.split("/")].filter((p) => p !== "");
  if (parts.some((p) => p === "." || p === "..")) return null;
  return [mount.replace(/\/+$/, ""), ...parts].join("/");
}
