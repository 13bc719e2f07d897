// The harness of the benchmarks that run page code in headless Chromium: modules of the pages
// bundled as globals, the work folder's files served on a loopback port, Debian's Chromium
// (FC_CHROMIUM names another) on a blank page of that origin, and the page's heap after a
// collection.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { basename, join, resolve } from "node:path";

export const top = resolve(new URL(".", import.meta.url).pathname, "..");
const { chromium } = createRequire(join(top, "tests/e2e/package.json"))("playwright-core");

/**
 * Bundles each `[entry, globalName, file]` of `bundles` (entry relative to the repository) into
 * `work/file`, serves `work` (any "/<file name>"; everything else is the blank page) and opens
 * the page with the bundles loaded in order. Answers {page, base, heap(), close()}; `heap()`
 * collects garbage and answers the used heap in bytes (`heap(false)`: as it stands, no collection).
 */
export async function openBenchPage(work, bundles) {
  for (const [entry, name, file] of bundles) {
    execFileSync(join(top, "web/node_modules/.bin/rolldown"), [join(top, entry), "--format", "iife", "--name", name, "-o", join(work, file)], { stdio: "ignore" });
  }
  const server = createServer((req, res) => {
    const name = basename(req.url ?? "/");
    if (req.url === "/" || req.url !== "/" + name) {
      res.writeHead(200, { "content-type": "text/html" });
      return res.end("<!doctype html><title>bench</title>");
    }
    let body;
    try {
      body = readFileSync(join(work, name));
    } catch {
      res.writeHead(404);
      return res.end();
    }
    const types = { ".js": "text/javascript", ".json": "application/json", ".wasm": "application/wasm", ".png": "image/png" };
    res.writeHead(200, { "content-type": types[name.slice(name.lastIndexOf("."))] ?? "text/plain" });
    res.end(body);
  }).listen(0, "127.0.0.1");
  await new Promise((r) => server.once("listening", r));
  const base = `http://127.0.0.1:${server.address().port}`;

  const chrome = process.env.FC_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
  const isRoot = process.getuid?.() === 0;
  const browser = await chromium.launch({ executablePath: chrome, headless: true, chromiumSandbox: !isRoot,
    args: ["--disable-gpu", "--js-flags=--max-old-space-size=8192", ...(isRoot ? ["--no-sandbox"] : [])] });
  const page = await browser.newPage();
  await page.goto(base + "/");
  for (const [, , file] of bundles) await page.addScriptTag({ url: `${base}/${file}` });
  const cdp = await page.context().newCDPSession(page);
  const heap = async (collect = true) => {
    if (collect) await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  return {
    page, base, heap,
    async close() {
      await browser.close();
      server.close();
    },
  };
}
