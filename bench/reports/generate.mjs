// "Generate" of a drive report built here, in headless Chromium on the real agent's library page:
// a held snapshot of 1,000,000 files and 500 clips with reused 512 px stills, the PDF (report and
// contact sheet) written through the agent's write_binary_file, against ImageMagick's montage
// laying the same JPEGs out as contact-sheet pages and img2pdf making them one PDF. Alternating,
// several pairs; prints each time, the median ratio with its range, the page heap above the held
// snapshot and the agent's memory growth.
//   node bench/reports/generate.mjs [pairs]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "../../web/node_modules/rolldown/dist/index.mjs";
import { chromium } from "../../tests/e2e/node_modules/playwright-core/index.mjs";
import { startAgent } from "../../tests/e2e/agent.mjs";
import { plexFontsPlugin } from "../../scripts/plex-fonts.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const pairs = Number(process.argv[2] ?? 5);
const FILES = 1_000_000, CLIPS = 500;
const work = mkdtempSync(join(tmpdir(), "fc-bench-report-"));
const volume = join(work, "Volumes", "BENCH");
const stillsDir = join(work, "stills");
mkdirSync(volume, { recursive: true });
mkdirSync(stillsDir);
execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=512x288:rate=25", "-frames:v", String(CLIPS), "-q:v", "5", join(stillsDir, "s-%03d.jpg")]);
const stills = readdirSync(stillsDir).sort().map((n) => join(stillsDir, n));
const b64 = stills.map((p) => readFileSync(p).toString("base64"));

const bundle = await build({ input: join(top, "web/src/shared/reports/run.ts"), write: false, plugins: [plexFontsPlugin()], logLevel: "silent",
  output: { format: "iife", name: "fcRun" } });
const agent = await startAgent({ volumesRoot: join(work, "Volumes") });
const rss = (field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${agent.pid}/status`, "utf8"))[1]) * 1024;
const isRoot = process.getuid?.() === 0;
const context = await chromium.launchPersistentContext(join(work, "profile"), {
  executablePath: process.env.FC_CHROMIUM ?? "/usr/bin/chromium", headless: true, bypassCSP: true, chromiumSandbox: !isRoot,
  args: ["--disable-gpu", "--js-flags=--max-old-space-size=8192", ...(isRoot ? ["--no-sandbox"] : [])],
});
const page = await context.newPage();
await page.goto(agent.pages.library);
await page.waitForFunction(() => window.fcShell !== undefined);
await page.addScriptTag({ content: bundle.output[0].code });
await page.addScriptTag({ content: readFileSync(join(top, "bench/reports/generate_page.js"), "utf8") });
const cdp = await context.newCDPSession(page);
const heap = async () => { await cdp.send("HeapProfiler.collectGarbage"); return (await cdp.send("Runtime.getHeapUsage")).usedSize; };

await page.evaluate(({ b64, files, clips }) => window.fcReportBench.hold(1000, files / 1000, clips, b64), { b64, files: FILES, clips: CLIPS });
const heldHeap = await heap();
const agentBefore = rss("VmRSS");

const ours = [], theirs = [];
let heapPeak = 0, pdfBytes = 0;
const sheetDir = join(work, "montage");
for (let i = 0; i < pairs; i++) {
  let peak = 0;
  const sampler = setInterval(() => void cdp.send("Runtime.getHeapUsage").then((h) => (peak = Math.max(peak, h.usedSize)), () => {}), 100);
  const r = await page.evaluate(({ folder, files }) => window.fcReportBench.generate(window.fcShell, folder), { folder: volume });
  clearInterval(sampler);
  if (!r.pdfPath) throw new Error(`no PDF: ${r.error}`);
  pdfBytes = statSync(r.pdfPath).size;
  heapPeak = Math.max(heapPeak, peak - heldHeap);
  ours.push(r.ms);
  rmSync(r.pdfPath);

  rmSync(sheetDir, { recursive: true, force: true });
  mkdirSync(sheetDir);
  const t0 = performance.now();
  execFileSync("montage", [...stills, "-tile", "4x6", "-geometry", "512x288+4+4", join(sheetDir, "sheet-%03d.jpg")]);
  const sheets = readdirSync(sheetDir).sort().map((n) => join(sheetDir, n));
  execFileSync("img2pdf", [...sheets, "-o", join(work, "montage.pdf")]);
  theirs.push(performance.now() - t0);
  console.log(`pair ${i + 1}: Generate ${(ours[i] / 1000).toFixed(2)} s · montage+img2pdf ${(theirs[i] / 1000).toFixed(2)} s`);
}
const agentGrowth = rss("VmHWM") - agentBefore;
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ratios = ours.map((t, i) => t / theirs[i]);
console.log(`Generate (1,000,000-file snapshot, ${CLIPS} clips, reused 512 px stills): median ${(median(ours) / 1000).toFixed(2)} s ` +
  `[${(Math.min(...ours) / 1000).toFixed(2)}–${(Math.max(...ours) / 1000).toFixed(2)}], PDF ${(pdfBytes / 1e6).toFixed(1)} MB`);
console.log(`montage + img2pdf: median ${(median(theirs) / 1000).toFixed(2)} s [${(Math.min(...theirs) / 1000).toFixed(2)}–${(Math.max(...theirs) / 1000).toFixed(2)}]`);
console.log(`ratio Generate / montage: median ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}] over ${pairs} pairs`);
console.log(`page heap above the held snapshot: peak ${(heapPeak / 2 ** 20).toFixed(0)} MiB (held: ${(heldHeap / 2 ** 20).toFixed(0)} MiB); ` +
  `agent memory growth (peak RSS over start): ${(agentGrowth / 2 ** 20).toFixed(0)} MiB`);
await context.close();
await agent.stop();
rmSync(work, { recursive: true, force: true });
