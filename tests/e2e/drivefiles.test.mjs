// The drive page's files tab end to end, signed in as the seeded account: a loop-mounted ext4
// volume holds clips ffmpeg makes here (an H.264 clip, a drone clip with a DJI subtitle track
// beside it, a JPEG); a Snapshot with stills puts the scan in the stand-in, its tree in the tree
// cache and the stills in the library. The tab opens on the tree, searches, selects from `sel`
// and from the list, and shows each file's details: stills and rows, the clip map of the track.
// A second drive whose cached payload is over 12 MiB opens folded: the page never receives the
// payload, folder loads and searches go to the agent. Unplugged, the first drive's tab still
// shows its tree from the cache, with "Reveal in Finder" disabled. Needs root and ffmpeg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { addSeededDrive, answerDialogs, canLoopMount, loopVolume, serviceCall, startStack, until as poll } from "./agent.mjs";

let ffmpeg = null;
try {
  ffmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim() || null;
} catch {
  ffmpeg = null;
}
const skip = !canLoopMount ? "needs root to loop-mount an ext4 volume" : !ffmpeg ? "needs ffmpeg (Debian package ffmpeg)" : false;
if (skip) console.log("# drive files: skipped, " + skip);

let work, vol, stack, main, library, driveId, userId, root;
const ff = (args) => execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-y", ...args]);
// Three fixes 0.005° of latitude apart along 11° E: 2 × 555.97 m on a 6,371 km sphere.
const TRACK = [[48.0, 11.0, 30], [48.005, 11.0, 41.6], [48.01, 11.0, 35]];

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-files-"));
  const volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "FCFILES", 96);
  const dir = join(vol.mount, "A001");
  mkdirSync(dir);
  const clip = (name, colour) => ff(["-f", "lavfi", "-i", `color=${colour}:s=640x360:r=25:d=2`, "-c:v", "libx264", "-pix_fmt", "yuv420p", join(dir, name)]);
  clip("A001C001.mp4", "green");
  clip("DJI_0001.mp4", "blue");
  writeFileSync(join(dir, "DJI_0001.SRT"), TRACK.map(([lat, lon, alt], i) =>
    `${i + 1}\n00:00:0${i},000 --> 00:00:0${i + 1},000\n<font size="28">FrameCnt: ${i + 1} [iso: 100] [latitude: ${lat.toFixed(6)}] [longitude: ${lon.toFixed(6)}] [rel_alt: ${alt} abs_alt: ${alt + 500}]</font>\n`).join("\n"));
  ff(["-f", "lavfi", "-i", "color=orange:s=640x360", "-frames:v", "1", join(dir, "photo.jpg")]);
  stack = await startStack({ volumesRoot: volumes });
  main = stack.main.page;
  library = stack.library.page;
  ({ userId, driveId } = await addSeededDrive(stack, "FCFILES", vol.uuid));
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.library.commands.slice(-30)).slice(0, 5000));
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000));
});
const idle = () => until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
const go = (hash) => library.evaluate((h) => (window.location.hash = h), hash);
const rows = async (scope) => {
  const out = {};
  for (const d of await scope.locator(".lib-info-rows > div").all()) out[await d.locator("dt").textContent()] = await d.locator("dd").textContent();
  return out;
};
const tab = () => library.getByTestId("drive-files");
const details = () => library.getByTestId("file-details");

