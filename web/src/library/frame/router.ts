// The library's hash router: #/drive/<id>/<tab>?sel=… and the like become a route descriptor.
// Hand-written because its decoding rules are exact: raw text is kept where decoding fails.

export interface ParsedHash {
  segments: string[];
  query: Record<string, string>;
}

export type LibraryView =
  | "previews"
  | "stills"
  | "details"
  | "local"
  | "setup"
  | "scan"
  | "settings"
  | "report"
  | "import"
  | "labels"
  | "connections"
  | "search"
  | "home"
  | "overview";

export interface LibraryRoute {
  view: LibraryView;
  tab: string;
  driveId?: string;
  sel?: string;
  find?: string;
  mhl?: boolean;
  ship?: boolean;
  damaged?: boolean;
  volumeKey?: string;
  path?: string;
  scanId?: string;
  mount?: string;
  scanMode?: "checkout" | "checkin" | "view";
  from?: string;
  crash?: boolean;
  error?: boolean;
  importKind?: "sheet" | "neofinder" | "catalog";
  importFile?: string;
  track?: string;
  /** The still viewer's opening position, a fraction of the clip. */
  at?: number;
}

export const DRIVE_TABS = ["files", "overview", "custody", "backups", "reports"] as const;
const SCAN_MODES = ["checkout", "checkin", "view"] as const;

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function parseHash(hash: string): ParsedHash {
  let h = hash.startsWith("#") ? hash.slice(1) : hash;
  if (h.startsWith("/")) h = h.slice(1);
  const q = h.indexOf("?");
  const path = q >= 0 ? h.slice(0, q) : h;
  const search = q >= 0 ? h.slice(q + 1) : "";
  const segments = path
    .split("/")
    .filter((s) => s !== "")
    .map(decode);
  const query: Record<string, string> = {};
  for (const pair of search.split("&")) {
    if (pair === "") continue;
    const eq = pair.indexOf("=");
    const key = decode(eq >= 0 ? pair.slice(0, eq) : pair);
    query[key] = eq >= 0 ? decode(pair.slice(eq + 1)) : "";
  }
  return { segments, query };
}

export function buildHash(segments: readonly string[], query?: Record<string, string | number | boolean | null | undefined>): string {
  let out = "#/" + segments.map((s) => encodeURIComponent(s)).join("/");
  const pairs = Object.entries(query ?? {})
    .filter(([, v]) => v !== null && v !== undefined && v !== "")
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  if (pairs.length > 0) out += "?" + pairs.join("&");
  return out;
}

export function navigate(segments: readonly string[], query?: Record<string, string | number | boolean | null | undefined>): void {
  window.location.hash = buildHash(segments, query);
}

export function resolveRoute({ segments, query }: ParsedHash): LibraryRoute {
  const [head, a, b] = segments;
  const flag = (k: string) => query[k] === "1";
  switch (head) {
    case "drive":
      if (a === undefined) break;
      if (b === "previews") return { view: "previews", tab: "files", driveId: a };
      if (b === "stills") {
        const at = query.at === undefined || query.at === "" ? NaN : Number(query.at);
        return { view: "stills", tab: "files", driveId: a, sel: query.sel, ...(at >= 0 && at <= 1 ? { at } : {}) };
      }
      return {
        view: "details",
        tab: (DRIVE_TABS as readonly string[]).includes(b ?? "") ? b! : "files",
        driveId: a,
        sel: query.sel,
        find: query.find,
        mhl: flag("mhl"),
        ship: flag("ship"),
        damaged: flag("damaged"),
      };
    case "local":
      if (a === undefined) break;
      return { view: "local", tab: "files", volumeKey: a, path: query.path ?? "", scanId: query.scan, find: query.find };
    case "setup":
      return { view: "setup", tab: "files", mount: query.mount ?? "" };
    case "scan":
      if ((SCAN_MODES as readonly string[]).includes(a ?? ""))
        return { view: "scan", tab: "files", scanMode: a as LibraryRoute["scanMode"], from: query.from };
      break;
    case "settings":
    case "connections":
    case "search":
    case "home":
      return { view: head, tab: "files" };
    case "report":
      return { view: "report", tab: "files", crash: flag("crash"), error: flag("error") };
    case "import":
      return { view: "import", tab: "files", importKind: a === "sheet" || a === "neofinder" ? a : "catalog", importFile: query.file };
    case "labels":
      return { view: "labels", tab: "files", driveId: query.drive };
  }
  return { view: "overview", tab: "files", track: query.track };
}

export function currentRoute(): LibraryRoute {
  return resolveRoute(parseHash(window.location.hash));
}

/** The hash that "library://navigate" asks for: "settings", "/settings" and "#/settings" alike. */
export function hashOfNavigation(payload: unknown): string {
  const route = typeof payload === "string" ? payload : "/";
  if (route.startsWith("#")) return route;
  return "#" + (route.startsWith("/") ? route : "/" + route);
}
