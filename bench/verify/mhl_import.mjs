// An MHL 1.1 list of 200,000 entries over a generated 1,000,000-file scan tree: the pages' own
// parse, manifestTreeCoverage and checksum carry (applyManifestsToTree on a copy of the tree,
// what applyManifestToLatestScan does before its upload) in headless Chromium, beside
// `xmlstarlet sel` of the list's paths, `sort`, and `join` with the tree's sorted listing,
// alternating, several pairs; then the heap the run adds over the list text and the tree.
//   node bench/verify/mhl_import.mjs [files] [entries] [pairs]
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
const entries = Number(process.argv[3] ?? 200_000);
const pairs = Number(process.argv[4] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-mhl-bench-"));

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const hex = () => Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0") + Math.floor(rnd() * 2 ** 32).toString(16).padStart(8, "0");
const perFolder = 1000;
const list = [];
for (let f = 0; list.length < files; f++)
  for (let i = 0; i < perFolder && list.length < files; i++) list.push({ path: `Reel${f}/A${f}_C${i}.mov`, size: 1000 + i, sum: hex() });

const byDir = new Map();
for (const x of list) {
  const [d, n] = x.path.split("/");
  (byDir.get(d) ?? byDir.set(d, []).get(d)).push({ name: n, kind: "file", size: x.size, checksum: x.sum });
}
writeFileSync(join(work, "tree.json"), JSON.stringify({ name: "CARD", kind: "directory", children: [...byDir].map(([name, children]) => ({ name, kind: "directory", children })) }));
writeFileSync(join(work, "tree.txt"), list.map((x) => x.path).sort().join("\n") + "\n");
const step = Math.floor(files / entries);
const hashes = [];
for (let k = 0; k < entries; k++) {
  const x = list[k * step];
  hashes.push(`  <hash>\n    <file>${x.path}</file>\n    <size>${x.size}</size>\n    <xxhash64be>${x.sum}</xxhash64be>\n  </hash>`);
}
writeFileSync(join(work, "list.mhl"), `<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="1.1">\n  <creatorinfo><tool>bench</tool></creatorinfo>\n${hashes.join("\n")}\n</hashlist>\n`);
list.length = 0;
byDir.clear();

const { page, base, heap, close } = await openBenchPage(work, [["bench/verify/mhl_page.ts", "FCM", "page.js"]]);
const empty = await heap();
await page.evaluate(async (b) => { window.listText = await (await fetch(b + "/list.mhl")).text(); }, base);
const withList = await heap();
await page.evaluate(async (b) => { window.tree = await (await fetch(b + "/tree.json")).json(); }, base);
const withBoth = await heap();

// The other tool: the list's paths by xmlstarlet, sorted, joined with the tree's sorted listing.
const shell = `xmlstarlet sel -t -m '//hash' -v file -n '${join(work, "list.mhl")}' | LC_ALL=C sort | LC_ALL=C join - <(LC_ALL=C sort '${join(work, "tree.txt")}') | wc -l`;
const ours = [];
const theirs = [];
let answer = null;
let joined = null;
for (let i = 0; i < pairs; i++) {
  await heap();
  const r = await page.evaluate(() => {
    const t0 = performance.now();
    const a = FCM.run(window.listText, window.tree);
    return { ms: performance.now() - t0, a };
  });
  ours.push(r.ms);
  answer = r.a;
  const t0 = process.hrtime.bigint();
  const s = spawnSync("bash", ["-c", shell], { encoding: "utf8" });
  theirs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (s.status !== 0) throw new Error("the shell pipeline failed: " + s.stderr);
  joined = Number(s.stdout.trim());
}

// Heap added: the run's parsed list, path sets and tree copy are live when it returns.
await heap();
const atReturn = await page.evaluate(() => { window.keep = FCM.run(window.listText, window.tree); return null; })
  .then(async () => await heap(false));

const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b) => a - b);
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
console.log(`tree files ${files}, list entries ${entries}; ours ${JSON.stringify(answer)}, join matched ${joined}`);
console.log("pair  ours_ms  xmlstarlet+sort+join_ms  ratio");
ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(7)}  ${theirs[i].toFixed(0).padStart(23)}  ${(o / theirs[i]).toFixed(2)}`));
console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)}); median ours ${med(ours).toFixed(0)} ms, shell ${med(theirs).toFixed(0)} ms`);
console.log(`heap: list text ${mb(withList - empty)}, parsed tree ${mb(withBoth - withList)}; at the run's return +${mb(atReturn - withBoth)}`);
await close();
if (!process.env.FC_BENCH_KEEP) rmSync(work, { recursive: true, force: true }); else console.log(work);
