// The look: applied at start, cycled with Control-Option-C, tuned in a panel shown with
// Control-Option-G.
import { useEffect, useState } from "react";
import {
  applyLook,
  DEFAULT_TUNE,
  lookVariables,
  nextTheme,
  RANGES,
  readTheme,
  readTune,
  storeTheme,
  storeTune,
  THEME_NAMES,
  THEMES,
  type ChromeTheme,
  type ChromeTune,
} from "./look";

const LABEL_MS = 1600;

export function useLook() {
  const [theme, setTheme] = useState<ChromeTheme>(readTheme);
  const [tune, setTune] = useState<ChromeTune>(readTune);
  const [label, setLabel] = useState<string | null>(null);
  const [panel, setPanel] = useState(false);

  useEffect(() => applyLook(theme, tune), [theme, tune]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || !e.altKey) return;
      if (e.code === "KeyC") {
        e.preventDefault();
        setTheme((t) => {
          const n = nextTheme(t);
          storeTheme(n);
          setLabel(`${THEME_NAMES[n]}   ⌃⌥C · sliders ⌃⌥G`);
          return n;
        });
        clearTimeout(timer);
        timer = setTimeout(() => setLabel(null), LABEL_MS);
      } else if (e.code === "KeyG") {
        e.preventDefault();
        setPanel((p) => !p);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      clearTimeout(timer);
    };
  }, []);

  const changeTune = (t: ChromeTune) => {
    setTune(t);
    storeTune(t);
  };
  const changeTheme = (t: ChromeTheme) => {
    setTheme(t);
    storeTheme(t);
  };
  return { theme, tune, label, panel, changeTune, changeTheme };
}

type Slider = { key: keyof typeof RANGES; label: string; show: (v: number, t: ChromeTune) => string; only?: ChromeTheme };
const pct = (v: number) => `${Math.round(v * 100)}%`;
const SLIDERS: Slider[] = [
  { key: "intensity", label: "Strength", show: pct },
  { key: "hue", label: "Hue", show: (v) => `${v}°` },
  { key: "sat", label: "Saturation", show: pct },
  { key: "veilScrim", label: "Veil dim", show: pct, only: "veil" },
  { key: "glow1a", label: "Glow 1 α", show: pct, only: "gradient" },
  { key: "glow1size", label: "Glow 1 size", show: (v) => `${Math.round(240 * v)} × ${Math.round(180 * v)}`, only: "gradient" },
  { key: "glow2a", label: "Glow 2 α", show: pct, only: "gradient" },
  { key: "glow2size", label: "Glow 2 size", show: (v) => `${Math.round(200 * v)} × ${Math.round(140 * v)}`, only: "gradient" },
];

export function LookPanel({ theme, tune, changeTune, changeTheme }: ReturnType<typeof useLook>) {
  const vars = lookVariables(tune);
  return (
    <aside className="look-panel" aria-label="Chrome">
      <h2>Chrome</h2>
      <select value={theme} onChange={(e) => changeTheme(e.target.value as ChromeTheme)} aria-label="Look">
        {THEMES.map((t) => (
          <option key={t} value={t}>
            {THEME_NAMES[t]}
          </option>
        ))}
      </select>
      {theme === "native" ? (
        <p className="look-note">Native has nothing to tune — switch to a web look.</p>
      ) : (
        <>
          {SLIDERS.filter((s) => !s.only || s.only === theme).map((s) => {
            const [min, max, step] = RANGES[s.key];
            return (
              <label key={s.key} className="look-row">
                <span>{s.label}</span>
                <input
                  type="range"
                  min={min}
                  max={max}
                  step={step}
                  value={tune[s.key]}
                  onChange={(e) => changeTune({ ...tune, [s.key]: Number(e.target.value) })}
                />
                <output>{s.show(tune[s.key], tune)}</output>
              </label>
            );
          })}
          {theme === "gradient" &&
            (["glow1", "glow2"] as const).map((k, i) => (
              <label key={k} className="look-row">
                <span>Glow {i + 1}</span>
                <input
                  type="color"
                  value={
                    tune[k].length === 4
                      ? "#" +
                        tune[k]
                          .slice(1)
                          .split("")
                          .map((c) => c + c)
                          .join("")
                      : tune[k]
                  }
                  onChange={(e) => changeTune({ ...tune, [k]: e.target.value })}
                />
              </label>
            ))}
        </>
      )}
      <pre className="look-vars">
        {theme === "native"
          ? "native — no overrides"
          : Object.entries(vars)
              .map(([k, v]) => `${k}: ${v}`)
              .join("\n")}
      </pre>
      <button type="button" onClick={() => changeTune({ ...DEFAULT_TUNE })}>
        Reset
      </button>
      <p className="look-hint">⌃⌥C theme · ⌃⌥G hide</p>
    </aside>
  );
}
