// Fixtures shared by the backup copy browser tests: clips made by Debian's ffmpeg and the XXH64
// of a file as `xxhsum -H64` prints it.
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
