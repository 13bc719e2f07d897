// Opening a drive's files tab in the real headless agent and Debian's headless Chromium, for a
// drive whose latest scan is a 1,000,000-file tree in the tree cache (the payload far over
// 12 MiB, so the page gets the agent's folded view): time from opening the page to the first
// drawn map, the page's peak V8 heap, and the bytes the page received; then a name search and
// the selection of the file it found (from the search's answer to the file's details shown).
// Beside it, alternating, `gunzip` reading the same payload (gzip -6) to /dev/null. Each pair
// uses a new scan of its own (a payload the agent has neither parsed nor folded before).
//   node bench/files/open_tab.mjs [files] [pairs]     (needs build/ with the agent)
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const { startStack, serviceCall, LIBRARY_SIZE } = await import(join(top, "tests/e2e/agent.mjs"));
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-files-tab-"));

// The payload the front end caches for a scan: 1,000 files a folder, one file named to be found.
function payloadText(n, tag) {
  const parts = [];
  for (let f = 0; f < Math.ceil(n / 1000); f++) {
    const kids = [];
    for (let i = 0; i < 1000 && f * 1000 + i < n; i++) {
      const name = f === 7 && i === 500 ? "needle_take7.mov" : `${tag}_${f}_${i}.mov`;
      kids.push(`{"name":"${name}","kind":"file","size":${1000 + i * 7919},"lastModified":${1.7e12 + f * 1000 + i},"checksum":"${(f * 1000 + i).toString(16).padStart(16, "0")}","algo":"xxhash64"}`);
    }
    parts.push(`{"name":"Reel${f}","kind":"directory","children":[${kids.join(",")}]}`);
  }
  return `{"tree":{"name":"${tag}","kind":"directory","children":[${parts.join(",")}]},"fileCount":${n},"totalBytes":1,"scannedAt":null,"queued":false}`;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const stack = await startStack();
try {
  const uid = await stack.main.page.evaluate(() => localStorage.getItem("fc.cacheOwner"));
  const [drive] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", {
    customer_id: uid, media_kind: "drive", label: "BENCH", volume_uuid: randomUUID(), drive_crag_id: "", status: "local", custom_fields: {},
  });
  const cache = join(stack.agent.home, "data/co.fennelcrag.agent/tree-cache");
  mkdirSync(cache, { recursive: true });
  const rows = [];
  for (let p = 0; p < pairs; p++) {
    // a new newest scan of the drive, its payload in the cache
    const scanId = randomUUID();
    const text = payloadText(files, "BENCH");
    const bytes = Buffer.byteLength(text);
    writeFileSync(join(cache, `${scanId}.json`), text);
    const gz = join(work, "payload.json.gz");
    writeFileSync(gz, gzipSync(text, { level: 6 }));
    await serviceCall(stack.hosted, "POST", "/rest/v1/drive_scans", { id: scanId, drive_id: drive.id, scanned_by: uid, scanned_at: new Date(Date.now() + p * 1000).toISOString(),
      file_count: files, total_bytes: 1, file_tree: null, verification_status: "indexed" });

    // ours: a fresh library page opening the files tab
    const page = await stack.browser.context.newPage();
    await page.setViewportSize(LIBRARY_SIZE);
    let received = 0;
    let searchAnswerAt = 0;
    page.on("websocket", (ws) => ws.on("framereceived", (f) => {
      received += typeof f.payload === "string" ? Buffer.byteLength(f.payload) : f.payload.length;
    }));
    const cdp = await page.context().newCDPSession(page);
    let peak = 0;
    let polling = true;
    const poll = (async () => {
      while (polling) {
        const u = await cdp.send("Runtime.getHeapUsage").catch(() => null);
        if (u) peak = Math.max(peak, u.usedSize);
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
    const t0 = performance.now();
    await page.goto(stack.agent.pages.library + `#/drive/${drive.id}/files`);
    await page.waitForFunction(() => window.fcShell !== undefined);
    await page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
    await page.waitForFunction(() => {
      const c = document.querySelector('[data-testid="space-map-canvas"]');
      if (!c || !c.width) return false;
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 256) if (d[i]) return true;
      return false;
    }, null, { polling: "raf", timeout: 300_000 });
    const firstDraw = performance.now() - t0;
    const folded = await page.getByTestId("drive-files").getAttribute("data-folded");
    polling = false;
    await poll;

    // search, then select what it found; timed from the search's answer reaching the page
    const t = page.getByTestId("drive-files");
    const matches = t.getByTestId("space-map-matches");
    const before = received;
    await t.getByLabel("Search this drive").fill("needle_take7");
    await page.waitForFunction(() => /^1 match/.test(document.querySelector('[data-testid="space-map-matches"]')?.textContent ?? ""), null, { timeout: 120_000 });
    searchAnswerAt = performance.now();
    const list = t.getByTestId("space-map-tree");
    const file = list.getByRole("button", { name: /\bneedle_take7\.mov\b/ });
    if (!(await file.count())) await list.getByRole("button", { name: /\bReel7\b/ }).click();
    await file.waitFor();
    // In the page: from the click on the found file to its details drawn.
    await page.evaluate(() => {
      window.__sel = new Promise((done) => {
        document.addEventListener("click", () => {
          const t0 = performance.now();
          const seen = () => [...document.querySelectorAll('[data-testid="file-details"] h3')].some((h) => h.textContent === "needle_take7.mov");
          // the details in the document (React's commit), then the frame that shows them
          let inDom = 0;
          const mo = new MutationObserver(() => {
            if (!inDom && seen()) inDom = performance.now() - t0;
          });
          mo.observe(document.body, { childList: true, subtree: true });
          const check = () => (seen() ? requestAnimationFrame(() => { mo.disconnect(); done({ drawn: performance.now() - t0, inDom: inDom || performance.now() - t0 }); }) : requestAnimationFrame(check));
          check();
        }, { capture: true, once: true });
      });
    });
    await file.click();
    const { drawn: select, inDom } = await page.evaluate(() => window.__sel);
    const sinceAnswer = performance.now() - searchAnswerAt;
    if (!(await matches.count())) throw new Error("no search answer");
    await page.close();
    rmSync(join(cache, `${scanId}.json`), { force: true });
    rmSync(join(cache, `${scanId}.view.gz`), { force: true });

    // the other tool: gunzip reading the same payload
    const g0 = performance.now();
    execFileSync("sh", ["-c", `gunzip -c '${gz}' > /dev/null`]);
    const gunzip = performance.now() - g0;
    rows.push({ firstDraw, gunzip, peak, received, searchBytes: received - before, select, inDom, sinceAnswer, bytes, folded });
    console.log(`pair ${p + 1}: first drawn map ${firstDraw.toFixed(0)} ms · gunzip ${gunzip.toFixed(0)} ms · ratio ${(firstDraw / gunzip).toFixed(2)}` +
      ` · page heap peak ${(peak / 2 ** 20).toFixed(1)} MiB · page received ${(received / 2 ** 20).toFixed(2)} MiB of a ${(bytes / 2 ** 20).toFixed(1)} MiB payload` +
      ` (folded ${folded}) · found file's details in the document ${inDom.toFixed(0)} ms and drawn ${select.toFixed(0)} ms after its click (${sinceAnswer.toFixed(0)} ms after the answer, driven by Playwright)`);
  }
  const ratios = rows.map((r) => r.firstDraw / r.gunzip);
  console.log(`files ${files.toLocaleString()}, pairs ${pairs}`);
  console.log(`first drawn map / gunzip: median ${median(ratios).toFixed(2)} (range ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)});` +
    ` medians ${median(rows.map((r) => r.firstDraw)).toFixed(0)} ms vs ${median(rows.map((r) => r.gunzip)).toFixed(0)} ms`);
  console.log(`page heap peak: median ${(median(rows.map((r) => r.peak)) / 2 ** 20).toFixed(1)} MiB; page received at most ${(Math.max(...rows.map((r) => r.received)) / 2 ** 20).toFixed(2)} MiB` +
    ` of ${(rows[0].bytes / 2 ** 20).toFixed(1)} MiB`);
  console.log(`selecting the found file, click to details drawn: median ${median(rows.map((r) => r.select)).toFixed(0)} ms (max ${Math.max(...rows.map((r) => r.select)).toFixed(0)} ms);` +
    ` in the document: median ${median(rows.map((r) => r.inDom)).toFixed(0)} ms`);
} finally {
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}
