// Text widths estimated from the standard Helvetica advance widths (thousandths of an em),
// never measured in the page, so every window and the remote jobs lay labels out alike.

const HELVETICA: readonly number[] = [
  278,
  278,
  355,
  556,
  556,
  889,
  667,
  191,
  333,
  333,
  389,
  584,
  278,
  333,
  278,
  278, // space .. /
  556,
  556,
  556,
  556,
  556,
  556,
  556,
  556,
  556,
  556,
  278,
  278,
  584,
  584,
  584,
  556, // 0 .. ?
  1015,
  667,
  667,
  722,
  722,
  667,
  611,
  778,
  722,
  278,
  500,
  667,
  556,
  833,
  722,
  778, // @ .. O
  667,
  778,
  722,
  667,
  611,
  722,
  667,
  944,
  667,
  667,
  611,
  278,
  278,
  278,
  469,
  556, // P .. _
  333,
  556,
  556,
  500,
  556,
  556,
  278,
  556,
  556,
  222,
  222,
  500,
  222,
  833,
  556,
  556, // ` .. o
  556,
  556,
  333,
  500,
  278,
  556,
  500,
  722,
  500,
  500,
  500,
  334,
  260,
  334,
  584, // p .. ~
];

export type MeasureKind = "normal" | "bold" | "caps" | "mono";

function ems(text: string): number {
  let total = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    total += c >= 32 && c <= 126 ? HELVETICA[c - 32] / 1000 : 0.6;
  }
  return total;
}

/** Width in millimetres of `text` at font size `size` (mm). */
export function textWidth(text: string, size: number, kind: MeasureKind = "normal"): number {
  const n = [...text].length;
  switch (kind) {
    case "mono":
      return n * 0.6 * size;
    case "bold":
      return ems(text) * 1.06 * size;
    case "caps":
      return (ems(text) * 1.06 + 0.1 * n) * size;
    default:
      return ems(text) * size;
  }
}

export function boldWidth(text: string, size: number): number {
  return textWidth(text, size, "bold");
}

/** The kind a text is measured as when none is named: bold from weight 700 or "bold". */
export function kindForWeight(weight: number | string | undefined): MeasureKind {
  if (weight === "bold") return "bold";
  const w = typeof weight === "number" ? weight : Number(weight);
  return Number.isFinite(w) && w >= 700 ? "bold" : "normal";
}
