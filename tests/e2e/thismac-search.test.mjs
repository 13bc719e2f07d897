// Search across drives and This Mac: the stand-in's seeded user has two drives, ALPHA with its
// latest tree inline and BRAVO imported with its tree in "drive-trees" and clip metadata; the
// stills library holds a capture of an ALPHA clip (made by fc-invoke store_cloud_frames); the
// agent's home folder holds a file found through This Mac's latest scan.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { agentEnv, binDir, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

let stack;
let library;
let alpha;
let bravo;
let bravoScan;

const dir = (name, ...children) => ({ name, kind: "directory", children });
const file = (name, size) => ({ name, kind: "file", size });

// A red 32×32 WebP, the still of a stored capture.
const WEBP = "UklGRkwAAABXRUJQVlA4IEAAAABQAwCdASogACAAPpFCnEolo6KhqAgAsBIJZQDGqoAAQFEcAAD+7tPf/uOwN14t//ucD/ucD/ucD+NspCdnCgAA";

before(async () => {
  stack = await startStack();
  library = stack.library.page;
  if (process.env.FC_E2E_DEBUG) library.on("console", (m) => console.log("[library]", m.text()));
  const rest = (method, path, body, headers) => serviceCall(stack.hosted, method, path, body, headers);
  const [{ id: userId }] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  [{ id: alpha }] = await rest("POST", "/rest/v1/hard_drives", { label: "ALPHA", brand: "Samsung", customer_id: userId });
  [{ id: bravo }] = await rest("POST", "/rest/v1/hard_drives", { label: "BRAVO", customer_id: userId });
  await rest("POST", "/rest/v1/drive_scans", {
    id: randomUUID(), drive_id: alpha, source: "desktop", scanned_at: new Date().toISOString(), file_count: 2, total_bytes: 3000,
    file_tree: dir("ALPHA", dir("A001", file("take_one.mov", 2000), file("notes.txt", 1000))),
  });
  bravoScan = randomUUID();
  const tree = JSON.stringify(dir("BRAVO", dir("B001", file("take_two.mov", 5000), file("clip_arri.mov", 7000))));
  const res = await fetch(`${stack.hosted.url}/storage/v1/object/drive-trees/${bravo}/${bravoScan}.json`, {
    method: "POST", headers: { apikey: stack.hosted.serviceKey, Authorization: `Bearer ${stack.hosted.serviceKey}`, "Content-Type": "application/json" }, body: tree,
  });
  assert.ok(res.ok, await res.text());
  await rest("POST", "/rest/v1/drive_scans", {
    id: bravoScan, drive_id: bravo, source: "import", scanned_at: new Date().toISOString(), file_count: 2, total_bytes: 12000,
    tree_storage_path: `${bravo}/${bravoScan}.json`, clip_meta: { "BRAVO/B001/clip_arri.mov": { camera: "ARRI Alexa Mini", iso: 800, width: 3840, height: 2160, fps: 25, codec: "prores" } },
  });
  execFileSync(join(binDir, "fc-invoke"), ["store_cloud_frames", JSON.stringify({
    driveId: alpha, captureId: "cap1", scanId: "s1",
    frames: [{ treePath: "ALPHA/A001/take_one.mov", key: "0123456789abcdef", webpBase64: WEBP, frame: 0, meta: { camera: "Sony FX6" } }],
  })], { env: agentEnv(stack.agent.home) });

  mkdirSync(join(stack.agent.home, "Desktop"), { recursive: true });
  writeFileSync(join(stack.agent.home, "Desktop", "take_three.txt"), "x".repeat(500));
  await library.evaluate(() => {
    window.__done = 0;
    void window.fcShell.listen("agent://local-scan-done", () => window.__done++);
    return window.fcShell.emit("agent://records-changed", {});
  });
  await stack.main.page.getByTestId("thismac-row").waitFor();
  await library.evaluate(() => window.fcShell.emit("agent://request-local-scan", { volumeKey: "local" }));
  await until("This Mac is scanned", () => library.evaluate(() => window.__done === 1));
});

