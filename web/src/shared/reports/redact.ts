// The redaction of everything a problem report carries from this Mac: secrets become
// placeholders, paths keep their shape (volume, known home folder, extension) but lose their
// names, and the user's account name and drive names disappear. Pure: text in, text out.
//
// Every pattern here runs in linear time on long runs: matches can only begin where a literal
// anchors them ("eyJ", "Bearer", "/Volumes/", "~/", a credential's name) or, for e-mail
// addresses, at the start of a run of address characters, and no pattern backtracks over a run
// it already scanned.
import { redactWith } from "../frame/logForward";

export interface RedactionContext {
  home: string;
  user: string;
  names: string[];
}

/** The part of the report context the redaction reads. */
export interface RedactionSource {
  home?: unknown;
  user?: unknown;
  volumes?: unknown;
  volumesRoot?: unknown;
}

export interface ScrubContext extends RedactionContext {
  /** Where this agent mounts drives, matched like "/Volumes/" (empty: only "/Volumes/"). */
  volumesRoot?: string;
}

const KEPT_HOME_FOLDERS = new Set([
  "Desktop",
  "Documents",
  "Downloads",
  "Movies",
  "Music",
  "Pictures",
  "Library",
  "Public",
  "Applications",
]);

/** A string's first `n` UTF-16 units, never ending inside a surrogate pair. */
export function headUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  const code = text.charCodeAt(n - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

/** A string's last `n` UTF-16 units, never starting inside a surrogate pair. */
export function tailUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  const start = text.length - n;
  const code = text.charCodeAt(start);
  return text.slice(code >= 0xdc00 && code <= 0xdfff ? start + 1 : start);
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function redactionContext(report: RedactionSource, driveLabels: readonly string[]): ScrubContext {
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const volumes = Array.isArray(report.volumes) ? report.volumes.filter((v): v is string => typeof v === "string") : [];
  return {
    home: str(report.home),
    user: str(report.user),
    names: [...volumes, ...driveLabels.filter((l) => typeof l === "string" && l !== "")],
    volumesRoot: str(report.volumesRoot),
  };
}

// A path's characters: anything but line feed, tab, quotes and backtick, stopping before ": "
// and " (". The name of a volume or home folder is the shortest such run without "/".
const NAME = String.raw`[^/\n\t"'\x60]+?(?=/|$|[\n\t"'\x60]|: | \()`;
const REST = String.raw`(?:/(?:(?!: | \()[^\n\t"'\x60])*)?`;

/** The shape of a path's rest: "/[file].ext", "/[…]/[file].ext", "/[…]", "/" or nothing. */
export function pathShape(rest: string): string {
  const parts = rest.split("/").filter((p) => p.trim() !== "");
  if (parts.length === 0) return rest.endsWith("/") ? "/" : "";
  const last = (rest.replace(/\/+$/, "").split("/").pop() ?? "").trim();
  const ext = /\.([A-Za-z0-9]{1,6})$/.exec(last);
  const leaf = ext ? `[file].${ext[1]}` : "[…]";
  return parts.length === 1 ? `/${leaf}` : `/[…]/${leaf}`;
}

function volumePaths(text: string, root: string): string {
  const pattern = new RegExp(`${escapeRegExp(root)}(${NAME})(${REST})`, "g");
  return text.replace(pattern, (_m, _name: string, rest: string) => `${root}[drive]${pathShape(rest)}`);
}

const HOME_PATH = new RegExp(`~/(${NAME})(${REST})`, "g");

export function scrubText(text: string, context: ScrubContext): string {
  let s = text;
  // The secret table the page log shares: named credentials (opaque refresh tokens look like
  // nothing else), passwords, sign-in codes, the window secret and share tokens, then tokens,
  // bearer credentials, keys and record ids.
  s = redactWith(s, (kind) => `[${kind}]`);
  // An address can only start where a run of address characters starts.
  s = s.replace(/(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, "[email]");
  s = volumePaths(s, "/Volumes/");
  const root = (context.volumesRoot ?? "").replace(/\/+$/, "");
  if (root !== "" && root !== "/Volumes") s = volumePaths(s, `${root}/`);
  if (context.home !== "" && context.home !== "/") s = s.split(context.home).join("~");
  s = s.replace(HOME_PATH, (_m, name: string, rest: string) => `~/${KEPT_HOME_FOLDERS.has(name) ? name : "[folder]"}${pathShape(rest)}`);
  const names = [...new Set(context.names.map((n) => n.trim()).filter((n) => n.length >= 3))].sort((a, b) => b.length - a.length);
  for (const name of names) s = s.split(name).join("[drive]");
  if (context.user.length >= 3) s = s.replace(new RegExp(`\\b${escapeRegExp(context.user)}\\b`, "gi"), "[user]");
  return s;
}

/** A copy of a JSON value with every string, at any depth, redacted; keys stay as they are. */
export function scrubDeep(value: unknown, context: ScrubContext): unknown {
  if (typeof value === "string") return scrubText(value, context);
  if (Array.isArray(value)) return value.map((v) => scrubDeep(v, context));
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = scrubDeep(v, context);
    return out;
  }
  return value;
}
