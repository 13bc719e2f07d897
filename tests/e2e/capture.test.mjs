// Capturing and viewing stills end to end, signed in as the seeded account: a loop-mounted ext4
// volume holds clips ffmpeg makes here (3 s of H.264 whose seconds are red, green and blue, its
// "_proxy" copy, a 10-bit ProRes, a JPEG and a .cdl beside the H.264 clip). A first Snapshot from
// the popover asks "Snapshot FCSTILLS" in the library; with stills ticked the snapshot captures
// and the library asks about syncing. The capture panel then captures 3 frames per clip, a second
// Start decodes nothing and "Regenerate all clips" decodes every clip again. The viewer scrubs,
// shuttles, applies a CDL and exports a JPEG and a kept 16-bit TIFF. Needs root and ffmpeg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { addSeededDrive, canLoopMount, loopVolume, startStack, until as poll } from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

let ffmpeg = null;
try {
  ffmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim() || null;
} catch {
  ffmpeg = null;
}
const skip = !canLoopMount ? "needs root to loop-mount an ext4 volume" : !ffmpeg ? "needs ffmpeg (Debian package ffmpeg)" : false;
if (skip) console.log("# capture: skipped, " + skip);

let work, vol, stack, main, library, driveId, userId, root;
const STEM = "A001C003";
const CLIP = STEM + ".mp4";

const ff = (args) => execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-y", ...args]);

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-capture-"));
  const volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "FCSTILLS", 96);
  const dir = join(vol.mount, "A001");
  mkdirSync(dir);
  const colour = (c) => ["-f", "lavfi", "-i", `color=${c}:s=1920x1080:r=25:d=1`];
  ff([...colour("red"), ...colour("green"), ...colour("blue"), "-filter_complex", "[0][1][2]concat=n=3:v=1[v]", "-map", "[v]",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", join(dir, CLIP)]);
  copyFileSync(join(dir, CLIP), join(dir, STEM + "_proxy.mp4"));
  ff(["-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=1", "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", join(dir, "deep.mov")]);
  ff(["-f", "lavfi", "-i", "color=orange:s=640x360", "-frames:v", "1", join(dir, "photo.jpg")]);
  writeFileSync(join(dir, STEM + ".cdl"), `<?xml version="1.0" encoding="UTF-8"?>
<ColorDecisionList xmlns="urn:ASC:CDL:v1.01"><ColorDecision><ColorCorrection id="a">
<SOPNode><Slope>0.2 0.2 0.2</Slope><Offset>0.5 0.5 0.5</Offset><Power>1.0 1.0 1.0</Power></SOPNode>
<SatNode><Saturation>1.0</Saturation></SatNode></ColorCorrection></ColorDecision></ColorDecisionList>
`);
  stack = await startStack({ volumesRoot: volumes });
  main = stack.main.page;
  library = stack.library.page;
  ({ userId, driveId } = await addSeededDrive(stack, "FCSTILLS", vol.uuid));
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.main.commands.slice(-30)).slice(0, 5000));
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000));
});
const idle = () => until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
const invokeIn = (page, cmd, args) => page.evaluate(([c, a]) => window.fcShell.invoke(c, a), [cmd, args]);
const captures = () => invokeIn(main, "list_drive_captures", { driveId });
const batches = () => stack.main.commands.filter((c) => c.cmd === "generate_thumbnails" && c.args?.persist);
async function answerDialogs(window, answers) {
  const res = await fetch(stack.agent.pages[window].replace(/[^/]*$/, "test/dialogs"), { method: "POST", body: JSON.stringify(answers) });
  assert.equal(res.status, 200, "the agent was built without its test hooks");
}
/** The colour at the centre of the viewer's frame. */
const centre = () => library.evaluate(async () => {
  const img = document.querySelector('[data-testid="viewer-image"]');
  await img.decode();
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  return [...g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3)];
});
const src = () => library.getByTestId("viewer-image").getAttribute("src");

