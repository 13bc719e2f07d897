// The Search view's file index in headless Chromium over 1,000,000 generated paths in five
// drives: the sliced build (its time, the longest stretch the page's thread was held, the heap
// the index keeps beside the NUL-separated text), then queries through the sliced search beside
// `grep -F -i -c` over the same NUL-separated text, alternating, several pairs.
//   node bench/search/search_index.mjs [files] [pairs]
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openBenchPage } from "../page.mjs";
import { tracedTasks } from "./tasks.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-search-bench-"));

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const words = ["Interview", "Broll", "Drone", "Wide", "Close", "Take", "Scene", "Reel", "Sound", "Grade", "Proxy", "Export"];
const exts = ["mov", "mxf", "braw", "wav", "jpg", "r3d", "mp4", "txt"];
const drives = [];
const lines = [];
const perDrive = Math.ceil(files / 5);
for (let d = 0; d < 5; d++) {
  const root = { name: `DRIVE_${d}`, kind: "directory", children: [] };
  let n = 0;
  for (let a = 0; n < perDrive; a++) {
    const day = { name: `Day${a}_${words[a % words.length]}`, kind: "directory", children: [] };
    root.children.push(day);
    for (let b = 0; b < 10 && n < perDrive; b++) {
      const card = { name: `A${String(b).padStart(3, "0")}_C${a}`, kind: "directory", children: [] };
      day.children.push(card);
      for (let c = 0; c < 100 && n < perDrive; c++, n++) {
        const name = `${words[Math.floor(rnd() * words.length)]}_${a}_${b}_${c}.${exts[Math.floor(rnd() * exts.length)]}`;
        card.children.push({ name, kind: "file", size: Math.floor(rnd() * 4e9) });
        lines.push(`${root.name}/${day.name}/${card.name}/${name}`);
      }
    }
  }
  drives.push({ driveId: `d${d}`, label: root.name, teamId: null, tree: root });
}
writeFileSync(join(work, "corpus.json"), JSON.stringify(drives));
const nulText = lines.join("\0") + "\0";
writeFileSync(join(work, "paths.nul"), nulText);
const textChars = nulText.length;
lines.length = 0;

const { page, base, heap, close } = await openBenchPage(work, [["web/src/shared/search/fileIndex.ts", "FCS", "search.js"], ["web/src/shared/search/query.ts", "FCQ", "query.js"]]);
const empty = await heap();
await page.evaluate(async (b) => {
  const raw = await (await fetch(b + "/corpus.json")).json();
  window.corpus = raw.map((e) => ({ ...e, meta: new Map() }));
  // the longest stretch between two turns of the page's own loop
  window.held = 0;
  let last = performance.now();
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    const now = performance.now();
    window.held = Math.max(window.held, now - last);
    last = now;
    setTimeout(() => ch.port2.postMessage(0), 0);
  };
  ch.port2.postMessage(0);
  // the longest single step of a resumable generator, beside the page's longest hold
  window.step = 0;
  window.timed = function* (gen) {
    for (;;) {
      const t0 = performance.now();
      const r = gen.next();
      window.step = Math.max(window.step, performance.now() - t0);
      if (r.done) return r.value;
      yield;
    }
  };
  window.resetHeld = () => {
    window.step = 0;
    window.held = 0;
    last = performance.now();
  };
}, base);
const traced = await tracedTasks(page, () => page.evaluate(async () => {
  window.resetHeld();
  const t0 = performance.now();
  window.idx = await FCS.runSliced(window.timed(FCS.buildIndex(window.corpus)), { cancelled: false });
  return { ms: performance.now() - t0, held: window.held, step: window.step, count: window.idx.count, chunks: window.idx.chunks.length };
}));
const build = { ...traced.value, task: traced.longest, over: traced.over };
await page.evaluate(() => (window.corpus = null));
const withIndex = await heap();

const queries = ["interview_3", "drone", "a000_c12", "xyzzy"];
const ours = [];
const theirs = [];
let held = 0;
let step = 0;
let task = 0;
let over = 0;
for (let i = 0; i < pairs; i++) {
  for (const q of queries) {
    const t = await tracedTasks(page, () => page.evaluate(async (q) => {
      window.resetHeld();
      const t0 = performance.now();
      const hits = await FCS.runSliced(window.timed(FCS.searchIndex(window.idx, FCQ.parseQuery(q))), { cancelled: false });
      return { ms: performance.now() - t0, held: window.held, step: window.step, hits: hits.length };
    }, q));
    const r = t.value;
    task = Math.max(task, t.longest);
    over += t.over;
    held = Math.max(held, r.held);
    step = Math.max(step, r.step);
    const t0 = process.hrtime.bigint();
    const g = spawnSync("grep", ["-F", "-i", "-c", "-z", q, join(work, "paths.nul")], { encoding: "utf8" });
    const gms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (g.status !== 0 && g.status !== 1) throw new Error("grep failed");
    ours.push({ q, ms: r.ms, hits: r.hits });
    theirs.push({ q, ms: gms, count: Number(g.stdout.trim()) });
  }
}
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
console.log(`paths ${build.count} in 5 drives, ${textChars} characters of NUL-separated text, ${build.chunks} chunk(s)`);
console.log(`index build ${build.ms.toFixed(0)} ms (sliced), longest main-thread task in Chrome's trace ${build.task.toFixed(1)} ms (${build.over} over 20 ms), longest hold of the page ${build.held.toFixed(1)} ms (longest step ${build.step.toFixed(1)} ms); index heap ${mb(withIndex - empty)} vs text ${mb(textChars)} (UTF-8 bytes) = ${((withIndex - empty) / textChars).toFixed(2)}x`);
console.log("pair  query            ours_ms  grep_ms  ratio  hits/grep-count");
const ratios = ours.map((o, i) => o.ms / theirs[i].ms);
ours.forEach((o, i) => console.log(`${String(Math.floor(i / queries.length) + 1).padStart(4)}  ${o.q.padEnd(15)}  ${o.ms.toFixed(1).padStart(7)}  ${theirs[i].ms.toFixed(1).padStart(7)}  ${ratios[i].toFixed(2).padStart(5)}  ${o.hits}/${theirs[i].count}`));
const sorted = [...ratios].sort((a, b) => a - b);
console.log(`median ratio ${med(ratios).toFixed(2)} (range ${sorted[0].toFixed(2)}–${sorted[sorted.length - 1].toFixed(2)}); while searching: longest main-thread task in Chrome's trace ${task.toFixed(1)} ms (${over} over 20 ms), longest hold of the page ${held.toFixed(1)} ms (longest step ${step.toFixed(1)} ms)`);
await close();
rmSync(work, { recursive: true, force: true });
