// The settings page's two columns: the first k sections left, the rest right.

export const SECTION_GAP = 26;
/** A move on a height change alone must make the difference smaller by at least this much. */
export const MIN_GAIN = 120;

function columnHeight(heights: readonly number[], from: number, to: number): number {
  let h = 0;
  for (let i = from; i < to; i++) h += heights[i];
  return h + Math.max(0, to - from - 1) * SECTION_GAP;
}

/** The height difference of the two columns when the first k sections go left. */
export function splitDifference(heights: readonly number[], k: number): number {
  return Math.abs(columnHeight(heights, 0, k) - columnHeight(heights, k, heights.length));
}

/** The first split point 1..count-1 with the smallest difference; the count below two sections. */
export function balancedSplit(heights: readonly number[]): number {
  const n = heights.length;
  if (n < 2) return n;
  let best = 1;
  for (let k = 2; k < n; k++) if (splitDifference(heights, k) < splitDifference(heights, best)) best = k;
  return best;
}

/** Before any measurement: half the sections, rounded up. */
export function initialSplit(count: number): number {
  return Math.ceil(count / 2);
}

/**
 * The split after a later size change: the balanced one when the width changed; on a height
 * change alone, the balanced one only when it gains at least MIN_GAIN pixels. A measurement in
 * which every height is 0 keeps the current split.
 */
export function nextSplit(current: number, heights: readonly number[], widthChanged: boolean): number {
  if (heights.every((h) => h === 0)) return current;
  const balanced = balancedSplit(heights);
  if (widthChanged) return balanced;
  return splitDifference(heights, current) - splitDifference(heights, balanced) >= MIN_GAIN ? balanced : current;
}
