// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { applyLook, DEFAULT_TUNE, lookVariables, nextTheme, readTheme, readTune, THEME_KEY, TUNE_KEY } from "./look";

beforeEach(() => localStorage.clear());

describe("the chrome look", () => {
  it.each([
    ["veil", "veil"],
    ["native", "native"],
    ["gradient", "gradient"],
    ["purple", "gradient"],
    [null, "gradient"],
  ])("a stored look %s reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readTheme()).toBe(expected);
  });

  it("cycles veil, gradient, native", () => {
    expect([nextTheme("veil"), nextTheme("gradient"), nextTheme("native")]).toEqual(["gradient", "native", "veil"]);
  });

  it.each([
    ["a number within its range", { intensity: 2.5, hue: -180 }, { intensity: 2.5, hue: -180 }],
    ["a number above its range", { intensity: 2.6, glow1size: 13 }, { intensity: 0.9, glow1size: 4.35 }],
    ["a number below its range", { glow2size: 0.2, veilScrim: -0.1 }, { glow2size: 0.25, veilScrim: 0.42 }],
    ["a number as text", { sat: "1.2" }, { sat: 0.9 }],
    ["a non-finite number", { hue: Infinity }, { hue: 0 }],
    ["a three-digit colour", { glow1: "#0af" }, { glow1: "#0af" }],
    ["a CSS injection as colour", { glow1: "red; background: url(//x)" }, { glow1: "#0056d6" }],
    ["a named colour", { glow2: "purple" }, { glow2: "#6432dc" }],
    ["a colour of eight digits", { glow2: "#11223344" }, { glow2: "#6432dc" }],
  ])("accepts only checked tuning values: %s", (_name, stored, expected) => {
    localStorage.setItem(TUNE_KEY, JSON.stringify(stored));
    expect(readTune()).toEqual({ ...DEFAULT_TUNE, ...expected });
  });

  it("reads broken tuning as the defaults", () => {
    localStorage.setItem(TUNE_KEY, "{not json");
    expect(readTune()).toEqual(DEFAULT_TUNE);
    localStorage.setItem(TUNE_KEY, "[1,2]");
    expect(readTune()).toEqual(DEFAULT_TUNE);
  });

  it("writes the tuning into CSS variables", () => {
    const vars = lookVariables({ ...DEFAULT_TUNE, glow2: "#0af", glow2a: 0.5 });
    expect(vars).toEqual({
      "--chrome-intensity": "0.9",
      "--chrome-hue": "0deg",
      "--chrome-sat": "0.9",
      "--chrome-veil-scrim": "0.42",
      "--chrome-glow1": "rgba(0, 86, 214, 0.44)",
      "--chrome-glow2": "rgba(0, 170, 255, 0.5)",
      "--chrome-glow1-w": "1044px",
      "--chrome-glow1-h": "783px",
      "--chrome-glow2-w": "50px",
      "--chrome-glow2-h": "35px",
    });
    const root = document.createElement("div");
    applyLook("veil", { ...DEFAULT_TUNE, hue: 30 }, root);
    expect(root.dataset.chrome).toBe("veil");
    expect(root.style.getPropertyValue("--chrome-hue")).toBe("30deg");
  });
});
