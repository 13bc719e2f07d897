// A contact-sheet PDF of 500 clips, one 512-pixel JPEG still each, laid out by the page code in
// headless Chromium (the stills already in memory, as when a stored capture is reused), beside
// ImageMagick's `montage` laying a sheet of the same JPEGs from disk out (wrapped into a PDF by img2pdf), and `img2pdf` (one
// JPEG per page, no layout) for scale. Runs alternate ours / montage / img2pdf for each pair;
// prints each pair, the medians, and the median ratio ours / montage with its range.
//   node bench/reports/contact_sheet.mjs [pairs] [clips]
import { build } from "../../web/node_modules/rolldown/dist/index.mjs";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "../../tests/e2e/node_modules/playwright-core/index.mjs";
import { plexFontsPlugin } from "../../scripts/plex-fonts.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const pairs = Number(process.argv[2] ?? 5);
const clips = Number(process.argv[3] ?? 500);
const work = mkdtempSync(join(tmpdir(), "fc-bench-sheet-"));

// 500 distinct 512x288 JPEGs.
const names = [];
for (let i = 0; i < clips; i++) {
  const name = join(work, `C${String(i).padStart(4, "0")}.jpg`);
  const hue = (i * 37) % 360;
  execFileSync("convert", ["-size", "512x288", `gradient:hsl(${hue},80%,40%)-hsl(${(hue + 120) % 360},70%,60%)`, "-quality", "85", name]);
  names.push(name);
}
const stills = names.map((n) => readFileSync(n).toString("base64"));
const jpegBytes = names.reduce((s, n) => s + statSync(n).size, 0);

const bundle = await build({
  input: join(top, "web/src/shared/reports/drive/sheet.ts"),
  plugins: [plexFontsPlugin()],
  write: false,
  logLevel: "silent",
  output: { format: "iife", name: "fcSheet" },
});
const isRoot = process.getuid?.() === 0;
const browser = await chromium.launch({ executablePath: process.env.FC_CHROMIUM ?? "/usr/bin/chromium", headless: true, chromiumSandbox: !isRoot,
  args: ["--disable-gpu", ...(isRoot ? ["--no-sandbox"] : [])] });
const page = await browser.newPage();
await page.setContent("<html><body></body></html>");
await page.addScriptTag({ content: bundle.output[0].code });
await page.evaluate((stills) => { window.benchStills = stills; }, stills);

async function ours() {
  return page.evaluate(async () => {
    const t0 = performance.now();
    const clips = window.benchStills.map((s, i) => ({ name: `C${String(i).padStart(4, "0")}.mov`, ext: "mov", frames: [s], sizeBytes: 1.2e9, modifiedMs: Date.UTC(2026, 2, 17),
      meta: { fps: 25, timecode: "10:00:00:00", durationS: 60, width: 3840, height: 2160, codec: "prores", camera: "FX6" }, posterFraction: null, slate: null }));
    const folders = [];
    for (let i = 0; i < clips.length; i += 50) folders.push({ path: `A${String(i / 50 + 1).padStart(3, "0")}`, clips: clips.slice(i, i + 50) });
    const bytes = await window.fcSheet.renderContactSheetPdf({ title: "Bench", driveCragId: "FC-B", capturedAt: "2026-03-17T10:00:00Z", generatedAt: "2026-03-17T10:00:00Z",
      reportId: "FC-DR-BENCH-CS", generatedBy: null, folders, clipCount: clips.length, decodedCount: clips.length, truncated: 0, luts: [], renders: [] });
    return { ms: performance.now() - t0, size: bytes.length };
  });
}

function timed(cmd, args, out) {
  const t0 = performance.now();
  execFileSync(cmd, args, { stdio: ["ignore", "ignore", "inherit"] });
  return { ms: performance.now() - t0, size: statSync(out).size };
}
// Debian's ImageMagick policy refuses to write PDF, so montage lays the sheet pages out as JPEGs
// (A4 at 150 dpi: 3 x 8 labelled cells a page) and img2pdf wraps them, unchanged, into the PDF.
function montage() {
  const t0 = performance.now();
  execFileSync("montage", [...names, "-tile", "3x8", "-geometry", "400x225+8+8", "-label", "%f", "-pointsize", "10", "-quality", "85", join(work, "sheet-%03d.jpg")], { stdio: ["ignore", "ignore", "inherit"] });
  const pages = Array.from({ length: Math.ceil(names.length / 24) }, (_, i) => join(work, `sheet-${String(i).padStart(3, "0")}.jpg`));
  execFileSync("img2pdf", [...pages, "--pagesize", "A4", "-o", join(work, "montage.pdf")], { stdio: ["ignore", "ignore", "inherit"] });
  return { ms: performance.now() - t0, size: statSync(join(work, "montage.pdf")).size };
}
const img2pdf = () => timed("img2pdf", [...names, "-o", join(work, "img2pdf.pdf")], join(work, "img2pdf.pdf"));

console.log(`${clips} JPEGs of 512x288 (${(jpegBytes / 1e6).toFixed(1)} MB); ${pairs} alternating runs`);
const rows = [];
for (let i = 0; i < pairs; i++) {
  const a = await ours();
  const b = montage();
  const c = img2pdf();
  rows.push({ a, b, c });
  console.log(`pair ${i + 1}: ours ${a.ms.toFixed(0)} ms (${(a.size / 1e6).toFixed(1)} MB)  montage ${b.ms.toFixed(0)} ms (${(b.size / 1e6).toFixed(1)} MB)  img2pdf ${c.ms.toFixed(0)} ms (${(c.size / 1e6).toFixed(1)} MB)  ratio ours/montage ${(a.ms / b.ms).toFixed(2)}`);
}
const median = (v) => { const s = [...v].sort((x, y) => x - y); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const ratios = rows.map((r) => r.a.ms / r.b.ms);
console.log(`median: ours ${median(rows.map((r) => r.a.ms)).toFixed(0)} ms, montage ${median(rows.map((r) => r.b.ms)).toFixed(0)} ms, img2pdf ${median(rows.map((r) => r.c.ms)).toFixed(0)} ms`);
console.log(`ratio ours/montage: median ${median(ratios).toFixed(2)} (range ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`);
writeFileSync(join(work, "done"), "");
await browser.close();
rmSync(work, { recursive: true, force: true });
