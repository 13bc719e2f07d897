// The system accent colour as the CSS variable "--sys-accent" of the page, with the shades of it
// that text can use: "--sys-accent-fill" behind white text, "--sys-accent-ink-dark" and
// "--sys-accent-ink-light" as text on the dark and light surfaces. A system colour is whatever
// the user picked (a pale yellow as well as a deep blue), so each shade is the colour moved
// towards black or white only as far as it must go to read at 4.5:1.
import { invoke } from "../shell";

type Rgb = [number, number, number];

const channel = (c: number) => {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]: Rgb) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
export function contrast(a: Rgb, b: Rgb): number {
  const x = luminance(a);
  const y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

export function parseHex(colour: string): Rgb | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
const toHex = (c: Rgb) => "#" + c.map((v) => v.toString(16).padStart(2, "0")).join("");
const mix = (a: Rgb, b: Rgb, t: number): Rgb => a.map((v, i) => Math.round(v + (b[i] - v) * t)) as Rgb;

const WHITE: Rgb = [255, 255, 255];
const BLACK: Rgb = [0, 0, 0];
// The lightest dark surface and the darkest light surface text sits on (raised rows, soft fills).
const DARK_GROUND: Rgb = [52, 54, 62];
const LIGHT_GROUND: Rgb = [232, 232, 236];
const TARGET = 4.6;

/** `c` moved towards `to` in small steps until it reads at 4.5:1 (with a margin) on `ground`. */
function towards(c: Rgb, to: Rgb, ground: Rgb): Rgb {
  for (let t = 0; t <= 1; t += 0.02) {
    const m = mix(c, to, t);
    if (contrast(m, ground) >= TARGET) return m;
  }
  return to;
}

/** The text-safe shades of an accent colour. */
export function accentShades(colour: string): { fill: string; inkDark: string; inkLight: string } | null {
  const c = parseHex(colour);
  if (!c) return null;
  return {
    fill: toHex(towards(c, BLACK, WHITE)),
    inkDark: toHex(towards(c, WHITE, DARK_GROUND)),
    inkLight: toHex(towards(c, BLACK, LIGHT_GROUND)),
  };
}

export async function applyAccentColour(call: (cmd: string) => Promise<unknown> = (c) => invoke(c)): Promise<void> {
  try {
    const colour = await call("system_accent_color");
    if (typeof colour !== "string" || colour === "") return;
    const root = document.documentElement.style;
    root.setProperty("--sys-accent", colour);
    const shades = accentShades(colour);
    if (shades) {
      root.setProperty("--sys-accent-fill", shades.fill);
      root.setProperty("--sys-accent-ink-dark", shades.inkDark);
      root.setProperty("--sys-accent-ink-light", shades.inkLight);
    }
  } catch {
    // keep the previous value
  }
}