test("a first Snapshot asks in the library, and with stills ticked the snapshot captures", { skip }, async () => {
  const row = main.locator(`.pop-drive[data-mount="${vol.mount}"]`);
  await row.getByRole("button", { name: "Snapshot" }).click();
  const dialog = library.getByRole("dialog", { name: "Snapshot FCSTILLS" });
  await dialog.waitFor();
  await checkDialogLooks(library, "first-stills");
  assert.equal(await library.evaluate(() => window.location.hash), `#/drive/${driveId}`);
  assert.equal(await dialog.getByLabel("Grab a still from each clip").isChecked(), true);
  // The popover's row says what the capture does before its first still (the tools for the H.264 clip).
  await main.evaluate(() => {
    window.__runStatuses = [];
    new MutationObserver(() => {
      const t = document.querySelector('[data-testid="pop-run-status"]')?.textContent;
      if (t && !window.__runStatuses.includes(t)) window.__runStatuses.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await dialog.getByRole("button", { name: "Snapshot" }).click();
  assert.deepEqual(JSON.parse(await library.evaluate((k) => localStorage.getItem(k), "fc_drive_stills:" + userId)), [driveId]);
  const ask = library.getByRole("dialog", { name: "Sync stills to your account?" });
  await ask.waitFor();
  await checkDialogLooks(library, "sync-question");
  assert.match(await ask.textContent(), /FCSTILLS · 3 stills/);
  await ask.getByRole("button", { name: "Keep local" }).click();
  await idle();
  assert.deepEqual(await main.evaluate(() => window.__runStatuses), ["Preparing video decoder…"]);
  const [cap] = await captures();
  root = cap.clips[0].path.split("/")[0];
  assert.deepEqual(cap.clips.map((e) => e.path).sort(), [`${root}/A001/deep.mov`, `${root}/A001/photo.jpg`, `${root}/A001/${CLIP}`].sort());
});

test("the capture panel captures 3 frames, a second Start decodes nothing, Regenerate all decodes every clip", { skip }, async () => {
  const start = async (regenerate = false) => {
    await library.evaluate((id) => (window.location.hash = `#/drive/${id}/previews`), driveId);
    const panel = library.getByTestId("view-previews");
    await panel.getByRole("button", { name: "Start" }).waitFor();
    await panel.getByRole("group", { name: "Frames per clip" }).getByRole("button", { name: "3" }).click();
    if (regenerate) await panel.getByLabel("Regenerate all clips").check();
    await panel.getByRole("button", { name: "Start" }).click();
    await until("the task to start", () => main.evaluate(() => localStorage.getItem("fc.activeScan") !== null), 30_000).catch(() => {});
    await idle();
  };
  const before = batches().length;
  // The popover's drive task shows its capture phase, however briefly.
  await main.evaluate(() => {
    window.__sawStills = null;
    const look = () => {
      const row = document.querySelector('[data-testid="pop-run-row"][data-phase="capture"]');
      const m = row && /^Generating stills · (\d+) \/ (\d+)/.exec(row.textContent);
      if (m && !window.__sawStills) window.__sawStills = [Number(m[1]), Number(m[2])];
    };
    window.__stillsWatch = new MutationObserver(look);
    window.__stillsWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await start();
  const saw = await main.evaluate(() => { window.__stillsWatch.disconnect(); return window.__sawStills; });
  assert.ok(saw && saw[1] >= 1 && saw[0] <= saw[1], "the popover showed Generating stills with done and total: " + JSON.stringify(saw));
  const first = batches().slice(before);
  assert.equal(first.length, 1);
  assert.equal(first[0].args.framesPerClip, 3);
  assert.equal(first[0].args.hiresLongEdge, 1920);
  const caps = await captures();
  const entries = Object.fromEntries(caps.flatMap((c) => c.clips).map((e) => [e.path.split("/").pop(), e]));
  assert.equal(entries[CLIP].frames, 3);
  assert.deepEqual(first[0].args.clips.map((c) => c.treePath).sort(), [`${root}/A001/${CLIP}`, `${root}/A001/deep.mov`].sort(), "the photo is kept");
  assert.equal(entries[STEM + "_proxy.mp4"], undefined);

  await library.evaluate(([id, sel]) => (window.location.hash = `#/drive/${id}/stills?sel=${encodeURIComponent(sel)}`), [driveId, `${root}/A001/${CLIP}`]);
  const viewer = library.getByTestId("view-stills");
  await viewer.getByRole("button", { name: /Show clips|Hide clips/ }).waitFor();
  const strip = viewer.getByTestId("clip-strip");
  await until("the clip strip", async () => {
    if (await viewer.getByRole("button", { name: "Show clips" }).count()) await viewer.getByRole("button", { name: "Show clips" }).click({ timeout: 2000 }).catch(() => {});
    return (await strip.count()) > 0;
  });
  await until("stored frames in the strip", async () => (await strip.locator("img").count()) >= 3);
  await until("the proxy's tile, decoded as it has no stored entry", async () => (await strip.locator(`[data-path="${root}/A001/${STEM}_proxy.mp4"] img`).count()) === 1);
  assert.ok(stack.library.commands.some((c) => c.cmd === "decode_frame_preview" && c.args.path.endsWith("_proxy.mp4") && c.args.fraction === 0.5));

  const n = batches().length;
  await start();
  assert.equal(batches().length, n, "a second Start starts no batch");
  await start(true);
  const again = batches().slice(n);
  assert.equal(again.length, 1);
  assert.equal(again[0].args.clips.length, 3);
  assert.equal(again[0].args.persist.replace, true);
});

test("the capture panel previews the look on sample clips and a group's own clips, and Start sends the groups", { skip }, async () => {
  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/previews`), driveId);
  const panel = library.getByTestId("view-previews");
  const preview = panel.getByTestId("look-preview");
  await until("the sample's previews", async () => (await preview.getByLabel("Look preview").locator("img").count()) === 3);
  assert.equal(await panel.getByRole("listitem", { name: "Default group" }).getByText("All clips").count(), 1);

  await panel.getByRole("button", { name: "+ Add a group" }).click();
  const group = panel.getByRole("listitem", { name: "Group 1" });
  await group.getByRole("group", { name: "File types" }).getByRole("button", { name: ".mov" }).click();
  await group.getByText("1 clip", { exact: true }).waitFor();
  await panel.getByRole("listitem", { name: "Default group" }).getByText("All other clips").waitFor();
  const look = await group.getByLabel("LUT").locator('optgroup[label="Built-in"] option').first().getAttribute("value");
  await group.getByLabel("LUT").selectOption(look);
  const rail = preview.getByLabel("This group's clips");
  await until("the group's rail image", async () => (await rail.getByAltText("deep.mov").count()) === 1);
  const railCall = stack.library.commands.find((c) => c.cmd === "generate_thumbnails" && c.args?.quick === true && c.args.luts?.[0]?.path === look);
  assert.ok(railCall && !railCall.args.persist, "a rail image decodes with the group's look and stores nothing");
  assert.deepEqual(railCall.args.clips.map((c) => c.path.split("/").pop()), ["deep.mov"]);
  await until("the as-shot frame beside the graded one", async () => (await preview.getByAltText("deep.mov as shot").count()) === 1);
  const plan = JSON.parse(await library.evaluate(() => localStorage.getItem("fc_clip_plans_v1")))[driveId];
  assert.deepEqual(plan.groups.map((g) => [g.isDefault, g.lutPath, g.scope.extensions]), [[false, look, ["mov"]], [true, "", []]]);

  await group.getByRole("button", { name: "Remove group" }).click();
  await panel.getByRole("listitem", { name: "Default group" }).getByText("All clips").waitFor();
  await panel.getByRole("button", { name: "Cancel" }).click();
});

test("each stored frame's tile opens the viewer at that frame", { skip }, async () => {
  // The capture took 3 frames of the 75-frame clip, at 12 %, 50 % and 88 % of it.
  await library.evaluate(([id, sel]) => (window.location.hash = `#/drive/${id}/files?sel=${encodeURIComponent(sel)}`), [driveId, `${root}/A001/${CLIP}`]);
  const tiles = library.getByTestId("file-details").locator(".lib-tiles button");
  await until("the clip's 3 stored frames", async () => (await tiles.count()) === 3);
  const viewer = library.getByTestId("view-stills");
  for (const [i, want] of [[0, "Frame 10 of 75"], [1, "Frame 38 of 75"], [2, "Frame 67 of 75"]]) {
    await tiles.nth(i).click();
    await until(want, async () => (await viewer.getByTestId("viewer-position").textContent().catch(() => "")) === want, 60_000);
    await library.evaluate(([id, sel]) => (window.location.hash = `#/drive/${id}/files?sel=${encodeURIComponent(sel)}`), [driveId, `${root}/A001/${CLIP}`]);
    await until("the tiles again", async () => (await tiles.count()) === 3);
  }
});

test("the viewer scrubs, shuttles, takes a CDL and exports a JPEG and a kept TIFF", { skip }, async () => {
  await library.evaluate(([id, sel]) => (window.location.hash = `#/drive/${id}/stills?sel=${encodeURIComponent(sel)}`), [driveId, `${root}/A001/${CLIP}`]);
  const viewer = library.getByTestId("view-stills");
  await viewer.getByTestId("viewer-image").waitFor();
  await until("the 75-frame timeline", async () => /of 75$/.test(await viewer.getByTestId("viewer-position").textContent()));
  await viewer.getByLabel("Position").fill("500");
  await until("frame 38", async () => (await viewer.getByTestId("viewer-position").textContent()) === "Frame 38 of 75");
  await until("a green frame", async () => { const [r, g, b] = await centre(); return g > 100 && r < 40 && b < 40; });

  await library.locator("body").click({ position: { x: 5, y: 5 } });
  for (let k = 0; k < 4; k++) await library.keyboard.press("l");
  await until("8×", async () => (await viewer.getByTestId("viewer-rate").textContent()) === "8×");
  await library.keyboard.press("k");
  await until("the rate cleared", async () => (await viewer.getByTestId("viewer-rate").textContent()) === "");
  await viewer.getByLabel("Position").fill("500");
  await until("frame 38 again", async () => (await viewer.getByTestId("viewer-position").textContent()) === "Frame 38 of 75");
  const plain = await until("the plain frame", async () => { const s = await src(); await new Promise((r) => setTimeout(r, 500)); return s === (await src()) ? s : null; });

  const builtin = viewer.getByLabel("LUT").locator('optgroup[label="Built-in"] option');
  if (await builtin.count()) {
    await viewer.getByLabel("LUT").selectOption(await builtin.first().getAttribute("value"));
    await until("the graded frame", async () => (await src()) !== plain);
    await viewer.getByLabel("LUT").selectOption("");
    await until("the plain frame back", async () => (await src()) === plain);
  }
  await viewer.getByRole("button", { name: `CDL found — ${STEM}.cdl · Apply` }).click();
  await until("the CDL frame", async () => (await src()) !== plain);
  await viewer.getByRole("button", { name: "Remove the CDL" }).click();

  const out = join(stack.agent.home, "Stills");
  mkdirSync(out, { recursive: true });
  await viewer.getByRole("button", { name: "JPEG" }).click();
  await answerDialogs("library", [join(out, "green.jpg")]);
  await viewer.getByRole("button", { name: "Export this frame (JPEG)" }).click();
  await until("the JPEG note", async () => (await viewer.getByTestId("viewer-note").textContent().catch(() => "")) === "Saved JPEG · 1920×1080");
  const asked = stack.library.commands.filter((c) => c.cmd === "plugin:dialog|save").pop();
  assert.match(asked.args.options.defaultPath, new RegExp(STEM + "_f000038\\.jpg$"));
  assert.ok(existsSync(join(out, "green.jpg")));

  await library.evaluate(([id, sel]) => (window.location.hash = `#/drive/${id}/stills?sel=${encodeURIComponent(sel)}`), [driveId, `${root}/A001/deep.mov`]);
  await viewer.getByTestId("viewer-clip").getByText("deep.mov").waitFor();
  await viewer.getByRole("button", { name: "TIFF" }).click();
  await viewer.getByLabel("Keep in library").check();
  await answerDialogs("library", [join(out, "deep.tif")]);
  await viewer.getByRole("button", { name: "Export this frame (TIFF)" }).click();
  await until("the TIFF note", async () => /^Saved 16-bit TIFF · .* · kept in library$/.test(await viewer.getByTestId("viewer-note").textContent().catch(() => "")));
  const st = statSync(join(vol.mount, "A001", "deep.mov"));
  const masters = await invokeIn(library, "find_master_still", { driveId, treePath: `${root}/A001/deep.mov`, size: st.size, mtimeMs: Math.floor(st.mtimeMs) });
  assert.ok(Array.isArray(masters) ? masters.length > 0 : masters, "the kept master is found");

  await viewer.locator(".lib-viewer-frame").click({ button: "right" });
  await until("the reveal of the clip", async () => stack.library.commands.some((c) => c.cmd === "plugin:opener|reveal_item_in_dir"));
  const reveal = stack.library.commands.filter((c) => c.cmd === "plugin:opener|reveal_item_in_dir").pop();
  assert.deepEqual(reveal.args, { paths: [join(vol.mount, "A001", "deep.mov")] }, "the shell takes a list of absolute paths");
});
