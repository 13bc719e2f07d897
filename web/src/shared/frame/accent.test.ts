// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { accentShades, applyAccentColour, contrast, parseHex } from "./accent";

const WHITE = [255, 255, 255] as const;

describe("the accent's text-safe shades", () => {
  // The default blue, a pale yellow, a deep purple, a mid grey and plain white or black.
  it.each(["#0a84ff", "#ffcc00", "#5e2ca5", "#8e8e93", "#ffffff", "#000000", "#34c759"])("%s reads at 4.5:1 as a fill and as text", (c) => {
    const s = accentShades(c)!;
    expect(contrast(parseHex(s.fill)!, [...WHITE])).toBeGreaterThanOrEqual(4.5);
    expect(contrast(parseHex(s.inkDark)!, [52, 54, 62])).toBeGreaterThanOrEqual(4.5);
    expect(contrast(parseHex(s.inkLight)!, [232, 232, 236])).toBeGreaterThanOrEqual(4.5);
  });

  it("keeps a colour that already reads and moves one that does not only a little", () => {
    // Deep purple behind white text is already fine.
    expect(accentShades("#5e2ca5")!.fill).toBe("#5e2ca5");
    const fill = parseHex(accentShades("#0a84ff")!.fill)!;
    expect(fill[2]).toBeGreaterThan(180);
  });

  it("writes the shades beside the system colour and ignores what is not one", async () => {
    await applyAccentColour(async () => "#ffcc00");
    const root = document.documentElement.style;
    expect(root.getPropertyValue("--sys-accent")).toBe("#ffcc00");
    expect(root.getPropertyValue("--sys-accent-fill")).toBe(accentShades("#ffcc00")!.fill);
    await applyAccentColour(async () => null);
    expect(root.getPropertyValue("--sys-accent")).toBe("#ffcc00");
    expect(accentShades("blue")).toBeNull();
  });
});
