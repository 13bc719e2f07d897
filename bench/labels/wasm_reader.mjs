// The scanner's WebAssembly reader against Debian's zbarimg: frames of 2,560 x 1,440, each with
// one drive label's QR code at its own place and size, read in headless Chromium (pixels
// decoded before the clock starts, as the scanner takes them from the video) and by zbarimg
// over the same PNG files (one process for all frames; its time includes reading the PNGs).
// Alternating pairs; prints the time per frame of each, the ratio, our slowest read against
// the 140 ms poll, and whether both read the same codes.
//   node bench/labels/wasm_reader.mjs [frames=100] [pairs=5]
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openBenchPage, top } from "../page.mjs";

const frames = Number(process.argv[2] ?? 100);
const pairs = Number(process.argv[3] ?? 5);
const { PNG } = createRequire(join(top, "hosted/package.json"))("pngjs");
const QRCode = createRequire(join(top, "web/package.json"))("qrcode");

const W = 2560, H = 1440;
const work = mkdtempSync(join(tmpdir(), "fc-bench-reader-"));
let seed = 7;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);

// A frame: a grey desk, a white label with the code, a few dark marks as the label's text.
const codes = [];
for (let i = 0; i < frames; i++) {
  const text = `HTTPS://FENNELCRAG.COM/D/FC${String(1001 + i).padStart(6, "0")}`;
  codes.push(text);
  const qr = QRCode.create(text, { errorCorrectionLevel: "M" });
  const n = qr.modules.size;
  const px = 8 + Math.floor(rand() * 10);
  const quiet = 4 * px;
  const lw = n * px + 2 * quiet + 300, lh = n * px + 2 * quiet;
  const lx = Math.floor(rand() * (W - lw)), ly = Math.floor(rand() * (H - lh));
  const png = new PNG({ width: W, height: H });
  const d = png.data;
  for (let p = 0; p < W * H; p++) {
    const v = 120 + ((p * 2654435761) >>> 28);
    d[p * 4] = v; d[p * 4 + 1] = v; d[p * 4 + 2] = v + 10; d[p * 4 + 3] = 255;
  }
  const fill = (x0, y0, w, h, v) => {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) {
      const at = (y * W + x) * 4;
      d[at] = d[at + 1] = d[at + 2] = v;
    }
  };
  fill(lx, ly, lw, lh, 250);
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) if (qr.modules.get(x, y)) fill(lx + quiet + x * px, ly + quiet + y * px, px, px, 10);
  for (let k = 0; k < 4; k++) fill(lx + n * px + 2 * quiet + 10, ly + quiet + k * 40, 200 - k * 30, 18, 30);
  writeFileSync(join(work, `f${String(i).padStart(3, "0")}.png`), PNG.sync.write(png));
}
const files = codes.map((_, i) => join(work, `f${String(i).padStart(3, "0")}.png`));
copyFileSync(join(top, "web/node_modules/zxing-wasm/dist/reader/zxing_reader.wasm"), join(work, "zxing_reader.wasm"));

const bench = await openBenchPage(work, [["bench/labels/wasm_reader.entry.ts", "fcReader", "reader.js"]]);
const urls = files.map((f) => `${bench.base}/${f.slice(f.lastIndexOf("/") + 1)}`);
const ours = async () => bench.page.evaluate(([w, u]) => window.fcReader.readFrames(w, u), [`${bench.base}/zxing_reader.wasm`, urls]);
const zbar = () => {
  const t0 = process.hrtime.bigint();
  const out = execFileSync("zbarimg", ["-q", "--raw", ...files], { encoding: "utf8", maxBuffer: 1 << 24, stdio: ["ignore", "pipe", "ignore"] });
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, codes: out.trim().split("\n") };
};

await ours(); // loads the module
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const rows = [];
let slowest = 0;
let same = true;
for (let p = 0; p < pairs; p++) {
  const a = await ours();
  const b = zbar();
  const oursPer = a.reduce((s, r) => s + r.ms, 0) / frames;
  const zbarPer = b.ms / frames;
  slowest = Math.max(slowest, ...a.map((r) => r.ms));
  same &&= a.every((r, i) => r.code === codes[i]) && b.codes.length === frames && b.codes.every((c, i) => c === codes[i]);
  rows.push({ oursPer, zbarPer, ratio: oursPer / zbarPer });
  console.log(`pair ${p + 1}: ours ${oursPer.toFixed(1)} ms/frame, zbarimg ${zbarPer.toFixed(1)} ms/frame, ratio ${(oursPer / zbarPer).toFixed(2)}`);
}
await bench.close();
rmSync(work, { recursive: true, force: true });
const ratios = rows.map((r) => r.ratio);
console.log(`frames ${frames} of ${W}x${H}, ${pairs} pairs`);
console.log(`median ours ${median(rows.map((r) => r.oursPer)).toFixed(1)} ms/frame, zbarimg ${median(rows.map((r) => r.zbarPer)).toFixed(1)} ms/frame`);
console.log(`ratio median ${median(ratios).toFixed(2)} (range ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}), goal ≤ 2`);
console.log(`slowest read ${slowest.toFixed(1)} ms (poll 140 ms: ${slowest <= 140 ? "inside" : "NOT inside"})`);
console.log(`same codes read by both: ${same ? "yes" : "NO"}`);
