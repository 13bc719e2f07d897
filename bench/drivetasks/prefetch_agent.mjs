// The popover's own prefetch in the real headless agent (tree_cache_write_gzip and tree_cache_write answered by the
// native tree cache) for three drives whose latest scans are 1,000,000-file trees stored gzipped
// in "drive-trees" of the local stand-in, beside curl of the same objects, three at a time,
// through gunzip to files; alternating, several pairs; with the popover's V8 heap peak.
// The popover starts a pass 15 s after "agent://scan-done"; the pass's time is counted from the
// end of that wait to the last of the three cache files being complete.
//   node bench/drivetasks/prefetch_agent.mjs [files] [pairs]     (needs build/ with the agent)
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const { startStack, serviceCall } = await import(join(top, "tests/e2e/agent.mjs"));
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-prefetch-agent-"));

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

const stack = await startStack();
try {
  const main = stack.main.page;
  const uid = await main.evaluate(() => localStorage.getItem("fc.cacheOwner"));
  const drives = [];
  let jsonBytes = 0;
  for (const tag of ["DRV_A", "DRV_B", "DRV_C"]) {
    const [d] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: tag, customer_id: uid });
    const scanId = randomUUID();
    const text = treeText(files, tag);
    jsonBytes += Buffer.byteLength(text);
    const path = `${d.id}/${scanId}.json.gz`;
    const up = await fetch(`${stack.hosted.url}/storage/v1/object/drive-trees/${path}`, {
      method: "POST", body: gzipSync(text, { level: 6 }),
      headers: { apikey: stack.hosted.serviceKey, Authorization: `Bearer ${stack.hosted.serviceKey}`, "content-type": "application/gzip", "x-upsert": "true" },
    });
    if (!up.ok) throw new Error("upload: " + (await up.text()));
    await serviceCall(stack.hosted, "POST", "/rest/v1/drive_scans", { id: scanId, drive_id: d.id, scanned_by: uid, scanned_at: new Date().toISOString(),
      file_count: files, total_bytes: 1, tree_storage_path: path, file_tree: null, verification_status: "indexed" });
    drives.push({ id: d.id, scanId, path, textBytes: Buffer.byteLength(text) });
  }
  // The popover reads the new records, as after any change of them.
  await stack.library.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await new Promise((r) => setTimeout(r, 3000));
  const cacheFile = (id) => join(stack.agent.home, "data/co.fennelcrag.agent/tree-cache", `${id}.json`);
  const token = await main.evaluate(() => JSON.parse(localStorage.getItem("fc.hosted.auth")).access_token);
  const cdp = await main.context().newCDPSession(main);

  const ours = [];
  const theirs = [];
  let peak = 0;
  for (let i = 0; i < pairs; i++) {
    await main.evaluate(() => window.fcShell.invoke("tree_cache_clear"));
    await cdp.send("HeapProfiler.collectGarbage");
    const rest = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const emitted = Date.now();
    await stack.library.page.evaluate(() => window.fcShell.emit("agent://scan-done", { driveId: "bench" }));
    let top = rest;
    for (;;) {
      top = Math.max(top, (await cdp.send("Runtime.getHeapUsage")).usedSize);
      if (drives.every((d) => existsSync(cacheFile(d.scanId)) && statSync(cacheFile(d.scanId)).size > d.textBytes)) break;
      if (Date.now() - emitted > 600_000) throw new Error("the prefetch did not write the three trees");
      await new Promise((r) => setTimeout(r, 25));
    }
    ours.push(Date.now() - emitted - 15_000);
    peak = Math.max(peak, top - rest);
    const script = drives.map((d, k) =>
      `curl -sf -H 'apikey: ${stack.hosted.anonKey}' -H 'Authorization: Bearer ${token}' '${stack.hosted.url}/storage/v1/object/drive-trees/${d.path}' | gunzip > '${work}/curl-${k}.json' &`).join("\n") + "\nwait";
    const t0 = process.hrtime.bigint();
    execFileSync("bash", ["-c", "set -o pipefail\n" + script]);
    theirs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b) => a - b);
  const mb = (b) => (b / 1048576).toFixed(1) + " MiB";
  console.log(`three trees of ${files} files: ${mb(jsonBytes)} of JSON`);
  console.log("pair  prefetch_ms  curl_gunzip_ms  ratio");
  ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${String(o).padStart(11)}  ${theirs[i].toFixed(0).padStart(14)}  ${(o / theirs[i]).toFixed(2)}`));
  console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)})`);
  console.log(`popover V8 heap: peak +${mb(peak)} during a pass; JSON in flight ${mb(jsonBytes)} (ratio ${(peak / jsonBytes).toFixed(2)})`);
} finally {
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}
