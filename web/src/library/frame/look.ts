// The library's background look ("chrome"): one of three, with tuning values that become CSS
// variables. Stored values reach CSS only after checking: numbers within their slider ranges,
// colours as #rgb or #rrggbb; anything else falls back to the default.
import { readJson, readKey, writeKey } from "../../shared/frame/storage";

export const THEME_KEY = "fc.chromeTheme";
export const TUNE_KEY = "fc.chromeTune";

export type ChromeTheme = "veil" | "gradient" | "native";
export const THEMES: readonly ChromeTheme[] = ["veil", "gradient", "native"];
export const THEME_NAMES: Record<ChromeTheme, string> = {
  native: "Native graphite",
  veil: "Web · DarkVeil still",
  gradient: "Web · ambient gradient",
};

export interface ChromeTune {
  intensity: number;
  hue: number;
  sat: number;
  veilScrim: number;
  glow1: string;
  glow1a: number;
  glow1size: number;
  glow2: string;
  glow2a: number;
  glow2size: number;
}

export const DEFAULT_TUNE: Readonly<ChromeTune> = Object.freeze({
  intensity: 0.9,
  hue: 0,
  sat: 0.9,
  veilScrim: 0.42,
  glow1: "#0056d6",
  glow1a: 0.44,
  glow1size: 4.35,
  glow2: "#6432dc",
  glow2a: 0,
  glow2size: 0.25,
});

/** Slider ranges: [min, max, step]. */
export const RANGES = {
  intensity: [0, 2.5, 0.05],
  hue: [-180, 180, 1],
  sat: [0, 2.5, 0.05],
  veilScrim: [0, 0.9, 0.01],
  glow1a: [0, 1, 0.01],
  glow2a: [0, 1, 0.01],
  glow1size: [0.25, 12, 0.05],
  glow2size: [0.25, 12, 0.05],
} as const;
type NumberField = keyof typeof RANGES;
const COLOUR = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

const GLOW1 = { w: 240, h: 180 };
const GLOW2 = { w: 200, h: 140 };

export function readTheme(): ChromeTheme {
  const v = readKey(THEME_KEY);
  return v === "veil" || v === "native" || v === "gradient" ? v : "gradient";
}

export function storeTheme(theme: ChromeTheme): void {
  writeKey(THEME_KEY, theme);
}

export function nextTheme(t: ChromeTheme): ChromeTheme {
  return t === "veil" ? "gradient" : t === "gradient" ? "native" : "veil";
}

/** Tuning values merged over the defaults, each accepted only in its checked form. */
export function sanitizeTune(input: unknown): ChromeTune {
  const out: ChromeTune = { ...DEFAULT_TUNE };
  if (!input || typeof input !== "object" || Array.isArray(input)) return out;
  const o = input as Record<string, unknown>;
  for (const k of Object.keys(RANGES) as NumberField[]) {
    const v = o[k];
    const [min, max] = RANGES[k];
    if (typeof v === "number" && Number.isFinite(v) && v >= min && v <= max) out[k] = v;
  }
  for (const k of ["glow1", "glow2"] as const) {
    const v = o[k];
    if (typeof v === "string" && COLOUR.test(v)) out[k] = v;
  }
  return out;
}

export function readTune(): ChromeTune {
  return sanitizeTune(readJson(TUNE_KEY));
}

export function storeTune(tune: ChromeTune): void {
  writeKey(TUNE_KEY, JSON.stringify(sanitizeTune(tune)));
}

function rgba(hex: string, alpha: number): string {
  let h = hex.slice(1);
  if (h.length === 3)
    h = h
      .split("")
      .map((c) => c + c)
      .join("");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/** The CSS variables of a tuning (checked again here, so nothing unchecked reaches CSS). */
export function lookVariables(input: ChromeTune): Record<string, string> {
  const t = sanitizeTune(input);
  return {
    "--chrome-intensity": String(t.intensity),
    "--chrome-hue": `${t.hue}deg`,
    "--chrome-sat": String(t.sat),
    "--chrome-veil-scrim": String(t.veilScrim),
    "--chrome-glow1": rgba(t.glow1, t.glow1a),
    "--chrome-glow2": rgba(t.glow2, t.glow2a),
    "--chrome-glow1-w": `${Math.round(GLOW1.w * t.glow1size)}px`,
    "--chrome-glow1-h": `${Math.round(GLOW1.h * t.glow1size)}px`,
    "--chrome-glow2-w": `${Math.round(GLOW2.w * t.glow2size)}px`,
    "--chrome-glow2-h": `${Math.round(GLOW2.h * t.glow2size)}px`,
  };
}

export function applyLook(theme: ChromeTheme, tune: ChromeTune, root: HTMLElement = document.documentElement): void {
  root.dataset.chrome = theme;
  for (const [k, v] of Object.entries(lookVariables(tune))) root.style.setProperty(k, v);
}