after(async () => {
  await stack?.stop();
});

const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.library.commands.slice(-30)).slice(0, 4000));
  console.log(stack.library.problems, stack.agent.output().slice(-2000));
});

async function searchFor(text) {
  const field = library.getByLabel("Search files across all drives");
  await field.fill(text);
  // the view takes the text after its debounce; wait until no older results are on screen
  await library.waitForTimeout(200);
  const view = library.getByTestId("view-search");
  await view.locator(".sv-pending").waitFor({ state: "detached" });
  return view;
}
const rowNames = (loc) => loc.locator(".sv-row .sv-name").allTextContents();

test("a query finds drive records, files of both drives and This Mac files", async () => {
  const view = await searchFor("take");
  await view.getByTestId("search-thismac").waitFor();
  await until("both drives' files", async () => (await rowNames(view.getByTestId("search-files")).catch(() => [])).length === 2);
  assert.deepEqual((await rowNames(view.getByTestId("search-files"))).sort(), ["take_one.mov", "take_two.mov"]);
  assert.deepEqual(await rowNames(view.getByTestId("search-thismac")), ["take_three.txt"]);
  assert.equal(await library.evaluate((key) => window.fcShell.invoke("tree_cache_has", { key }), bravoScan), true, "the offloaded tree is kept in the tree cache");
  assert.ok(stack.library.commands.some((c) => c.cmd === "tree_cache_read" && c.args?.key === bravoScan), "the tree cache is read first");
  await view.getByTestId("search-stills").getByText("take_one.mov").waitFor();

  const drives = await searchFor("alpha");
  await drives.getByTestId("search-drives").waitFor();
  assert.deepEqual(await rowNames(drives.getByTestId("search-drives")), ["ALPHA"]);
});

test("a field filter matches metadata only; one character searches records only", async () => {
  let view = await searchFor("camera:arri");
  await view.getByTestId("search-files").waitFor();
  assert.deepEqual(await rowNames(view.getByTestId("search-files")), ["clip_arri.mov"]);
  assert.equal(await view.locator(".sv-meta").first().textContent(), "ARRI Alexa Mini · 3840x2160 (1.78:1) · 25 FPS · ProRes · ISO 800");

  view = await searchFor("z");
  await view.getByTestId("search-nothing").waitFor();
  assert.equal(await view.getByTestId("search-nothing").textContent(), "No drives match “z”. Keep typing to search files too.");
});

test("hits open the drive's files with the file selected, or This Mac with the name to find", async () => {
  let view = await searchFor("take_two");
  await view.getByTestId("search-files").locator(".sv-name", { hasText: "take_two.mov" }).click();
  await until("the drive page", async () => decodeURIComponent(await library.evaluate(() => location.hash)) === `#/drive/${bravo}/files?sel=BRAVO/B001/take_two.mov`);

  view = await searchFor("take_three");
  await view.getByTestId("search-thismac").locator(".sv-name", { hasText: "take_three.txt" }).click().catch(async (e) => {
    const asked = stack.library.commands.filter((c) => /local_drive|local_scan/.test(c.cmd)).slice(-8);
    const now = await library.evaluate(async () => ({
      drive: await window.fcShell.invoke("detect_local_drive").catch((x) => String(x)),
      scans: await window.fcShell.invoke("list_local_scans", { volumeKey: "local" }).catch((x) => String(x)),
    }));
    console.log("# asked:", JSON.stringify(asked), "# now:", JSON.stringify(now).slice(0, 2000), "# view:", await view.textContent());
    throw e;
  });
  await until("the local view", async () =>
    decodeURIComponent(await library.evaluate(() => location.hash)) === `#/local/local?path=${stack.agent.home}&find=take_three.txt`);
  assert.equal(await library.getByPlaceholder("Search files…").inputValue(), "take_three.txt");
});
