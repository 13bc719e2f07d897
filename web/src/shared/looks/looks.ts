// Looks for stills: the LUT and CDL command wrappers, the colour-space vocabulary, the saved
// LUT list in page storage (identified by path), the LUT picker's options and pick rule, the
// import flow, the "This LUT expects" states and the camera-mismatch note.
import { invoke } from "../shell";
import { readJson, writeKey } from "../frame/storage";
import { COLOR_MODES, type ColorMode } from "../capture/groups";

export const SOURCE_SPACES = [
  "S-Log3/SGamut3",
  "ARRI LogC3",
  "ARRI LogC4",
  "V-Log",
  "C-Log3",
  "RED Log3G10",
  "Cineon",
  "Rec.709",
  "sRGB",
  "Linear",
] as const;

const DEFAULT_SPACE: Record<string, string> = { r3d: "RED Log3G10", arriraw: "ARRI LogC3", canonraw: "C-Log3" };
export const defaultSourceSpace = (decoder: string): string | undefined => DEFAULT_SPACE[decoder];

const RENDER: Record<string, string> = {
  r3d: "RED IPP2 (Rec.709, sRGB gamma)",
  braw: "Blackmagic Extended Video",
  arriraw: "ARRI Rec.709 (BT.1886, SDK look)",
  canonraw: "Canon Rec.709",
};
export const PLAIN_RENDER = "As encoded (no vendor render)";
export const renderLabel = (decoder: string): string => RENDER[decoder] ?? PLAIN_RENDER;

export interface BuiltinLut {
  id: string;
  path: string;
  brand: string;
  name: string;
  expects: string;
}
export interface ImportedLut {
  path: string;
  name?: string;
  [k: string]: unknown;
}
export interface SavedLook {
  id: string;
  path: string;
  sourcePath?: string;
  name: string;
  colorMode: ColorMode;
  sourceColorSpace?: string;
}
export interface Look {
  lutPath: string;
  colorMode: ColorMode;
  sourceColorSpace?: string;
}

type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
const call: Call = (cmd, args) => invoke(cmd, args ?? {});

export const importLut = (src: string, c: Call = call) => c<ImportedLut>("import_lut", { src });
export const removeLutFile = (path: string, c: Call = call) =>
  c<boolean>("remove_lut_file", { path }).then(
    (v) => v === true,
    () => false,
  );
export const builtinLuts = (c: Call = call) =>
  c<BuiltinLut[] | null>("builtin_luts").then(
    (v) => (Array.isArray(v) ? v : []),
    () => [],
  );
export const findCdlFiles = (clipPath: string, c: Call = call) =>
  c<string[] | null>("find_cdl_files", { clipPath }).then(
    (v) => (Array.isArray(v) ? v.filter((p) => typeof p === "string") : []),
    () => [],
  );

export const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
export const lookName = (name: string) => name.replace(/\.cube$/i, "");

export const SAVED_KEY = "fc.savedLuts";

/** The saved list; entries without a text path or with an unknown mode are dropped. */
export function loadSaved(): SavedLook[] {
  const v = readJson<unknown>(SAVED_KEY);
  if (!Array.isArray(v)) return [];
  return v
    .filter(
      (e): e is SavedLook =>
        !!e &&
        typeof e === "object" &&
        typeof (e as SavedLook).path === "string" &&
        (e as SavedLook).path !== "" &&
        COLOR_MODES.includes((e as SavedLook).colorMode),
    )
    .map((e) => ({ ...e, name: typeof e.name === "string" ? e.name : baseName(e.path) }));
}
export function saveSaved(list: readonly SavedLook[]): void {
  writeKey(SAVED_KEY, JSON.stringify(list));
}

/** Adds a look at the front, or updates the entry with its path (mode and space reset to the given). */
export function addOrUpdateSaved(look: {
  path: string;
  sourcePath?: string;
  name?: string;
  colorMode?: ColorMode;
  sourceColorSpace?: string;
}): SavedLook[] {
  const list = loadSaved();
  const name = look.name?.trim() || baseName(look.path);
  const mode = look.colorMode ?? "direct";
  const at = list.findIndex((e) => e.path === look.path);
  if (at >= 0) {
    const e: SavedLook = { ...list[at], name, colorMode: mode };
    if (look.sourcePath) e.sourcePath = look.sourcePath;
    if (look.sourceColorSpace) e.sourceColorSpace = look.sourceColorSpace;
    else delete e.sourceColorSpace;
    list[at] = e;
  } else {
    const word = (name.match(/\w/g) ?? []).slice(0, 8).join("");
    const e: SavedLook = { id: "lut-" + list.length + "-" + look.path.length + "-" + word, path: look.path, name, colorMode: mode };
    if (look.sourcePath) e.sourcePath = look.sourcePath;
    if (look.sourceColorSpace) e.sourceColorSpace = look.sourceColorSpace;
    list.unshift(e);
  }
  saveSaved(list);
  return list;
}

/** Takes the entry with this path out of the list (the path is the identity; ids may repeat). */
export function removeSaved(path: string): SavedLook[] {
  const list = loadSaved().filter((e) => e.path !== path);
  saveSaved(list);
  return list;
}

/** The settings list's Remove: out of the list, and the library copy deleted. */
export async function removeSavedAndFile(path: string, c: Call = call): Promise<SavedLook[]> {
  const list = removeSaved(path);
  await removeLutFile(path, c);
  return list;
}

export const IMPORT_VALUE = "__import_lut__";
export interface PickerOption {
  value: string;
  label: string;
}
export interface PickerGroups {
  head: PickerOption[];
  builtIn: PickerOption[];
  saved: PickerOption[];
  tail: PickerOption[];
}

