// The custody panel's chain read (the page's own code, run here in Node) and its work in headless Chromium, on a drive with 10,000
// events in the local stand-in: the page's paged read (10 pages of 1,000 by event sequence)
// beside curl fetching the same 10 ranges in one process, alternating, several pairs; then the
// sort, sentences and filters of the whole chain, and one search keystroke's filtering. Given a
// git revision, the panel's pure work is also run as that revision wrote it (the chain, sentence
// and panel modules taken from it), alternating with ours on its own page, and both must answer
// the same.
//   node bench/custody/chain.mjs [pairs] [revision]
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { build } from "../../web/node_modules/rolldown/dist/index.mjs";
import { chromium } from "../../tests/e2e/node_modules/playwright-core/index.mjs";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const pairs = Number(process.argv[2] ?? 7);
const revision = process.argv[3] ?? null;
// The modules whose work is timed; with a revision, these are read from it.
const TIMED = ["web/src/shared/custody/chain.ts", "web/src/shared/custody/sentences.ts", "web/src/library/custody/chainView.ts"];
const N = 10_000;

const dir = mkdtempSync(join(tmpdir(), "fc-bench-custody-"));
const infoFile = join(dir, "info.json");
const hosted = spawn(join(top, "hosted/run"), [], {
  env: { ...process.env, FC_HOSTED_PORT: "0", FC_HOSTED_JWT_SECRET: randomBytes(32).toString("hex"), FC_HOSTED_INFO_FILE: infoFile },
  stdio: ["ignore", "ignore", "inherit"],
});
const stop = () => { if (hosted.exitCode === null) hosted.kill("SIGTERM"); rmSync(dir, { recursive: true, force: true }); };
try {
  while (!existsSync(infoFile)) await new Promise((r) => setTimeout(r, 100));
  const info = JSON.parse(readFileSync(infoFile, "utf8"));
  const seed = JSON.parse(readFileSync(join(top, "hosted/seed/seed.json"), "utf8")).users[0];
  const tok = await (await fetch(`${info.url}/auth/v1/token?grant_type=password`, {
    method: "POST", headers: { apikey: info.anonKey, "Content-Type": "application/json" }, body: JSON.stringify({ email: seed.email, password: seed.password }),
  })).json();
  const svc = (path, body) => fetch(info.url + path, {
    method: "POST", headers: { apikey: info.serviceKey, Authorization: `Bearer ${info.serviceKey}`, "Content-Type": "application/json", Prefer: "return=representation" },
    body: JSON.stringify(body),
  }).then((r) => r.json());
  const [drive] = await svc("/rest/v1/hard_drives", [{ label: "BENCH", customer_id: tok.user.id }]);
  const types = ["connection_loaned", "owner_checked_in", "scan_verified", "backup_copied", "location_changed", "custody_reassigned", "note"];
  for (let at = 0; at < N; at += 1000) {
    await svc("/rest/v1/drive_custody_events", Array.from({ length: 1000 }, (_, i) => ({
      drive_id: drive.id, event_type: types[(at + i) % types.length], actor_id: tok.user.id, description: `Event ${at + i}`,
      actor_snapshot: { full_name: `Person ${(at + i) % 40}`, email: `p${(at + i) % 40}@example.com` },
      recipient_snapshot: { full_name: `Other ${(at + i) % 25}` }, drive_snapshot: { label: "BENCH" },
      metadata: { files_copied: i, role: "source", verification_status: "verified", source: "desktop", location_name: "Shelf" },
    })));
  }

  const bundle = await build({
    input: join(top, "bench/custody/page.ts"), write: false, output: { format: "esm" }, platform: "node",
  });
  const esm = join(dir, "page.mjs");
  writeFileSync(esm, bundle.output[0].code);
  const ours = await import(esm);
  await ours.start(info.url, info.anonKey, seed.email, seed.password, (await import(join(top, "web/node_modules/ws/wrapper.mjs"))).default);
  const iife = await build({ input: join(top, "bench/custody/page.ts"), write: false, output: { format: "iife", name: "fcBench" } });
  let refCode = null;
  if (revision) {
    const refDir = join(dir, "ref");
    const copies = new Map();
    for (const f of TIMED) {
      const out = join(refDir, f);
      mkdirSync(dirname(out), { recursive: true });
      writeFileSync(out, execFileSync("git", ["-C", top, "show", `${revision}:${f}`]));
      copies.set(join(top, f), out);
    }
    // Imports of the copies resolve as from their place in the tree; the timed modules resolve
    // to the copies.
    const fromRevision = {
      name: "from-revision",
      async resolveId(source, importer) {
        if (!importer || !source.startsWith(".")) return null;
        const real = importer.startsWith(refDir) ? join(top, relative(refDir, importer)) : importer;
        const base = resolve(dirname(real), source);
        for (const c of [base, base + ".ts", base + ".tsx", join(base, "index.ts")]) {
          if (copies.has(c)) return copies.get(c);
          if (importer.startsWith(refDir) && existsSync(c) && !c.endsWith("/") && c !== base) return c;
        }
        return null;
      },
    };
    refCode = (await build({ input: join(top, "bench/custody/page.ts"), write: false, plugins: [fromRevision], output: { format: "iife", name: "fcBench" } })).output[0].code;
  }
  const isRoot = process.getuid?.() === 0;
  const browser = await chromium.launch({ executablePath: process.env.FC_CHROMIUM ?? "/usr/bin/chromium", headless: true,
    args: ["--headless", "--disable-gpu", ...(isRoot ? ["--no-sandbox"] : [])] });
  const page = await browser.newPage();
  await page.setContent("<!doctype html><body></body>");
  await page.addScriptTag({ content: iife.output[0].code });

  // The ranges the page reads: after each thousandth event sequence.
  const seqs = JSON.parse(execFileSync("curl", ["-s", "-H", `apikey: ${info.anonKey}`, "-H", `Authorization: Bearer ${tok.access_token}`,
    `${info.url}/rest/v1/drive_custody_events?drive_id=eq.${drive.id}&select=event_seq&order=event_seq.asc`], { encoding: "utf8", maxBuffer: 1 << 26 }))
    .map((r) => r.event_seq);
  const cols = "id,drive_id,event_type,description,created_at,event_seq,actor_id,recipient_id,actor_snapshot,recipient_snapshot,drive_snapshot,metadata,signature_url";
  const urls = Array.from({ length: 10 }, (_, p) =>
    `${info.url}/rest/v1/drive_custody_events?select=${cols}&drive_id=eq.${drive.id}${p ? `&event_seq=gt.${seqs[p * 1000 - 1]}` : ""}&order=event_seq.asc&limit=1000`);
  const curl = () => {
    const t0 = performance.now();
    execFileSync("curl", ["-s", "-o", "/dev/null", "-H", `apikey: ${info.anonKey}`, "-H", `Authorization: Bearer ${tok.access_token}`, ...urls.flatMap((u) => ["-o", "/dev/null", u])]);
    return performance.now() - t0;
  };
  const readOurs = () => ours.read(drive.id);

  const ratios = [];
  for (let i = 0; i < pairs; i++) {
    const a = await readOurs();
    const b = curl();
    ratios.push({ ours: a.ms, curl: b, ratio: a.ms / b, rows: a.rows });
  }
  const med = (xs) => { const s = [...xs].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
  console.log(`chain read of ${N} events, 10 pages (ours vs curl, same ranges), ${pairs} pairs:`);
  for (const r of ratios) console.log(`  ours ${r.ours.toFixed(0)} ms (${r.rows} rows)  curl ${r.curl.toFixed(0)} ms  ratio ${r.ratio.toFixed(2)}`);
  const rs = ratios.map((r) => r.ratio);
  console.log(`  median ratio ${med(rs).toFixed(2)} (range ${Math.min(...rs).toFixed(2)}–${Math.max(...rs).toFixed(2)})`);

  await page.evaluate((evs) => window.fcBench.load(evs), ours.events());
  let refPage = null;
  if (refCode) {
    refPage = await browser.newPage();
    await refPage.setContent("<!doctype html><body></body>");
    await refPage.addScriptTag({ content: refCode });
    await refPage.evaluate((evs) => window.fcBench.load(evs), ours.events());
  }
  const work = [], refWork = [];
  for (let i = 0; i < pairs; i++) {
    work.push(await page.evaluate(() => window.fcBench.work()));
    if (refPage) refWork.push(await refPage.evaluate(() => window.fcBench.work()));
  }
  const span = (xs) => `median ${med(xs).toFixed(1)} ms (range ${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)})`;
  console.log(`sort + sentences + tabs + people of ${N} events: ${span(work.map((w) => w.build))}`);
  if (refPage) {
    const [a, b] = [await page.evaluate(() => window.fcBench.digest()), await refPage.evaluate(() => window.fcBench.digest())];
    console.log(`  as ${revision} wrote it: ${span(refWork.map((w) => w.build))}; answers ${a === b ? "identical" : "DIFFER"} (${a} / ${b})`);
    const rs = work.map((w, i) => w.build / refWork[i].build);
    console.log(`  ours / ${revision}, ${pairs} alternating pairs: median ratio ${med(rs).toFixed(2)} (range ${Math.min(...rs).toFixed(2)}–${Math.max(...rs).toFixed(2)})`);
    if (a !== b) process.exitCode = 1;
  }
  console.log("parts of the last run:", JSON.stringify(await page.evaluate(() => globalThis.fcParts)));
  console.log(`one search keystroke ("person 1 sh"): median ${med(work.map((w) => w.key)).toFixed(2)} ms (range ${Math.min(...work.map((w) => w.key)).toFixed(2)}–${Math.max(...work.map((w) => w.key)).toFixed(2)})`);
  await browser.close();
} finally {
  stop();
}
