// Planning a copy of 200,000 missing files of 1,000,000: the copy card's planning in headless
// Chromium (the missing files' copy items, drive-safe names, the preflight's arguments) and the
// native preflight through `fc-invoke backup_copy_preflight @file`, beside `rsync -rn
// --size-only` listing the same missing files between the same two folders on disk.
// Alternating, several pairs; the median ratio and its range.
//   node bench/backupcopy/plan_vs_rsync.mjs [files] [pairs]
// FC_BIN_DIR names the build's bin folder (default build/bin).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBenchPage, top } from "../page.mjs";

const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const perFolder = 1000;
const missingEvery = 5;
const bin = process.env.FC_BIN_DIR ?? join(top, "build/bin");
const work = mkdtempSync(join(process.env.FC_BENCH_DIR ?? "/var/tmp", "fc-plan-bench-"));
const volumes = join(work, "Volumes");
const src = join(volumes, "SRC");
const bk = join(volumes, "BK");
const home = join(work, "home");
mkdirSync(home, { recursive: true });

// The two folders: every file on the source, all but every fifth on the backup (empty files,
// so sizes agree wherever both hold one).
const t0 = Date.now();
execFileSync("python3", ["-c", `
import os, sys
src, bk, n, per, every = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
for k in range(n):
    r = k // per
    if k % per == 0:
        os.makedirs(f"{src}/Roll{r}", exist_ok=True)
        os.makedirs(f"{bk}/Roll{r}", exist_ok=True)
    name = f"Roll{r}/C{r}_{k % per}.mov"
    os.close(os.open(f"{src}/{name}", os.O_CREAT | os.O_WRONLY, 0o644))
    if k % every != 0:
        os.close(os.open(f"{bk}/{name}", os.O_CREAT | os.O_WRONLY, 0o644))
`, src, bk, String(files), String(perFolder), String(missingEvery)], { stdio: "inherit" });
console.log(`made ${files} files on the source, ${files - Math.ceil(files / missingEvery)} on the backup in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

const env = { ...process.env, FC_VOLUMES_ROOT: volumes, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config") };
const invoke = (cmd, arg) => {
  const r = spawnSync(join(bin, "fc-invoke"), [cmd, arg], { env, encoding: "utf8", maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`fc-invoke ${cmd}: ${r.stdout.slice(0, 400)} ${r.stderr.slice(0, 400)}`);
  return JSON.parse(r.stdout).ok;
};
const fsType = invoke("backup_dest_space", JSON.stringify({ path: bk })).fs_type;

const { page, close } = await openBenchPage(work, [["bench/backupcopy/plan_page.ts", "FCP", "plan.js"]]);
await page.evaluate(([n, per, every]) => FCP.setup(n, per, every), [files, perFolder, missingEvery]);

const ours = [];
const theirs = [];
const parts = [];
let counts = null;
const oursOnce = async () => {
  const a0 = process.hrtime.bigint();
  const r = await page.evaluate(([s, b, t]) => FCP.run(s, b, t), [src, bk, fsType]);
  const argsFile = join(work, "preflight.json");
  writeFileSync(argsFile, r.args);
  const p0 = process.hrtime.bigint();
  const pre = invoke("backup_copy_preflight", "@" + argsFile);
  const a1 = process.hrtime.bigint();
  ours.push(Number(a1 - a0) / 1e6);
  parts.push({ page: r.ms, preflight: Number(a1 - p0) / 1e6 });
  return { items: r.items, unwritable: pre.unwritable.length };
};
const rsyncOnce = () => {
  const b0 = process.hrtime.bigint();
  const rs = spawnSync("rsync", ["-rn", "--size-only", "--out-format=%n", src + "/", bk + "/"], { encoding: "utf8", maxBuffer: 1 << 30 });
  const b1 = process.hrtime.bigint();
  if (rs.status !== 0) throw new Error(`rsync: ${rs.stderr}`);
  theirs.push(Number(b1 - b0) / 1e6);
  return rs.stdout.split("\n").filter((l) => l && !l.endsWith("/")).length;
};
for (let i = 0; i < pairs; i++) {
  let o;
  let listed;
  if (i % 2 === 0) {
    o = await oursOnce();
    listed = rsyncOnce();
  } else {
    listed = rsyncOnce();
    o = await oursOnce();
  }
  counts = { planned: o.items, unwritable: o.unwritable, rsyncListed: listed };
  if (o.items !== listed) throw new Error(`the two lists differ: ${JSON.stringify(counts)}`);
}

const ratios = ours.map((o, i) => o / theirs[i]);
const sorted = [...ratios].sort((a, b) => a - b);
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`files: ${files}; missing: ${JSON.stringify(counts)}; destination ${fsType}`);
console.log("pair  ours_ms  (page_ms  preflight_ms)  rsync_ms  ratio");
ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(7)}  (${parts[i].page.toFixed(0).padStart(7)}  ${parts[i].preflight.toFixed(0).padStart(12)})  ${theirs[i].toFixed(0).padStart(8)}  ${ratios[i].toFixed(2)}`));
console.log(`median ratio ${med(ratios).toFixed(2)} (range ${sorted[0].toFixed(2)}–${sorted[sorted.length - 1].toFixed(2)}); median ours ${med(ours).toFixed(0)} ms, rsync ${med(theirs).toFixed(0)} ms`);
await close();
rmSync(work, { recursive: true, force: true });
