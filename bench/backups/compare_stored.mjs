// A drive compared with its copy from stored trees: two generated 1,000,000-file trees (the copy
// misses 1 %, holds 1 % in moved folders and a few files with other checksums) compared as
// runBackupChecks does once both are read, in headless Chromium, beside `comm -3` of their sorted
// "path size" listings, alternating, several pairs; then the heap the comparison adds over the
// two parsed trees, from Chrome's own heap figures. The trees' children are in the scanner's
// stored order.
//   node bench/backups/compare_stored.mjs [files] [pairs]
// Each pair starts after a full collection; FC_NO_GC_BEFORE_PAIRS=1 runs the pairs without it
// (the collection also shrinks the young generation, which the next run then grows back).
// FC_CPU_PROFILE=<file> also writes a CPU profile of one more comparison (a .cpuprofile
// Chromium's DevTools open) after the pairs. FC_COMPARE_WITH=<another checkout of this
// repository> also runs that checkout's comparison in each pair (the two in turns, each
// followed by its own comm run) and prints its figures the same way, to set a change beside
// the code before it.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { createRequire } from "node:module";
import { openBenchPage } from "../page.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const require = createRequire(join(top, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-backups-bench-"));

// A 31-bit LCG (the product taken modulo 2^32: a plain product loses its low bits past 2^53
// and the sequence falls into a short cycle, which gave only ~7,700 distinct sizes and checksums).
let seed = 11;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x80000000);
const hex = () => Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0") + Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0");
const perFolder = 1000;
const src = [];
for (let f = 0; src.length < files; f++)
  for (let i = 0; i < perFolder && src.length < files; i++)
    src.push({ dir: `Reel${f}`, name: `A${f}_C${i}.mov`, size: 1000 + Math.floor(rnd() * 1e9), sum: hex() });
const bk = [];
for (let k = 0; k < src.length; k++) {
  const o = src[k];
  const band = k % 100;
  if (band === 1) continue; // missing
  if (band === 2) { bk.push({ ...o, dir: o.dir + "_moved" }); continue; } // moved
  if (k % 200_000 === 7) { bk.push({ ...o, sum: hex() }); continue; } // differs
  bk.push(o);
}

// Children in the order the scanner stores them: folders, then files, each by lower-cased name.
const byLowerName = (a, b) => { const x = a.name.toLowerCase(), y = b.name.toLowerCase(); return x < y ? -1 : x > y ? 1 : 0; };
function treeJson(list, root) {
  const byDir = new Map();
  for (const f of list) (byDir.get(f.dir) ?? byDir.set(f.dir, []).get(f.dir)).push(f);
  return JSON.stringify({ name: root, kind: "directory", children: [...byDir].map(([d, fs]) => ({ name: d, kind: "directory",
    children: fs.map((f) => ({ name: f.name, kind: "file", size: f.size, lastModified: 1.7e12, checksum: f.sum, algo: "xxhash64" })).sort(byLowerName) }))
    .sort(byLowerName) });
}
const listing = (list) => list.map((f) => `${f.dir}/${f.name} ${f.size}`).sort().join("\n") + "\n";
writeFileSync(join(work, "src.json"), treeJson(src, "CARD"));
writeFileSync(join(work, "bk.json"), treeJson(bk, "BK"));
writeFileSync(join(work, "src.txt"), listing(src));
writeFileSync(join(work, "bk.txt"), listing(bk));
src.length = 0;
bk.length = 0;

const other = process.env.FC_COMPARE_WITH ? resolve(process.env.FC_COMPARE_WITH) : null;
const { page, base, heap, close } = await openBenchPage(work, [["bench/backups/checks_page.ts", "FCB", "page.js"],
  ...(other ? [[relative(top, join(other, "bench/backups/checks_page.ts")), "FCO", "other.js"]] : [])]);
const empty = await heap();
await page.evaluate(async (b) => {
  window.srcTree = await (await fetch(b + "/src.json")).json();
  window.bkTree = await (await fetch(b + "/bk.json")).json();
}, base);
const withTrees = await heap();

const ours = [];
const theirs = [];
const others = [];
const othersComm = [];
let counts = null;
// One comparison (of this checkout's page, or with `global` "FCO" the other's) and its comm run.
async function pair(global, into, intoComm) {
  if (!process.env.FC_NO_GC_BEFORE_PAIRS) await heap();
  const ms = await page.evaluate((g) => {
    const t0 = performance.now();
    const r = window[g].run(window.srcTree, window.bkTree);
    const t = performance.now() - t0;
    window.lastCounts = r.counts;
    return t;
  }, global);
  into.push(ms);
  counts = await page.evaluate(() => window.lastCounts);
  const t0 = process.hrtime.bigint();
  const r = spawnSync("comm", ["-3", join(work, "src.txt"), join(work, "bk.txt")], { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env, LC_ALL: "C" } });
  intoComm.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (r.status !== 0) throw new Error("comm failed");
}
for (let i = 0; i < pairs; i++) {
  if (other && i % 2 === 1) await pair("FCO", others, othersComm);
  await pair("FCB", ours, theirs);
  if (other && i % 2 === 0) await pair("FCO", others, othersComm);
}

if (process.env.FC_CPU_PROFILE) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  await page.evaluate(() => { FCB.run(window.srcTree, window.bkTree); });
  const { profile } = await cdp.send("Profiler.stop");
  writeFileSync(process.env.FC_CPU_PROFILE, JSON.stringify(profile));
  await cdp.detach();
}

// Heap added: the flat trees, the source index and the comparison kept, as the tab keeps them.
await page.evaluate(() => { window.keep = FCB.run(window.srcTree, window.bkTree); });
const kept = await heap();

const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b) => a - b);
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
console.log(`files: ${files}; comparison: ${JSON.stringify(counts)}`);
console.log("pair  checks_ms  comm_ms  ratio");
ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(9)}  ${theirs[i].toFixed(0).padStart(7)}  ${(o / theirs[i]).toFixed(2)}`));
console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)}); median ours ${med(ours).toFixed(0)} ms, comm ${med(theirs).toFixed(0)} ms`);
if (other) {
  const r = others.map((o, i) => o / othersComm[i]).sort((a, b) => a - b);
  console.log(`${other}: pairs (ms, comm ms) ${others.map((o, i) => `${o.toFixed(0)}/${othersComm[i].toFixed(0)}`).join(" ")}`);
  console.log(`${other}: median ratio ${med(r).toFixed(2)} (range ${r[0].toFixed(2)}–${r[r.length - 1].toFixed(2)}); median ${med(others).toFixed(0)} ms, comm ${med(othersComm).toFixed(0)} ms`);
}
console.log(`heap: two parsed trees ${mb(withTrees - empty)}; the kept comparison +${mb(kept - withTrees)} (${((kept - withTrees) / (withTrees - empty)).toFixed(2)}× the trees)`);
await close();
rmSync(work, { recursive: true, force: true });
