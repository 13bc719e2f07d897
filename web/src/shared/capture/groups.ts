// Look groups of a capture: the normalised list (one default group, last), which group takes a
// clip, the look each clip is sent with, and the look and squeeze each stored entry is held to.
import type { ClipCandidate } from "./clips";

export type ColorMode = "direct" | "input-aware" | "input-aware-rec709";
export const COLOR_MODES: readonly ColorMode[] = ["direct", "input-aware", "input-aware-rec709"];

export interface GroupScope {
  kind: "all" | "filter" | "folders" | "extensions";
  folders: string[];
  extensions: string[];
}

export interface LookGroup {
  lutPath: string;
  colorMode: ColorMode;
  sourceColorSpace?: string;
  squeeze?: string;
  overrideDeclared?: boolean;
  scope: GroupScope;
  excluded?: string[];
  isDefault: boolean;
  name?: string;
}

export const defaultGroup = (): LookGroup => ({
  lutPath: "",
  colorMode: "direct",
  scope: { kind: "all", folders: [], extensions: [] },
  isDefault: true,
});

/** The list with exactly one default group, standing last. */
export function normaliseGroups(groups: readonly LookGroup[] | null | undefined): LookGroup[] {
  const list = [...(groups ?? [])];
  let at = -1;
  for (let i = list.length - 1; i >= 0 && at < 0; i--) if (list[i].isDefault) at = i;
  for (let i = list.length - 1; i >= 0 && at < 0; i--) if (list[i].scope.kind === "all") at = i;
  const def = at >= 0 ? { ...list[at], isDefault: true } : defaultGroup();
  const rest = list.filter((_, i) => i !== at).map((g) => (g.isDefault ? { ...g, isDefault: false } : g));
  return [...rest, def];
}

function takes(scope: GroupScope, clip: Pick<ClipCandidate, "dir" | "ext">): boolean {
  if (scope.kind === "all") return true;
  const folders = scope.folders ?? [];
  const exts = (scope.extensions ?? []).map((e) => e.replace(/^\./, "").toLowerCase());
  if (folders.length === 0 && exts.length === 0) return false;
  const inFolder = folders.length === 0 || folders.some((f) => clip.dir === f || clip.dir.startsWith(f + "/"));
  const hasExt = exts.length === 0 || exts.includes(clip.ext);
  return inFolder && hasExt;
}

/** The group (of a normalised list) that takes the clip: the last matching non-default group, else the default. */
export function groupOf(groups: readonly LookGroup[], clip: Pick<ClipCandidate, "path" | "dir" | "ext">): LookGroup {
  for (let i = groups.length - 1; i >= 0; i--) {
    const g = groups[i];
    if (g.isDefault) continue;
    if ((g.excluded ?? []).includes(clip.path)) continue;
    if (takes(g.scope, clip)) return g;
  }
  return groups[groups.length - 1];
}

export interface ResolvedLook {
  lut: number | null;
  lutPath: string;
  colorMode: ColorMode;
  sourceColorSpace?: string;
  anamorphic?: string;
  /** The group's own squeeze, when it has one. */
  squeeze?: string;
}

export interface Resolution {
  luts: { path: string }[];
  looks: ResolvedLook[];
}

/** The batch's LUT list and each clip's look, from a (not yet normalised) group list. */
export function resolveLooks(
  groupList: readonly LookGroup[] | null | undefined,
  clips: readonly Pick<ClipCandidate, "path" | "dir" | "ext">[],
): Resolution {
  const groups = normaliseGroups(groupList);
  const luts: { path: string }[] = [];
  for (const g of groups) if (g.lutPath && !luts.some((l) => l.path === g.lutPath)) luts.push({ path: g.lutPath });
  const def = groups[groups.length - 1];
  const looks = clips.map((clip) => {
    const g = groupOf(groups, clip);
    const has = g.lutPath !== "";
    const look: ResolvedLook = {
      lut: has ? luts.findIndex((l) => l.path === g.lutPath) : null,
      lutPath: g.lutPath,
      colorMode: has ? g.colorMode : "direct",
    };
    if (has && g.sourceColorSpace) look.sourceColorSpace = g.sourceColorSpace;
    const squeeze = g.squeeze ?? def.squeeze;
    if (g.squeeze) look.squeeze = g.squeeze;
    if (squeeze !== undefined) {
      const plain = squeeze === "auto" || squeeze === "off" || squeeze.startsWith("fill:");
      look.anamorphic = g.isDefault || g.squeeze === undefined || plain || g.overrideDeclared ? squeeze : "fill:" + squeeze;
    }
    return look;
  });
  return { luts, looks };
}

/** The look a stored entry must carry: path|mode|space| with a LUT, null without. */
export function lookKey(look: { lutPath: string; colorMode?: string; sourceColorSpace?: string }): string | null {
  if (!look.lutPath) return null;
  return look.lutPath + "|" + (look.colorMode || "direct") + "|" + (look.sourceColorSpace ?? "") + "|";
}

/** The anamorphic squeezes a look offers, as the viewer and the look controls list them. */
export const SQUEEZES = ["1.33", "1.5", "1.8", "2.0"] as const;

/**
 * A squeeze as mode and number: null for none or "off", "auto", or "fill:"/"" and the factor in
 * its shortest form ("2.0" → "2", "fill:2.0" → "fill:2"); a factor outside (0.5, 4) is "auto".
 */
export function normaliseSqueeze(value: string | null | undefined): string | null {
  const v = (value ?? "").trim();
  if (v === "" || v === "off") return null;
  if (v === "auto") return "auto";
  const fill = v.startsWith("fill:");
  const n = Number(fill ? v.slice(5) : v);
  if (!Number.isFinite(n) || !(n > 0.5 && n < 4) || (fill ? v.slice(5) : v).trim() === "") return "auto";
  return (fill ? "fill:" : "") + String(n);
}
