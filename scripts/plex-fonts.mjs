// Cuts the four IBM Plex subsets the drive report PDFs embed, from the WOFF files of the npm
// packages @ibm/plex-sans, @ibm/plex-sans-condensed and @ibm/plex-mono, with fonttools'
// pyftsubset (Debian package "fonttools"). The TTFs are cached in web/node_modules/.cache/plex-fonts
// and rebuilt when a source is newer. `plexFontsPlugin()` serves them to the web build and to
// Vitest as the module "virtual:plex-fonts" (family file name → base64 TTF).
// Run alone (`node scripts/plex-fonts.mjs`) it cuts the subsets and prints their paths.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "../web");
const mods = join(web, "node_modules/@ibm");

/** The code points every subset covers: printable ASCII, U+00A0-U+00FF, dotless i, the OE ligatures,
 * en and em dash, curly quotes, the bullet and the ellipsis. */
export const SUBSET_UNICODES = "U+0020-007E,U+00A0-00FF,U+0131,U+0152,U+0153,U+2013,U+2014,U+2018,U+2019,U+201C,U+201D,U+2022,U+2026";

/** Kerning and ligatures kept, hinting dropped (PDF viewers do not use it). */
const SUBSET_OPTIONS = ["--layout-features=kern,liga", "--name-IDs=*", "--notdef-outline", "--no-hinting"];

export const PLEX_SOURCES = {
  "PlexSans-normal.ttf": "plex-sans/fonts/complete/woff/IBMPlexSans-Regular.woff",
  "PlexSans-bold.ttf": "plex-sans/fonts/complete/woff/IBMPlexSans-SemiBold.woff",
  "PlexCond-bold.ttf": "plex-sans-condensed/fonts/complete/woff/IBMPlexSansCondensed-Bold.woff",
  "PlexMono-normal.ttf": "plex-mono/fonts/complete/woff/IBMPlexMono-Regular.woff",
};

/** Cuts (when missing or stale) and answers the subset files: name → absolute path. */
export function cutPlexSubsets(cacheDir = join(web, "node_modules/.cache/plex-fonts")) {
  mkdirSync(cacheDir, { recursive: true });
  // The cut is redone when the ranges or options change.
  const stamp = join(cacheDir, "unicodes.txt");
  const fresh = existsSync(stamp) && readFileSync(stamp, "utf8") === SUBSET_UNICODES + " " + SUBSET_OPTIONS.join(" ");
  const out = {};
  for (const [name, rel] of Object.entries(PLEX_SOURCES)) {
    const src = join(mods, rel);
    if (!existsSync(src)) throw new Error(`plex-fonts: ${src} is missing; run npm ci in web/`);
    const dst = join(cacheDir, name);
    if (!fresh || !existsSync(dst) || statSync(dst).mtimeMs < statSync(src).mtimeMs) {
      try {
        execFileSync("pyftsubset", [src, `--unicodes=${SUBSET_UNICODES}`, `--output-file=${dst}`, ...SUBSET_OPTIONS], { stdio: ["ignore", "ignore", "inherit"] });
      } catch (e) {
        if (e.code === "ENOENT") throw new Error("plex-fonts: pyftsubset is missing; install Debian's fonttools (scripts/deps/reports.apt)");
        throw e;
      }
    }
    out[name] = dst;
  }
  writeFileSync(stamp, SUBSET_UNICODES + " " + SUBSET_OPTIONS.join(" "));
  return out;
}

const ID = "virtual:plex-fonts";

/** A Vite (and Rolldown) plugin answering "virtual:plex-fonts". */
export function plexFontsPlugin() {
  return {
    name: "plex-fonts",
    resolveId(id) {
      return id === ID ? "\0" + ID : null;
    },
    load(id) {
      if (id !== "\0" + ID) return null;
      const files = cutPlexSubsets();
      const map = Object.fromEntries(Object.entries(files).map(([n, p]) => [n, readFileSync(p).toString("base64")]));
      return `export default ${JSON.stringify(map)};`;
    },
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  for (const [n, p] of Object.entries(cutPlexSubsets())) console.log(`${n}\t${p}\t${statSync(p).size} bytes`);
}
