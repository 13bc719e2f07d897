// The problem-report redaction in headless Chromium on worst-case log tails: one run of 150,000
// letters and digits, a base64 run, and "/Volumes/" repeated; each at 150,000 and 300,000
// characters, alternating, several pairs, with the ratio of the two times (linear: about 2).
//   node bench/reports/scrub.mjs [pairs]
import { build } from "../../web/node_modules/rolldown/dist/index.mjs";
import { join, resolve } from "node:path";
import { chromium } from "../../tests/e2e/node_modules/playwright-core/index.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const pairs = Number(process.argv[2] ?? 7);
const bundle = await build({
  input: join(top, "web/src/shared/reports/redact.ts"),
  write: false,
  output: { format: "iife", name: "fcRedact" },
});
const chromiumPath = process.env.FC_CHROMIUM ?? "/usr/bin/chromium";
const isRoot = process.getuid?.() === 0;
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, chromiumSandbox: !isRoot, args: isRoot ? ["--no-sandbox"] : [] });
const page = await browser.newPage();
await page.setContent("<html><body></body></html>");
await page.addScriptTag({ content: bundle.output[0].code });

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
for (const kind of ["alnum", "base64", "volumes"]) {
  const times = { 150000: [], 300000: [] };
  for (let i = 0; i < pairs; i++) {
    for (const n of [150000, 300000]) {
      const ms = await page.evaluate(({ kind, n }) => {
        const unit = kind === "alnum" ? "a1b2c3d4e5" : kind === "base64" ? "QmFzZTY0+/eyJ" : "/Volumes/";
        const text = unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
        const ctx = { home: "/Users/jo", user: "joe", names: ["Shoot 01", "Shoot 01 B"], volumesRoot: "/media/jo" };
        const t0 = performance.now();
        window.fcRedact.scrubText(text, ctx);
        return performance.now() - t0;
      }, { kind, n });
      times[n].push(ms);
    }
  }
  const ratios = times[150000].map((t, i) => times[300000][i] / t);
  console.log(`${kind}: 150,000 chars median ${median(times[150000]).toFixed(1)} ms [${Math.min(...times[150000]).toFixed(1)}–${Math.max(...times[150000]).toFixed(1)}]; ` +
    `300,000 median ${median(times[300000]).toFixed(1)} ms; ratio median ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}] over ${pairs} pairs`);
}
await browser.close();
