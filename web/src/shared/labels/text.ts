// Fitting text into label boxes by estimated width: fitted single lines, greedy wrapping and
// the drive-name block.
import { boldWidth, kindForWeight, textWidth, type MeasureKind } from "./measure";
import { el, type SvgNode } from "./svg";

export const FONT = "Arial, Helvetica, sans-serif";
export const MONO_FONT = "'Courier New', Courier, monospace";
const ELLIPSIS = "…";

const r1 = (v: number) => Math.round(v * 10) / 10;

export interface FitTextArgs {
  x: number;
  y: number;
  maxWidth: number;
  maxSize: number;
  minSize: number;
  weight?: number | string;
  family?: string;
  fill?: string;
  anchor?: "start" | "middle" | "end";
  letterSpacing?: number;
  measure?: MeasureKind;
  minCompress?: number;
  field?: string;
  dominantBaseline?: string;
  transform?: string;
  text: string | null | undefined;
}

export interface FittedLine {
  text: string;
  size: number;
  textLength?: number;
}

/** The size, text and forced length one fitted line takes. */
export function fitLine(a: Omit<FitTextArgs, "x" | "y">): FittedLine | null {
  const text = (a.text ?? "").trim();
  if (!text) return null;
  const kind = a.measure ?? kindForWeight(a.weight ?? "normal");
  const minCompress = a.minCompress ?? 0.9;
  const w = (t: string, s: number) => textWidth(t, s, kind);
  let size = a.maxSize;
  while (size > a.minSize && w(text, size) > a.maxWidth) size -= 0.1;
  size = Math.max(a.minSize, r1(size));
  let out = text;
  let textLength: number | undefined;
  if (w(out, size) > a.maxWidth) {
    if (a.maxWidth / w(out, size) >= minCompress) {
      textLength = a.maxWidth;
    } else {
      while ([...out].length > 1 && w(out + ELLIPSIS, size) > a.maxWidth / minCompress) out = [...out].slice(0, -1).join("");
      out = out.replace(/\s+\S*$/, "") || out;
      out += ELLIPSIS;
      if (w(out, size) > a.maxWidth) textLength = a.maxWidth;
    }
  }
  return { text: out, size, textLength };
}

export function textNode(a: FitTextArgs, line: FittedLine): SvgNode {
  return el(
    "text",
    {
      x: a.x,
      y: a.y,
      "font-size": line.size,
      "font-weight": a.weight ?? "normal",
      "font-family": a.family ?? FONT,
      fill: a.fill ?? "#000",
      "text-anchor": a.anchor ?? "start",
      "letter-spacing": a.letterSpacing,
      "dominant-baseline": a.dominantBaseline,
      transform: a.transform,
      ...(line.textLength !== undefined ? { textLength: line.textLength, lengthAdjust: "spacingAndGlyphs" } : {}),
    },
    [line.text],
    a.field,
  );
}

/** One fitted line of text, or nothing for an empty text. */
export function fitText(a: FitTextArgs): SvgNode | null {
  const line = fitLine(a);
  return line ? textNode(a, line) : null;
}

/** Word tokens: a run of non-separators and the separators after it (white space, "_", "-"). */
export function tokens(text: string): string[] {
  return text.match(/[^\s_-]+[\s_-]*|[\s_-]+/g) ?? [];
}

const trimSep = (s: string) => s.replace(/[\s_-]+$/, "");

/** Greedy wrap into any number of lines, bold at `size`, within `width`. */
export function wrapAll(text: string, size: number, width: number): string[] {
  const lines: string[] = [];
  let cur = "";
  for (const t of tokens(text)) {
    if (cur === "" || boldWidth(trimSep(cur + t), size) <= width) cur += t;
    else {
      lines.push(trimSep(cur));
      cur = t;
    }
  }
  if (cur) lines.push(trimSep(cur));
  return lines;
}

