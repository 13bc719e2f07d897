// Tree prefetch of three drives whose latest scans are 1,000,000-file trees stored gzipped in
// "drive-trees" of the local stand-in: one pass of the pages' prefetch in headless Chromium
// beside curl of the same three objects, three at a time, through gunzip to files; alternating,
// several pairs; and the page's peak heap during a pass beside the JSON in flight.
//   node bench/drivetasks/prefetch.mjs [files] [pairs]
import { execFileSync, spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { createWriteStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { gzipSync } from "node:zlib";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const { chromium } = createRequire(join(top, "tests/e2e/package.json"))("playwright-core");
const { createClient } = createRequire(join(top, "web/package.json"))("@supabase/supabase-js");
const WebSocket = createRequire(join(top, "web/package.json"))("ws");
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-prefetch-bench-"));

// ---- the stand-in ----
const infoFile = join(work, "info.json");
const hostedChild = spawn(join(top, "hosted/run"), [], {
  env: { ...process.env, FC_HOSTED_PORT: "0", FC_HOSTED_JWT_SECRET: randomBytes(32).toString("hex"), FC_HOSTED_INFO_FILE: infoFile },
  stdio: ["ignore", "ignore", "inherit"],
});
for (let t0 = Date.now(); !existsSync(infoFile); ) {
  if (Date.now() - t0 > 60_000) throw new Error("the stand-in did not start");
  await new Promise((r) => setTimeout(r, 100));
}
const info = JSON.parse(readFileSync(infoFile, "utf8"));
const db = createClient(info.url, info.anonKey, { auth: { persistSession: false }, realtime: { transport: WebSocket } });
const { data: signed } = await db.auth.signInWithPassword({ email: "test@fennelcrag.test", password: "Fennel-Crag-Test-1!" });
const token = signed.session.access_token;

function treeText(n, tag) {
  const parts = [];
  for (let f = 0; f < Math.ceil(n / 1000); f++) {
    const kids = [];
    for (let i = 0; i < 1000 && f * 1000 + i < n; i++) {
      kids.push(`{"name":"${tag}_${f}_${i}.mov","kind":"file","size":${1000 + i * 7919},"lastModified":${1.7e12 + f * 1000 + i},"checksum":"${(f * 1000 + i).toString(16).padStart(16, "0")}","algo":"xxhash64"}`);
    }
    parts.push(`{"name":"Reel${f}","kind":"directory","children":[${kids.join(",")}]}`);
  }
  return `{"name":"${tag}","kind":"directory","children":[${parts.join(",")}]}`;
}

const drives = [];
let jsonBytes = 0;
for (const tag of ["DRV_A", "DRV_B", "DRV_C"]) {
  const { data: d } = await db.from("hard_drives").insert({ label: tag, customer_id: signed.user.id }).select("id").single();
  const scanId = randomUUID();
  const text = treeText(files, tag);
  jsonBytes += Buffer.byteLength(text);
  const path = `${d.id}/${scanId}.json.gz`;
  const { error: upErr } = await db.storage.from("drive-trees").upload(path, gzipSync(text, { level: 6 }), { contentType: "application/gzip", upsert: true });
  if (upErr) throw new Error("upload: " + upErr.message);
  const { error } = await db.from("drive_scans").insert({ id: scanId, drive_id: d.id, scanned_by: signed.user.id, scanned_at: new Date().toISOString(),
    file_count: files, total_bytes: 1, tree_storage_path: path, file_tree: null, verification_status: "indexed" });
  if (error) throw new Error("insert: " + error.message);
  drives.push({ id: d.id, path });
}

// ---- the page and the sink of its cache writes ----
execFileSync(join(top, "web/node_modules/.bin/rolldown"), [join(top, "bench/drivetasks/prefetch_page.ts"), "--format", "iife", "--platform", "browser", "-o", join(work, "page.js")], { stdio: "ignore" });
let written = 0;
const sink = createServer((req, res) => {
  res.setHeader("access-control-allow-origin", "*");
  if (req.method === "POST" && req.url.startsWith("/write/")) {
    const out = createWriteStream(join(work, "cache-" + decodeURIComponent(req.url.slice(7)) + ".json"));
    req.pipe(out);
    out.on("finish", () => {
      written++;
      res.end("ok");
    });
    return;
  }
  if (req.url === "/page.js") {
    res.setHeader("content-type", "text/javascript");
    return res.end(readFileSync(join(work, "page.js")));
  }
  res.setHeader("content-type", "text/html");
  res.end("<!doctype html><title>prefetch bench</title>");
}).listen(0, "127.0.0.1");
await new Promise((r) => sink.once("listening", r));
const sinkUrl = `http://127.0.0.1:${sink.address().port}`;

const chrome = process.env.FC_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
const isRoot = process.getuid?.() === 0;
const browser = await chromium.launch({ executablePath: chrome, headless: true, chromiumSandbox: !isRoot,
  args: ["--disable-gpu", ...(isRoot ? ["--no-sandbox"] : [])] });
const page = await browser.newPage();
await page.goto(sinkUrl + "/");
await page.addScriptTag({ url: sinkUrl + "/page.js" });
await page.evaluate(([u, k, s]) => window.fcBench.setup(u, k, s), [info.url, info.anonKey, sinkUrl]);
const cdp = await page.context().newCDPSession(page);

function curlPass() {
  const script = drives.map((d, i) =>
    `curl -sf -H 'apikey: ${info.anonKey}' -H 'Authorization: Bearer ${token}' '${info.url}/storage/v1/object/drive-trees/${d.path}' | gunzip > '${work}/curl-${i}.json' &`).join("\n") + "\nwait";
  const t0 = process.hrtime.bigint();
  execFileSync("bash", ["-c", "set -o pipefail\n" + script]);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

if (process.env.PROBE) for (let i = 0; i < 3; i++) console.log("one tree:", await page.evaluate(([p, s]) => window.fcProbe(p, s), [drives[0].path, sinkUrl]));

// The renderer's resident memory: its peak is reset before each pass (root only) and read after.
const browserCdp = await browser.newBrowserCDPSession();
const rendererPids = async () => (await browserCdp.send("SystemInfo.getProcessInfo")).processInfo
  .filter((p) => p.type === "renderer").map((p) => p.id);
const procKb = (pid, field) => Number(new RegExp(field + ":\\s+(\\d+)").exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0) * 1024;
let rssPeak = 0;
const ours = [];
const theirs = [];
let peak = 0;
let base = 0;
for (let i = 0; i < pairs; i++) {
  await cdp.send("HeapProfiler.collectGarbage");
  base = (await cdp.send("Runtime.getHeapUsage")).usedSize;
  let top = base;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      top = Math.max(top, (await cdp.send("Runtime.getHeapUsage")).usedSize);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const before = written;
  let pids = [];
  try {
    pids = await rendererPids();
    for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, "5");
  } catch {
    pids = [];
  }
  const rssBefore = pids.reduce((s, pid) => s + procKb(pid, "VmRSS"), 0);
  const t0 = process.hrtime.bigint();
  const p = await page.evaluate((ids) => window.fcBench.run(ids), drives.map((d) => d.id));
  ours.push(Number(process.hrtime.bigint() - t0) / 1e6);
  sampling = false;
  await sampler;
  peak = Math.max(peak, top - base);
  if (pids.length) rssPeak = Math.max(rssPeak, pids.reduce((s, pid) => s + procKb(pid, "VmHWM"), 0) - rssBefore);
  if (p.fetched !== 3 || written - before !== 3) throw new Error("the prefetch did not fetch all three trees: " + JSON.stringify(p));
  theirs.push(curlPass());
}
const curlBytes = [0, 1, 2].reduce((s, i) => s + statSync(join(work, `curl-${i}.json`)).size, 0);

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b) => a - b);
const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
console.log(`three trees of ${files} files: ${mb(jsonBytes)} of JSON (curl wrote ${mb(curlBytes)})`);
console.log("pair  prefetch_ms  curl_gunzip_ms  ratio");
ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(11)}  ${theirs[i].toFixed(0).padStart(14)}  ${(o / theirs[i]).toFixed(2)}`));
console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)})`);
console.log(`page: V8 heap peak +${mb(peak)} over ${mb(base)} at rest; renderer resident peak +${rssPeak ? mb(rssPeak) : "n/a (needs root)"}; JSON in flight ${mb(jsonBytes)} (renderer peak / JSON ${rssPeak ? (rssPeak / jsonBytes).toFixed(2) : "n/a"})`);
await browser.close();
sink.close();
hostedChild.kill("SIGTERM");
rmSync(work, { recursive: true, force: true });
