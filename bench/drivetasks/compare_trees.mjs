// compareTrees of two generated 1,000,000-file trees (1 % added, removed, edited and moved, a few
// corrupted) in headless Chromium, beside GNU diff of their sorted "path size mtime checksum"
// listings, alternating, several pairs; then the heap compareTrees adds over the two parsed
// trees, from Chrome's own heap figures.
//   node bench/drivetasks/compare_trees.mjs [files] [pairs]
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { openBenchPage } from "../page.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const require = createRequire(join(top, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 7);
const work = mkdtempSync(join(tmpdir(), "fc-compare-bench-"));

// ---- generated trees ----
let seed = 42;
const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const hex = () => Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0") + Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0");
const perFolder = 1000;
const folders = Math.ceil(files / perFolder);
const oldFiles = [];
for (let f = 0; f < folders; f++) {
  for (let i = 0; i < perFolder && oldFiles.length < files; i++) {
    oldFiles.push({ dir: `Reel${f}`, name: `A${f}_C${i}.mov`, size: 1000 + Math.floor(rnd() * 1e9), mtime: 1.7e12 + Math.floor(rnd() * 1e9), sum: hex() });
  }
}
const pct = Math.floor(files / 100);
const newFiles = [];
for (let k = 0; k < oldFiles.length; k++) {
  const o = oldFiles[k];
  const band = k % 100;
  if (band === 1) continue; // removed
  if (band === 2) { newFiles.push({ ...o, sum: hex(), mtime: o.mtime + 1000 }); continue; } // edited
  if (band === 3) { newFiles.push({ ...o, dir: o.dir + "_moved" }); continue; } // moved
  if (k % 200_000 === 7) { newFiles.push({ ...o, sum: hex() }); continue; } // corrupted
  newFiles.push(o);
}
for (let a = 0; a < pct; a++) newFiles.push({ dir: "New", name: `N${a}.mov`, size: 5000 + a, mtime: 1.8e12 + a, sum: hex() });

function treeJson(list, root) {
  const byDir = new Map();
  for (const f of list) (byDir.get(f.dir) ?? byDir.set(f.dir, []).get(f.dir)).push(f);
  const kids = [...byDir].map(([d, fs]) => ({ name: d, kind: "directory",
    children: fs.map((f) => ({ name: f.name, kind: "file", size: f.size, lastModified: f.mtime, checksum: f.sum, algo: "xxhash64" })) }));
  return JSON.stringify({ name: root, kind: "directory", children: kids });
}
function listing(list) {
  return list.map((f) => `${f.dir}/${f.name} ${f.size} ${f.mtime} ${f.sum}`).sort().join("\n") + "\n";
}
writeFileSync(join(work, "old.json"), treeJson(oldFiles, "CARD"));
writeFileSync(join(work, "new.json"), treeJson(newFiles, "CARD"));
writeFileSync(join(work, "old.txt"), listing(oldFiles));
writeFileSync(join(work, "new.txt"), listing(newFiles));
oldFiles.length = 0;
newFiles.length = 0;

const { page, base, heap, close } = await openBenchPage(work, [["web/src/shared/verify/compare.ts", "FCV", "compare.js"]]);
const empty = await heap();
await page.evaluate(async (b) => {
  window.oldTree = await (await fetch(b + "/old.json")).json();
  window.newTree = await (await fetch(b + "/new.json")).json();
}, base);
const withTrees = await heap();

const ours = [];
const theirs = [];
let summary = null;
for (let i = 0; i < pairs; i++) {
  await heap(); // each run starts from a collected heap, as each diff starts a fresh process
  const ms = await page.evaluate(() => {
    const t0 = performance.now();
    const d = FCV.compareTrees(window.oldTree, window.newTree);
    const t = performance.now() - t0;
    window.lastCounts = { added: d.added.length, removed: d.removed.length, contentChanged: d.contentChanged.length, corruption: d.corruption.length, moved: d.moved.length };
    return t;
  });
  ours.push(ms);
  summary = await page.evaluate(() => window.lastCounts);
  const t0 = process.hrtime.bigint();
  const r = spawnSync("diff", [join(work, "old.txt"), join(work, "new.txt")], { stdio: ["ignore", "ignore", "ignore"] });
  theirs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (r.status !== 1) throw new Error("diff did not report differences");
}

// Heap added: the diff and the two path maps are all live when compareTrees returns; read the
// heap right then (no forced collection) and again after keeping only the answer.
await heap();
const peakish = await page.evaluate(() => {
  window.keep = FCV.compareTrees(window.oldTree, window.newTree);
  return null;
}).then(async () => await heap(false));
const kept = await heap();

const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b) => a - b);
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
console.log(`files old/new: ${files} / ${files - pct + pct}; diff counts: ${JSON.stringify(summary)}`);
console.log("pair  compareTrees_ms  gnu_diff_ms  ratio");
ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(15)}  ${theirs[i].toFixed(0).padStart(11)}  ${(o / theirs[i]).toFixed(2)}`));
console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)}); median ours ${med(ours).toFixed(0)} ms, diff ${med(theirs).toFixed(0)} ms`);
console.log(`heap: two parsed trees ${mb(withTrees - empty)}; at compareTrees' return (before collection) +${mb(peakish - withTrees)}; the kept answer +${mb(kept - withTrees)}`);
await close();
rmSync(work, { recursive: true, force: true });
