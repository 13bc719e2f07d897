// Version comparison of the minimum-version gate.

/** The numbers of a dotted decimal version ("1.0.37"), or null when the text is not one. */
export function parseVersion(text: unknown): number[] | null {
  if (typeof text !== "string" || !/^\d+(\.\d+)*$/.test(text)) return null;
  return text.split(".").map(Number);
}

/** Whether `current` is older than `minimum`; an invalid text on either side answers no. */
export function isOlderThan(current: unknown, minimum: unknown): boolean {
  const a = parseVersion(current);
  const b = parseVersion(minimum);
  if (!a || !b) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x < y;
  }
  return false;
}
