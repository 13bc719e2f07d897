// The popover's tree prefetch through the real agent: stored trees, gzipped or plain, land in
// the tree cache as exactly the bytes of the page decoding them as UTF-8 text (a byte order
// mark dropped, bad bytes replaced), whether the agent gunzips them or the page does.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gunzipSync, gzipSync } from "node:zlib";
import { serviceCall, startStack, until, WAIT_MS } from "./agent.mjs";

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

test("prefetched trees are cached as the page's text of each stored object", { timeout: 3 * WAIT_MS }, async () => {
  const uid = await stack.main.page.evaluate(() => localStorage.getItem("fc.cacheOwner"));
  const tree = (name) => `{"name":"${name}","kind":"directory","children":[{"name":"Zoë.mov","kind":"file","size":7}]}`;
  const cases = [
    { label: "GZ", object: gzipSync(tree("Gz")) },
    { label: "BOM", object: gzipSync(Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(tree("Bom"))])) },
    { label: "BAD", object: gzipSync(Buffer.concat([Buffer.from(tree("Bad").slice(0, -2)), Buffer.from([0xff, 0xc3]), Buffer.from("]}")])) },
    { label: "PLAIN", object: Buffer.from(tree("Plain")) },
  ];
  const scannedAt = "2026-12-01T10:00:00+00:00";
  for (const c of cases) {
    const [d] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: c.label, customer_id: uid });
    c.scanId = randomUUID();
    const path = `${d.id}/${c.scanId}.json.gz`;
    const up = await fetch(`${stack.hosted.url}/storage/v1/object/drive-trees/${path}`, {
      method: "POST", body: c.object,
      headers: { apikey: stack.hosted.serviceKey, Authorization: `Bearer ${stack.hosted.serviceKey}`, "x-upsert": "true" },
    });
    assert.ok(up.ok, await up.text());
    await serviceCall(stack.hosted, "POST", "/rest/v1/drive_scans", { id: c.scanId, drive_id: d.id, scanned_by: uid, scanned_at: scannedAt,
      file_count: 1, total_bytes: 7, tree_storage_path: path, file_tree: null, verification_status: "indexed" });
  }
  await stack.library.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const file = (c) => join(stack.agent.home, "data/co.fennelcrag.agent/tree-cache", `${c.scanId}.json`);
  // A finished scan starts the popover's prefetch, which takes the drives the popover has read
  // by then: the scan's end is told again (every few polls) until every tree is cached.
  let polls = 0;
  const cached = await until("the prefetch to write the trees", async () => {
    if (cases.every((c) => existsSync(file(c)))) return true;
    if (polls++ % 10 === 0) await stack.library.page.evaluate(() => window.fcShell.emit("agent://scan-done", { driveId: "any" }));
    return false;
  }).catch(() => false);
  assert.ok(cached, "the prefetch did not write the trees");
  for (const c of cases) {
    const raw = c.object[0] === 0x1f ? gunzipSync(c.object) : c.object;
    const text = new TextDecoder().decode(raw);
    const want = `{"tree":${text},"fileCount":1,"totalBytes":7,"scannedAt":"${scannedAt}","queued":false}`;
    assert.equal(readFileSync(file(c), "utf8"), want, c.label);
  }
});