/** Greedy wrap into at most n lines; the last one ends with "…" when text had to go. */
export function greedyWrap(text: string, size: number, n: number, width: number): { lines: string[]; needed: number; cut: boolean } {
  const needed = wrapAll(text, size, width).length;
  const lines: string[] = [];
  let cur = "";
  for (const t of tokens(text)) {
    if (lines.length >= n - 1 || cur === "" || boldWidth(trimSep(cur + t), size) <= width) cur += t;
    else {
      lines.push(trimSep(cur));
      cur = t;
    }
  }
  let cut = false;
  if (cur && boldWidth(trimSep(cur), size) > width && lines.length >= n - 1) {
    cut = true;
    while ([...cur].length > 1 && boldWidth(trimSep(cur) + ELLIPSIS, size) > width) cur = [...cur].slice(0, -1).join("");
    const whole = cur.replace(/[^\s_-]*$/, "");
    cur = trimSep(whole || cur) + ELLIPSIS;
  }
  if (cur) lines.push(cut ? cur : trimSep(cur));
  return { lines, needed, cut };
}

export interface NameBlock {
  lines: FittedLine[];
  height: number;
}

/** The drive name in up to `maxLines` bold lines within `width`. */
export function fitNameBlock(name: string, width: number, cap: number, smallest: number, largest: number, maxLines = 2): NameBlock {
  const text = (name ?? "").trim();
  if (!text) return { lines: [], height: 0 };
  const fits = (t: string, s: number) => boldWidth(t, s) <= width;
  const block = (texts: string[], size: number): NameBlock => ({
    lines: texts.map((t) => ({ text: t, size, ...(fits(t, size) ? {} : { textLength: width }) })),
    height: size + (texts.length - 1) * size * 1.15,
  });
  if (/\r?\n/.test(text)) {
    const lines = text
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter(Boolean)
      .slice(0, Math.max(2, maxLines));
    let size = Math.min(cap, largest);
    while (size >= smallest && !lines.every((l) => fits(l, size))) size = r1(size - 0.1);
    return block(lines, Math.max(1.6, size));
  }
  if (!fits(text, cap) && tokens(text).length > 1 && maxLines >= 2) {
    for (let size = cap; size >= smallest - 1e-9; size = r1(size - 0.1)) {
      const w = greedyWrap(text, size, maxLines, width);
      if (w.needed <= maxLines && !w.cut && w.lines.every((l) => fits(l, size))) return block(w.lines, size);
    }
    const w = greedyWrap(text, smallest, maxLines, width);
    return block(w.lines, smallest);
  }
  if (fits(text, cap)) return block([text], cap);
  const oneLine = (limit: number): number => Math.floor(Math.min(limit, width / 0.95 / boldWidth(text, 1)) * 10) / 10;
  let size = oneLine(cap);
  if (size < smallest) size = oneLine(smallest) >= 1.6 ? oneLine(smallest) : 0;
  if (size >= 1.6 && size >= Math.min(smallest, 1.6)) {
    return { lines: [{ text, size, textLength: width }], height: size };
  }
  size = 1.6;
  let out = text;
  while ([...out].length > 1 && boldWidth(out + ELLIPSIS, size) > width / 0.95) out = [...out].slice(0, -1).join("");
  out += ELLIPSIS;
  return { lines: [{ text: out, size, ...(fits(out, size) ? {} : { textLength: width }) }], height: size };
}

/** The size cap and line limit for a name in a box. */
export function nameSizeCap(
  name: string,
  width: number,
  height: number,
  largest: number,
  factor: number,
  smallest: number,
): { cap: number; lines: number } {
  const text = (name ?? "").trim();
  if (!text || !(width > 0) || !(height > 0)) return { cap: smallest, lines: 1 };
  if (/\r?\n/.test(text)) {
    const lines = text
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter(Boolean);
    const widest = Math.max(...lines.map((l) => boldWidth(l, 1)));
    return { cap: Math.max(smallest, Math.min(largest, height / (1 + factor), width / widest)), lines: Math.max(2, lines.length) };
  }
  const one = Math.min(largest, height, width / 0.95 / boldWidth(text, 1));
  const words = text.split(/\s+/).filter(Boolean);
  let parts = words;
  if (words.length === 1 && one < smallest) parts = tokens(text).map(trimSep).filter(Boolean);
  let cap = one;
  let lines = 1;
  if (parts.length > 1) {
    const widest = Math.max(...parts.map((w) => boldWidth(w, 1)));
    const two = Math.min(largest, height / (1 + factor), width / widest);
    if (two > one) {
      cap = two;
      lines = 2;
    }
  }
  return { cap: Math.max(smallest, cap), lines };
}