test("a snapshot with stills puts the drive's scan in the stand-in and its tree in the cache", { skip }, async () => {
  const row = main.locator(`.pop-drive[data-mount="${vol.mount}"]`);
  await row.getByRole("button", { name: "Snapshot" }).click();
  const dialog = library.getByRole("dialog", { name: "Snapshot FCFILES" });
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel("Grab a still from each clip").isChecked(), true);
  await dialog.getByRole("button", { name: "Snapshot" }).click();
  const ask = library.getByRole("dialog", { name: "Sync stills to your account?" });
  await ask.waitFor();
  await ask.getByRole("button", { name: "Keep local" }).click();
  await idle();
  const scans = await serviceCall(stack.hosted, "GET", `/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`);
  assert.equal(scans.length, 1);
  const cached = await main.evaluate(async (key) => new TextDecoder().decode(await window.fcShell.invoke("tree_cache_read", { key })), scans[0].id);
  root = JSON.parse(cached).tree.name;
  // The drone clip's metadata as the agent reads it from the clip and its subtitle track, kept
  // as the snapshot's clip metadata.
  const track = `${root}/A001/DJI_0001.mp4`;
  const probed = await main.evaluate(([path, treePath]) => window.fcShell.invoke("probe_clip_meta", { clips: [{ path, treePath, decoder: "native" }], silent: true }),
    [join(vol.mount, "A001", "DJI_0001.mp4"), track]);
  const meta = probed.find((p) => p.treePath === track)?.meta;
  assert.equal(meta?.gpsTrack?.length, 3, JSON.stringify(probed));
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/drive_scans?id=eq.${scans[0].id}`, { clip_meta: { [track]: meta } });
  await go(`#/drive/${driveId}/overview`);
});