export function pickerOptions(current: string, saved: readonly SavedLook[], builtins: readonly BuiltinLut[]): PickerGroups {
  const head: PickerOption[] = [{ value: "", label: "None" }];
  if (current && !saved.some((s) => s.path === current) && !builtins.some((b) => b.path === current))
    head.push({ value: current, label: baseName(current) });
  return {
    head,
    builtIn: builtins.map((b) => ({ value: b.path, label: b.brand + " · " + b.name })),
    saved: saved.map((s) => ({ value: s.path, label: lookName(s.name) })),
    tail: [{ value: IMPORT_VALUE, label: "+ Add LUT" }],
  };
}

/** The look a picked path stands for. */
export function resolvePick(path: string, saved: readonly SavedLook[], builtins: readonly BuiltinLut[]): Look {
  if (!path) return { lutPath: "", colorMode: "direct" };
  if (builtins.some((b) => b.path === path)) return { lutPath: path, colorMode: "direct" };
  const s = saved.find((e) => e.path === path);
  if (s)
    return s.sourceColorSpace
      ? { lutPath: path, colorMode: s.colorMode, sourceColorSpace: s.sourceColorSpace }
      : { lutPath: path, colorMode: s.colorMode };
  return { lutPath: path, colorMode: "direct" };
}

export interface ImportAnswer {
  saved: SavedLook[];
  firstPath: string | null;
  failures: string[];
}

/** Asks for .cube files and imports each; one failure does not stop the others. */
export async function importFlow(c: Call = call): Promise<ImportAnswer> {
  const chosen = await c<string | string[] | null>("plugin:dialog|open", {
    options: { multiple: true, directory: false, filters: [{ name: "Cube LUT", extensions: ["cube", "CUBE"] }] },
  });
  const files = chosen === null || chosen === undefined ? [] : Array.isArray(chosen) ? chosen : [chosen];
  let saved = loadSaved();
  let firstPath: string | null = null;
  const failures: string[] = [];
  for (const src of files) {
    try {
      const got = await importLut(src, c);
      saved = addOrUpdateSaved({ path: got.path, sourcePath: src, name: baseName(src), colorMode: "direct" });
      firstPath ??= got.path;
    } catch (e) {
      failures.push(baseName(src) + ": " + (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)));
    }
  }
  return { saved, firstPath, failures };
}

export const importFailureText = (failures: readonly string[]) => (failures.length ? "Couldn't import: " + failures.join("; ") : "");

/** "Linear": the rec709 input-aware mode, keeping the space or taking the first. */
export const linearLook = (l: Look): Look => ({
  lutPath: l.lutPath,
  colorMode: "input-aware-rec709",
  sourceColorSpace: l.sourceColorSpace ?? SOURCE_SPACES[0],
});
/** "Log, as shot": direct, no space. */
export const directLook = (l: Look): Look => ({ lutPath: l.lutPath, colorMode: "direct" });

const SPACE_BRAND: Record<string, string> = {
  "ARRI LogC3": "ARRI",
  "ARRI LogC4": "ARRI",
  "S-Log3/SGamut3": "Sony",
  "V-Log": "Panasonic",
  "C-Log3": "Canon",
  "RED Log3G10": "RED",
};
const CAMERA_BRANDS: [string, RegExp][] = [
  ["ARRI", /arri|alexa|amira/],
  ["Sony", /sony|venice|burano|fx3|fx6|fx9|fs7|fs5/],
  ["RED", /\bred\b|raptor|komodo|monstro|helium|epic|scarlet|dsmc/],
  ["Canon", /canon|eos|c300|c500|c200|c70/],
  ["Panasonic", /panasonic|varicam|lumix|eva1|au-eva/],
  ["Blackmagic", /blackmagic|ursa|bmpcc|pocket cinema/],
  ["Nikon", /nikon/],
];
export function cameraBrand(text: string): string | null {
  const t = text.toLowerCase();
  for (const [brand, re] of CAMERA_BRANDS) if (re.test(t)) return brand;
  return null;
}

/** The warning for a built-in look on footage of another maker, or null. */
export function mismatchNote(look: Pick<BuiltinLut, "expects">, cameras: readonly (string | null | undefined)[]): string | null {
  const own = (SOURCE_SPACES as readonly string[]).includes(look.expects) ? SPACE_BRAND[look.expects] : undefined;
  if (!own) return null;
  const brands = cameras.map((c) => (c ? cameraBrand(c) : null)).filter((b): b is string => b !== null);
  if (brands.length === 0) return null;
  const others = [...new Set(brands)].filter((b) => b !== own);
  if (others.length === 0) return null;
  return brands.length === 1
    ? "This LUT is made for " + own + " footage. This clip was shot on " + others[0] + "."
    : "This LUT is made for " + own + " footage. These clips include " + others.join(" and ") + ".";
}

/** The warning of a built-in look set to linearise. */
export const builtinLinearWarning = (space?: string) =>
  "Set to linearise from " + (space || "another space") + " first, which strips off the encoding this LUT reads. Pick it again to reset.";

/** The single-frame commands' look fields. */
export function lookFields(l: { lutPath?: string; cdlPath?: string; colorMode?: string; sourceColorSpace?: string }) {
  return {
    lutPath: l.lutPath || null,
    cdlPath: l.cdlPath || null,
    colorMode: l.colorMode ?? null,
    sourceColorSpace: l.sourceColorSpace ?? null,
  };
}
