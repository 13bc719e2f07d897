// The space map's index of a generated 1,000,000-node tree in headless Chromium beside the
// browser's JSON.parse of the same text, alternating, several pairs (a fresh parse for each, as
// the index is kept per tree object); the heap of the index beside the parsed tree's, from
// Chrome's figures; and the time to lay out the root level in both groupings, at once and in the
// page's time slices (with the longest stretch the page's thread was held and the longest step).
//   node bench/spacemap/index.mjs [nodes] [pairs]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openBenchPage } from "../page.mjs";
import { tracedTasks } from "../search/tasks.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const nodes = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-spacemap-bench-"));

let seed = 11;
const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const exts = ["mov", "braw", "wav", "jpg", "pdf", "zip", "db", "ttf", "txt", "prproj"];
let made = 1;
const root = { name: "Home", kind: "directory", children: [] };
for (let a = 0; made < nodes; a++) {
  const top1 = { name: `Project${a}`, kind: "directory", children: [] };
  root.children.push(top1);
  made++;
  for (let b = 0; b < 20 && made < nodes; b++) {
    const d = { name: `Folder${b}`, kind: "directory", children: [] };
    top1.children.push(d);
    made++;
    for (let c = 0; c < 100 && made < nodes; c++, made++)
      d.children.push({ name: `f${a}_${b}_${c}.${exts[Math.floor(rnd() * exts.length)]}`, kind: "file", size: Math.floor(rnd() ** 3 * 4e9), lastModified: 1.7e12 });
  }
}
writeFileSync(join(work, "tree.json"), JSON.stringify(root));

const { page, base, heap, close } = await openBenchPage(work, [["web/src/shared/spacemap/mapIndex.ts", "FCM", "mapindex.js"], ["web/src/shared/spacemap/layout.ts", "FCL", "layout.js"], ["web/src/shared/search/fileIndex.ts", "FCS", "slicer.js"]]);
await page.evaluate(async (b) => (window.text = await (await fetch(b + "/tree.json")).text()), base);

const parse = [];
const index = [];
for (let i = 0; i < pairs; i++) {
  await heap();
  parse.push(await page.evaluate(() => {
    const t0 = performance.now();
    window.tree = JSON.parse(window.text);
    return performance.now() - t0;
  }));
  await heap();
  index.push(await page.evaluate(() => {
    const t0 = performance.now();
    window.idx = FCM.mapIndex(window.tree);
    return performance.now() - t0;
  }));
}
const layout = await page.evaluate(() => {
  const t0 = performance.now();
  const a = FCL.layoutLevel(window.idx, window.idx.root, "type");
  const t1 = performance.now();
  const b = FCL.layoutLevel(window.idx, window.idx.root, "folder");
  const t2 = performance.now();
  return { type: t1 - t0, folder: t2 - t1, bubbles: [a, b].map((l) => l.clusters.reduce((s, c) => s + c.bubbles.length, 0)) };
});
// the sliced layouts, each traced: Chrome's longest main-thread task, the longest stretch between
// two turns of the page's own loop, and the longest single step
await page.evaluate(() => {
  window.slicedLayout = async (g) => {
    let held = 0;
    let last = performance.now();
    let live = true;
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      const now = performance.now();
      held = Math.max(held, now - last);
      last = now;
      if (live) setTimeout(() => ch.port2.postMessage(0), 0);
    };
    ch.port2.postMessage(0);
    let step = 0;
    function* timed(gen) {
      for (;;) {
        const t0 = performance.now();
        const r = gen.next();
        step = Math.max(step, performance.now() - t0);
        if (r.done) return r.value;
        yield;
      }
    }
    const t0 = performance.now();
    await FCS.runSliced(timed(FCL.layoutSteps(window.idx, window.idx.root, g)), { cancelled: false });
    const ms = performance.now() - t0;
    live = false;
    return { ms, held, step };
  };
});
const sliced = {};
for (const g of ["type", "folder"]) {
  await new Promise((r) => setTimeout(r, 50));
  const t = await tracedTasks(page, () => page.evaluate((g) => window.slicedLayout(g), g));
  sliced[g] = { ...t.value, task: t.longest, over: t.over };
}
await page.evaluate(() => {
  window.idx = null;
  window.tree = null;
});
const empty = await heap();
await page.evaluate(() => (window.tree = JSON.parse(window.text)));
const withTree = await heap();
await page.evaluate(() => (window.idx = FCM.mapIndex(window.tree)));
const withIndex = await heap();

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
const ratios = index.map((x, i) => x / parse[i]);
const sorted = [...ratios].sort((a, b) => a - b);
console.log(`tree of ${nodes} nodes, ${(readFileSync(join(work, "tree.json")).length / 1048576).toFixed(1)} MiB of JSON`);
console.log("pair  JSON.parse_ms  mapIndex_ms  ratio");
parse.forEach((p, i) => console.log(`${String(i + 1).padStart(4)}  ${p.toFixed(0).padStart(13)}  ${index[i].toFixed(0).padStart(11)}  ${ratios[i].toFixed(2)}`));
console.log(`median ratio ${med(ratios).toFixed(2)} (range ${sorted[0].toFixed(2)}–${sorted[sorted.length - 1].toFixed(2)})`);
console.log(`heap: parsed tree ${mb(withTree - empty)}, index +${mb(withIndex - withTree)} (${((withIndex - withTree) / (withTree - empty)).toFixed(2)}x the tree)`);
console.log(`root level layout at once: type grouping ${layout.type.toFixed(0)} ms, folder grouping ${layout.folder.toFixed(0)} ms; bubbles ${layout.bubbles.join(" / ")}`);
for (const g of ["type", "folder"])
  console.log(`root level layout sliced, ${g} grouping: ${sliced[g].ms.toFixed(0)} ms, longest main-thread task in Chrome's trace ${sliced[g].task.toFixed(1)} ms (${sliced[g].over} over 20 ms), longest hold of the page ${sliced[g].held.toFixed(1)} ms (longest step ${sliced[g].step.toFixed(1)} ms)`);
await close();
rmSync(work, { recursive: true, force: true });