test("the files tab opens on the tree, searches, and selects from sel and from the list", { skip }, async () => {
  await go(`#/drive/${driveId}/files?find=DJI`);
  const map = tab().getByTestId("space-map");
  await map.waitFor();
  assert.equal(await tab().getAttribute("data-folded"), "0", "a small payload is read whole");
  assert.equal(await tab().getByLabel("Search this drive").inputValue(), "DJI");
  await until("the search's matches", async () => /^2 matches/.test((await map.getByTestId("space-map-matches").textContent()) ?? ""));
  await tab().getByLabel("Search this drive").fill("");

  const track = `${root}/A001/DJI_0001.mp4`;
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(track)}`);
  await details().waitFor();
  assert.equal(await details().locator("h3").first().textContent(), "DJI_0001.mp4");

  // a click in the list selects and writes `sel` into the address
  await map.getByTestId("space-map-tree").getByRole("button", { name: /photo\.jpg/ }).click();
  await until("sel in the address", async () => decodeURIComponent(await library.evaluate(() => location.hash)).includes(`sel=${root}/A001/photo.jpg`));
  await until("the still's details", async () => (await details().locator("h3").first().textContent()) === "photo.jpg");
  assert.deepEqual(stack.library.problems, []);
});

test("file details: a still, a video clip with stills, a clip with a track and its map", { skip }, async () => {
  // the still: its stored frame and rows
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(`${root}/A001/photo.jpg`)}`);
  await until("the still's tile", async () => (await details().locator(".lib-tiles img").count()) >= 1);
  const metaRows = (field) => until(`the ${field} row`, async () => {
    const got = await rows(details().getByTestId("file-stills"));
    return got[field] ? got : null;
  });
  let r = await metaRows("Resolution");
  assert.equal(r.Where, "A001");
  assert.equal(r.Resolution, "640 × 360 (16:9)");
  assert.ok(r.Size && r.Type, JSON.stringify(r));
  assert.equal(await details().getByRole("button", { name: "Grab stills" }).count(), 1, "a still on a connected drive offers Grab stills");

  // the video clip: hero frame (connected), stored frames, rows from its metadata
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(`${root}/A001/A001C001.mp4`)}`);
  await until("the clip's stored frames", async () => (await details().locator(".lib-tiles img").count()) >= 1);
  await details().getByText("Hero frame").waitFor();
  r = await metaRows("Duration");
  assert.equal(r.Resolution, "640 × 360 (16:9)");
  assert.equal(r.Duration, "00:02");
  assert.equal(await details().getByTestId("clip-map").count(), 0, "no location, no map");

  // Two masters kept for the clip elsewhere: the tiles reload on the event though the capture and
  // key stay the same, the hero frame counts them with Reveal of the newest, and each right-click
  // menu reveals its own file (a master its TIFF, not the clip).
  const clip = join(vol.mount, "A001", "A001C001.mp4");
  const ident = stack.library.commands.filter((c) => c.cmd === "find_master_still").pop().args;
  const decoder = stack.library.commands.filter((c) => c.cmd === "decode_frame_preview").pop().args.decoder;
  const kept = [];
  for (const [day, fraction] of [[2, 0.25], [1, 0.75]]) {
    const out = join(work, `master-${day}.tif`);
    await answerDialogs(stack, "library", [out]);
    await library.evaluate(() => window.fcShell.invoke("plugin:dialog|save", { options: {} }));
    const r = await library.evaluate((a) => window.fcShell.invoke("export_still", a), {
      path: clip, decoder, fraction, longEdge: null, bit16: true, anamorphic: null, outPath: out, format: "tiff",
      keepMaster: { ...ident, savedAt: `2026-12-0${day}T10:00:00.000Z` },
    });
    kept.push(r.master.file);
  }
  await library.evaluate((id) => window.fcShell.emit("agent://thumbnails-changed", { driveId: id }), driveId);
  const note = details().getByTestId("master-note");
  await note.filter({ hasText: "2 master stills saved" }).waitFor();
  const reveals = () => stack.library.commands.filter((c) => c.cmd === "plugin:opener|reveal_item_in_dir").map((c) => c.args.paths);
  const revealed = async (what) => until(what, () => reveals().length > seen && reveals().at(-1));
  let seen = reveals().length;
  await note.getByRole("button", { name: "Reveal" }).click();
  assert.deepEqual(await revealed("the newest master revealed"), [kept[0]]);
  seen = reveals().length;
  await details().getByTestId("hero-tile").click({ button: "right" });
  await library.getByRole("menuitem", { name: "Reveal clip in Finder" }).click();
  assert.deepEqual(await revealed("the clip revealed"), [clip]);
  seen = reveals().length;
  const masterTiles = details().locator(".lib-tiles button").filter({ hasText: "Master" });
  assert.equal(await masterTiles.count(), 2);
  await masterTiles.nth(1).click({ button: "right" });
  await library.getByRole("menuitem", { name: "Reveal TIFF in Finder" }).click();
  assert.deepEqual(await revealed("the master's TIFF revealed"), [kept[1]]);
  seen = reveals().length;
  await details().locator(".lib-tiles button").filter({ hasNotText: "Master" }).first().click({ button: "right" });
  await library.getByRole("menuitem", { name: "Reveal in Finder" }).click();
  const frame = await revealed("the stored frame revealed");
  assert.ok(frame.length === 1 && frame[0] !== clip && !kept.includes(frame[0]), JSON.stringify(frame));

  // the track: the map with its path, profile and figures; no "Location" row
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(`${root}/A001/DJI_0001.mp4`)}`);
  const cm = details().getByTestId("clip-map");
  await cm.waitFor();
  await until("the map image", async () => /^data:image\/png;base64,/.test((await cm.locator("img").getAttribute("src").catch(() => "")) ?? ""));
  assert.equal(await cm.getByRole("img", { name: "Path on a map" }).count(), 1);
  assert.equal(await cm.getByRole("img", { name: "Altitude over the clip" }).count(), 1);
  assert.deepEqual(await rows(cm), { Start: "48.00000, 11.00000", End: "48.01000, 11.00000", Distance: "1.1 km", Highest: "42 m" });
  r = await rows(details().getByTestId("file-stills"));
  assert.equal(r.Location, undefined, "the map replaces the Location row");
  const ask = stack.library.commands.filter((c) => c.cmd === "map_snapshot").pop();
  assert.ok(ask && ask.args.width >= 160 && ask.args.width % 20 === 0 && ask.args.height === Math.round((ask.args.width * 168) / 308), JSON.stringify(ask));
  assert.deepEqual(stack.library.problems, []);
});

