// Raw-bytes answers reach a page as a binary buffer: a payload written to the tree cache from
// the library page comes back from tree_cache_read as an ArrayBuffer holding exactly its bytes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startAgent, startBrowser } from "./agent.mjs";

let agent;
let browser;
let page;

before(async () => {
  agent = await startAgent();
  browser = await startBrowser();
  page = await browser.context.newPage();
  await page.goto(agent.pages.library);
  await page.waitForFunction(() => window.fcShell !== undefined);
});

after(async () => {
  await browser?.stop();
  await agent?.stop();
});

test("tree_cache_read answers the written payload as an ArrayBuffer", async () => {
  const got = await page.evaluate(async () => {
    // About 3 MB of JSON text with characters outside ASCII.
    const names = Array.from({ length: 60000 }, (_, i) => ({ name: `Zoë-${i}.mov`, size: i * 7 }));
    const payload = JSON.stringify({ tree: { name: "Drïve", kind: "directory", children: names }, queued: false });
    await window.fcShell.invoke("tree_cache_write", { key: "Scan-1", payload });
    const answer = await window.fcShell.invoke("tree_cache_read", { key: "scan-1" });
    const empty = await window.fcShell.invoke("tree_cache_read", { key: "not a key" });
    const want = new TextEncoder().encode(payload);
    const bytes = answer instanceof ArrayBuffer ? new Uint8Array(answer) : new Uint8Array();
    return {
      kind: Object.prototype.toString.call(answer),
      same: bytes.length === want.length && bytes.every((b, i) => b === want[i]),
      length: bytes.length,
      wanted: want.length,
      emptyKind: Object.prototype.toString.call(empty),
      emptyLength: empty instanceof ArrayBuffer ? empty.byteLength : -1,
      payload,
    };
  });
  assert.equal(got.kind, "[object ArrayBuffer]");
  assert.equal(got.length, got.wanted);
  assert.ok(got.same, "the bytes read differ from those written");
  assert.equal(got.emptyKind, "[object ArrayBuffer]");
  assert.equal(got.emptyLength, 0);
  const stored = join(agent.home, "data", "co.fennelcrag.agent", "tree-cache", "scan-1.json");
  assert.equal(readFileSync(stored, "utf8"), got.payload);
});
