// Fixtures shared by the backup copy browser tests: clips made by Debian's ffmpeg, the XXH64
// of a file as `xxhsum -H64` prints it, and a Stop pressed from inside the page.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

export const hasFfmpeg = (() => {
  try {
    execFileSync("ffmpeg", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

/** A short MPEG-4 clip with a test picture and a tone of `tone` Hz. */
export function clip(path, seconds, tone) {
  mkdirSync(join(path, ".."), { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=320x240:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=${tone}:duration=${seconds}`, "-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac", "-shortest", path]);
}

export const xxh = (path) => execFileSync("xxhsum", ["-H64", path], { encoding: "utf8" }).split(/\s+/)[0].toLowerCase();

/**
 * Presses the Stop of the copy card at `cardSelector` from inside the page the moment the card
 * shows "Reading back" (a quick copy can end within a test's round trip to the page); the page's
 * `window.__stoppedAtReadBack` turns true once it has.
 */
export function stopAtReadBack(page, cardSelector) {
  return page.evaluate((sel) => {
    window.__stoppedAtReadBack = false;
    const look = () => {
      const c = document.querySelector(sel);
      if (!c?.querySelector('[data-testid="copy-phase"]')?.textContent.includes("Reading back")) return;
      const stop = c.querySelector('[data-testid="copy-stop"]');
      if (!stop || stop.disabled) return;
      obs.disconnect();
      window.__stoppedAtReadBack = true;
      stop.click();
    };
    const obs = new MutationObserver(look);
    obs.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, cardSelector);
}