// A tree of `folders` × `files` files, the payload the front end caches for a scan.
function bigPayload(folders, files) {
  const children = [];
  for (let d = 0; d < folders; d++) {
    const kids = [];
    for (let f = 0; f < files; f++) kids.push({ name: `C${String(d).padStart(3, "0")}_${String(f).padStart(5, "0")}.mov`, kind: "file", size: 1000 + f, lastModified: 1_700_000_000_000 + f });
    children.push({ name: `D${String(d).padStart(3, "0")}`, kind: "directory", children: kids });
  }
  children[0].children.push({ name: "needle_take7.mov", kind: "file", size: 5_000_000, lastModified: 1_700_000_000_000 });
  const tree = { name: "BIG", kind: "directory", children };
  return JSON.stringify({ tree, fileCount: folders * files + 1, totalBytes: 0, scannedAt: "2026-12-01T10:00:00+00:00", queued: false });
}

test("a payload over 12 MiB opens folded: the page never receives it, folders and searches go one at a time", { skip }, async () => {
  const [d] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", {
    customer_id: userId, media_kind: "drive", label: "FCBIG", volume_uuid: randomUUID(), drive_crag_id: "", status: "local", custom_fields: {},
  });
  const scanId = randomUUID();
  const payload = bigPayload(40, 4500);
  const size = Buffer.byteLength(payload);
  assert.ok(size > 12 * 1024 * 1024, String(size));
  const folder = join(stack.agent.home, "data/co.fennelcrag.agent/tree-cache");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${scanId}.json`), payload);
  await serviceCall(stack.hosted, "POST", "/rest/v1/drive_scans", { id: scanId, drive_id: d.id, scanned_by: userId, scanned_at: "2026-12-01T10:00:00+00:00",
    file_count: 180_001, total_bytes: 0, file_tree: null, verification_status: "indexed" });

  // A page of its own, so that every frame it receives is counted from its first.
  const page = await stack.browser.context.newPage();
  let received = 0;
  const sent = [];
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => (received += typeof f.payload === "string" ? Buffer.byteLength(f.payload) : f.payload.length));
    ws.on("framesent", (f) => { try { sent.push(JSON.parse(String(f.payload))); } catch { /* not a command */ } });
  });
  await page.setViewportSize({ width: 1200, height: 880 });
  await page.goto(stack.agent.pages.library + `#/drive/${d.id}/files`);
  await page.waitForFunction(() => window.fcShell !== undefined);
  await page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  try {
    const t = page.getByTestId("drive-files");
    await t.getByTestId("space-map").waitFor();
    assert.equal(await t.getAttribute("data-folded"), "1");
    const view = sent.find((m) => m.cmd === "tree_cache_view");
    assert.equal(view?.args.minBytes, 12_582_912);
    assert.equal(sent.filter((m) => m.cmd === "tree_cache_read" && m.args?.key === scanId).length, 0, "the whole payload is never asked for");

    // in a low window the root's 40 folders outgrow it: the list scrolls beside a map of the window's height
    await page.setViewportSize({ width: 1200, height: 600 });
    await until("the map within the window", () => page.evaluate(() => document.querySelector('[data-testid="space-map-canvas"]').clientHeight <= window.innerHeight));
    await page.setViewportSize({ width: 1200, height: 880 });
    const list = t.getByTestId("space-map-tree");
    await list.getByRole("button", { name: /^D000/ }).click();
    const summary = list.getByRole("button", { name: /^\+ 4,401 smaller files/ });
    await summary.click();
    await list.getByRole("button", { name: /^\+ 4,201 more/ }).waitFor();
    assert.deepEqual(sent.filter((m) => m.cmd === "tree_cache_folder").map((m) => m.args), [{ key: scanId, path: "BIG/D000" }]);

    await t.getByLabel("Search this drive").fill("needle_take");
    await until("the agent's search answer", async () => /^1 match/.test((await t.getByTestId("space-map-matches").textContent()) ?? ""));
    const searches = sent.filter((m) => m.cmd === "tree_cache_search");
    assert.deepEqual(searches.map((m) => m.args.query), ["needle_take"], "one search after the typing settles");
    // the list got short again: the map's canvas follows its stage back down instead of holding it open
    await until("the map sized to its stage", () => page.evaluate(() => {
      const c = document.querySelector('[data-testid="space-map-canvas"]');
      return c.clientHeight === c.parentElement.clientHeight && c.clientHeight < 1000;
    }));
    assert.ok(received < size / 4, `the page received ${received} bytes of a ${size}-byte payload`);
  } finally {
    await page.close();
  }
});

