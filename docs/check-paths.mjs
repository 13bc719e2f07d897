#!/usr/bin/env node
// Checks that every file or folder the guides name in backticks exists: docs/ARCHITECTURE.md
// (paths from the repository's top, from src/ as the native includes name them, or from
// web/src/ as the pages' folders are named) and web/src/README.md (paths from web/src/, or
// from the top).
// Bare names, names with a placeholder (<id>, *), addresses, routes and build outputs are not
// checked.
// Prints each missing path and exits 1 when there is one.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const guides = [
  { file: "docs/ARCHITECTURE.md", bases: ["", "src", "web/src"] },
  { file: "web/src/README.md", bases: ["web/src", ""] },
];

// A path has a folder and a name below it; a bare name ("layout.ts", "frame/") is read against
// the folder its line names, and is not checked.
const looksLikePath = (t) => /^[\w.-]+(\/[\w.-]+)+\/?$/.test(t);
const notAPath = (t) => /^(build|build-fuzz)\//.test(t) || t.startsWith("/");

let missing = 0;
let checked = 0;
for (const { file, bases } of guides) {
  const text = readFileSync(join(top, file), "utf8");
  for (const [, token] of text.matchAll(/`([^`\n]+)`/g)) {
    if (!looksLikePath(token) || notAPath(token)) continue;
    checked++;
    if (bases.some((b) => existsSync(join(top, b, token)))) continue;
    console.log(`${file}: \`${token}\` names nothing under ${bases.map((b) => b || ".").join(", ")}`);
    missing++;
  }
}
console.log(`check-paths: ${checked} paths, ${missing} missing`);
process.exit(missing ? 1 : 0);
