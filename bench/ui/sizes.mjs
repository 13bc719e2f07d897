// What each page ships in style sheets and icons, gzipped: the web folder `dir` is built with
// Vite into a temporary folder with the lucide icons in a chunk of their own; a page's CSS is
// every style sheet its HTML links or its modules import (those loaded later included), its
// icons that chunk (when the page loads it). Answers {index: {css, icons}, library: {css, icons}} in bytes.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

export function pageSizes(dir) {
  const out = mkdtempSync(join(tmpdir(), "fc-ui-sizes-"));
  const config = join(out, "vite.sizes.config.mjs");
  // The project's own config, the icons split out and a manifest to follow each page's imports.
  writeFileSync(config, `
import base from ${JSON.stringify(join(dir, "vite.config.ts"))};
const b = base.build ?? {};
const ro = b.rollupOptions ?? {};
export default { ...base, test: undefined, build: { ...b, manifest: true, outDir: ${JSON.stringify(join(out, "dist"))}, emptyOutDir: true,
  rollupOptions: { ...ro, output: { ...(ro.output ?? {}), manualChunks: (id) => (id.includes("/node_modules/lucide-react/") ? "icons" : undefined) } } } };
`);
  execFileSync(join(dir, "node_modules/.bin/vite"), ["build", "--config", config, "--logLevel", "error"], { cwd: dir, stdio: ["ignore", "ignore", "inherit"] });
  const dist = join(out, "dist");
  const manifest = JSON.parse(readFileSync(join(dist, ".vite/manifest.json"), "utf8"));
  const gz = (file) => gzipSync(readFileSync(join(dist, file)), { level: 9 }).length;
  const result = {};
  for (const page of ["index", "library"]) {
    const seen = new Set();
    const css = new Set();
    let icons = 0;
    const walk = (key) => {
      if (seen.has(key) || !manifest[key]) return;
      seen.add(key);
      const m = manifest[key];
      for (const c of m.css ?? []) css.add(c);
      if (/icons/.test(m.file) && m.name === "icons") icons = gz(m.file);
      // Views loaded later count too: a page pays for them once they are opened.
      for (const i of [...(m.imports ?? []), ...(m.dynamicImports ?? [])]) walk(i);
    };
    walk(`${page}.html`);
    result[page] = { css: [...css].reduce((n, f) => n + gz(f), 0), icons };
  }
  rmSync(out, { recursive: true, force: true });
  return result;
}