test("names from a stored tree that would step outside the drive are never decoded or revealed", { skip }, async () => {
  // a newer scan of the drive whose tree holds ".." beside the real folder
  const [old] = await serviceCall(stack.hosted, "GET", `/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`);
  const cached = JSON.parse(await main.evaluate(async (key) => new TextDecoder().decode(await window.fcShell.invoke("tree_cache_read", { key })), old.id));
  cached.tree.children.push({ name: "..", kind: "directory", children: [{ name: "escape.mp4", kind: "file", size: 5_000_000, lastModified: 1_700_000_000_000 }] });
  const scanId = randomUUID();
  await main.evaluate(([key, payload]) => window.fcShell.invoke("tree_cache_write", { key, payload }), [scanId, JSON.stringify(cached)]);
  await serviceCall(stack.hosted, "POST", "/rest/v1/drive_scans", { id: scanId, drive_id: driveId, scanned_by: userId, scanned_at: new Date(Date.now() + 60_000).toISOString(),
    file_count: 5, total_bytes: 1, file_tree: null, verification_status: "indexed" });
  await go(`#/drive/${driveId}/overview`);
  const before = stack.library.commands.length;
  const escape = `${root}/../escape.mp4`;
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(escape)}`);
  await until("the file's details", async () => (await details().locator("h3").first().textContent().catch(() => "")) === "escape.mp4");
  assert.equal(await details().getByText("Hero frame").count(), 0, "nothing outside the drive is decoded");
  const row = tab().getByTestId("space-map-tree").getByRole("button", { name: /^escape\.mp4/ });
  await row.click({ button: "right" });
  const reveal = tab().getByRole("menuitem", { name: "Reveal in Finder" });
  await reveal.click();
  await new Promise((r) => setTimeout(r, 500));
  const asked = stack.library.commands.slice(before);
  const outside = asked.filter((c) => JSON.stringify(c.args ?? {}).includes("escape.mp4") && c.cmd !== "find_master_still");
  assert.deepEqual(outside, [], JSON.stringify(outside));
});

test("unplugged, the tab shows the tree from the cache and Reveal in Finder is disabled with its hint", { skip }, async () => {
  await go(`#/drive/${driveId}/overview`);
  vol.remove();
  await until("the page to see the drive gone", async () =>
    (await library.getByTestId("drive-overview").textContent().catch(() => "")).includes("Not connected"), 60_000);
  const before = stack.library.commands.length;
  await go(`#/drive/${driveId}/files?sel=${encodeURIComponent(`${root}/A001/A001C001.mp4`)}`);
  const map = tab().getByTestId("space-map");
  await map.waitFor();
  await details().waitFor();
  assert.equal(await details().getByText("Hero frame").count(), 0, "no decoding without the drive");
  await until("the stored frames", async () => (await details().locator(".lib-tiles img").count()) >= 1);
  const row = map.getByTestId("space-map-tree").getByRole("button", { name: /A001C001\.mp4/ });
  await row.click({ button: "right" });
  const reveal = map.getByRole("menuitem", { name: "Reveal in Finder" });
  assert.equal(await reveal.isDisabled(), true);
  assert.equal(await map.getByText("Connect the drive to reveal files").count() >= 1, true);
  const asked = stack.library.commands.slice(before).map((c) => c.cmd);
  assert.ok(!asked.includes("decode_frame_preview"), asked.join(","));
  assert.deepEqual(stack.library.problems, []);
});
