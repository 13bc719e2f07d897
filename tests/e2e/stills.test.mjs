// Stills in the pages end to end, signed in as the seeded account with two drive records: local
// captures are stored with `fc-invoke store_cloud_frames` from WebP stills cwebp makes here. The
// settings page's library row moves, relinks and resets the library; the sync question is
// answered in the library; "Sync now" runs the popover's sweep, which sends every frame to the
// stand-in, sends nothing on a second pass and sends a frame again whose object was deleted; a
// bucket limit trips the breaker and pauses the sync; the per-scope quota takes 30 of 40 stills
// and leaves the scope full; "Remove from cloud" empties a drive; a second agent with empty app
// folders (the other Mac) downloads the frames; a pending question is forgotten when another
// account signs in.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  agentEnv, binDir, dismiss, openPage, passTermsGate, passwordToken, POPOVER_SIZE, seedUser, serviceCall, signInThroughPopover, startAgent, startStack, until,
} from "./agent.mjs";

let cwebp = null;
try {
  cwebp = execFileSync("sh", ["-c", "command -v cwebp"], { encoding: "utf8" }).trim() || null;
} catch {
  cwebp = null;
}
const skip = cwebp ? false : "needs cwebp (Debian package webp)";
if (!cwebp) console.log("# stills: skipped, needs cwebp (Debian package webp)");

let work, webpB64, frameBytes, stack, main, library, token, userId;
const drives = {};
const logs = [];

/** Runs one command in a process of its own over an agent's app folders. */
function fcInvoke(home, cmd, args) {
  let out;
  try {
    out = execFileSync(join(binDir, "fc-invoke"), [cmd, JSON.stringify(args)], { env: agentEnv(home), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    out = e.stdout;
  }
  const answer = JSON.parse(out);
  if ("err" in answer) throw new Error(`${cmd}: ${answer.err}`);
  return answer.ok;
}

/** Stores a capture of `clips` clips with `frames` frames each for a drive. */
function storeCapture(home, driveId, captureId, capturedAt, clips, frames) {
  const list = [];
  for (let c = 0; c < clips; c++) {
    for (let f = 0; f < frames; f++) list.push({ treePath: `A001/${captureId}_clip${c}.mov`, key: `${captureId}k${c}`, frame: f, webpBase64: webpB64 });
  }
  const r = fcInvoke(home, "store_cloud_frames", { driveId, captureId, capturedAt, scanId: null, frames: list });
  assert.equal(r.written, list.length);
}

const rest = (path) => serviceCall(stack.hosted, "GET", path);
const rows = (driveId) => rest(`/rest/v1/drive_thumbnails?select=storage_path,capture_id,frame&drive_id=eq.${driveId}&order=storage_path`);
async function objects(driveId) {
  const names = [];
  const folders = await serviceCall(stack.hosted, "POST", "/storage/v1/object/list/drive-thumbnails", { prefix: driveId, limit: 1000 });
  for (const f of folders) {
    const inner = await serviceCall(stack.hosted, "POST", "/storage/v1/object/list/drive-thumbnails", { prefix: `${driveId}/${f.name}`, limit: 1000 });
    for (const o of inner) names.push(`${driveId}/${f.name}/${o.name}`);
  }
  return names.sort();
}
const setBucketLimit = (limit) => serviceCall(stack.hosted, "PUT", "/storage/v1/bucket/drive-thumbnails", { public: false, file_size_limit: limit });

async function answerDialogs(window, answers) {
  const page = stack.agent.pages[window];
  const res = await fetch(page.replace(/[^/]*$/, "test/dialogs"), { method: "POST", body: JSON.stringify(answers) });
  assert.equal(res.status, 200, "the agent was built without its test hooks");
}

async function openSettings() {
  await library.evaluate(() => (window.location.hash = "#/drives"));
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.getByTestId("view-settings").waitFor();
}

/** Collects every text the sync row's status shows from now on. */
const watchSyncStatus = () => library.evaluate(() => {
  window.__syncTexts = [];
  const seen = () => {
    for (const id of ["sync-status", "stills-strip"]) {
      const t = document.querySelector(`[data-testid="${id}"]`)?.textContent?.trim();
      if (t && window.__syncTexts[window.__syncTexts.length - 1] !== t) window.__syncTexts.push(t);
    }
  };
  new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
});
const syncTexts = () => library.evaluate(() => window.__syncTexts);

/** Presses "Sync now" and waits until a sweep came and went. */
async function syncNow() {
  const done = logs.length;
  await main.evaluate(() => {
    window.__sweeps = [];
    if (!window.__sweepListen) window.__sweepListen = window.fcShell.listen("cloud://sweep", (e) => window.__sweeps.push(e.payload));
  });
  await library.getByRole("button", { name: "Sync now" }).click();
  await until("a sweep to end", () => main.evaluate(() => window.__sweeps.some((s) => s.active === false)));
  return logs.slice(done);
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-stills-"));
  // A small picture, as cwebp makes it from a PPM.
  const w = 32, h = 18;
  const px = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h; i++) px.set([(i * 7) % 256, (i * 3) % 256, 128], i * 3);
  writeFileSync(join(work, "still.ppm"), Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), px]));
  execFileSync(cwebp, ["-quiet", "-q", "80", join(work, "still.ppm"), "-o", join(work, "still.webp")]);
  webpB64 = readFileSync(join(work, "still.webp")).toString("base64");
  // The size of one uploaded still: what the store answers for a stored frame.
  const scratch = join(work, "scratch");
  mkdirSync(scratch);
  storeCapture(scratch, "sizing", "s", "2026-01-01T00:00:00Z", 1, 1);
  frameBytes = Buffer.from(fcInvoke(scratch, "read_thumbs_webp_batch", { driveId: "sizing", captureId: "s", frames: [{ key: "sk0", frame: 0 }] })[0], "base64").length;
  // 9 stills fit before the 40-still capture, of which 30 fit.
  stack = await startStack({ hostedEnv: { FC_HOSTED_THUMB_QUOTA_BYTES: String(39 * frameBytes) } });
  main = stack.main.page;
  library = stack.library.page;
  main.on("console", (m) => m.text().startsWith("[cloud-thumbs]") && logs.push(m.text()));
  const user = seedUser();
  const t = await passwordToken(stack.hosted, user.email, user.password);
  token = t.access_token;
  userId = t.user.id;
  for (const label of ["STILLS-A", "STILLS-B"]) {
    const res = await fetch(`${stack.hosted.url}/rest/v1/hard_drives?select=id`, {
      method: "POST",
      headers: { apikey: stack.hosted.anonKey, Authorization: `Bearer ${token}`, "Content-Type": "application/json", Prefer: "return=representation" },
      body: JSON.stringify({ label, customer_id: userId }),
    });
    assert.equal(res.status, 201, await res.clone().text());
    drives[label] = (await res.json())[0].id;
  }
});

after(async () => {
  await stack?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the library row: size, Show in Finder, move, refusal, another folder and reset", { skip }, async () => {
  await openSettings();
  const row = library.getByTestId("stills-library");
  await until("the library size", async () => (await row.getByTestId("stills-size").textContent()) === "0 B");
  const reveal = row.getByRole("button", { name: "Show in Finder" });
  assert.equal(await reveal.isDisabled(), true);
  assert.equal(await reveal.getAttribute("title"), "No stills captured yet");
  await row.getByRole("button", { name: "More" }).click();
  assert.deepEqual(await library.getByRole("menuitem").allTextContents(), ["Move folder", "Use another folder"]);
  await dismiss(library, library.getByRole("menu"), { key: "Escape" });

  storeCapture(stack.agent.home, drives["STILLS-A"], "c1", "2026-01-01T10:00:00Z", 1, 2);
  const target = join(stack.agent.home, "moved");
  mkdirSync(target);
  await answerDialogs("library", [target]);
  await row.getByRole("button", { name: "More" }).click();
  await library.getByRole("menuitem", { name: "Move folder" }).click();
  const line = library.getByTestId("stills-line");
  await until("the move's line", async () => /^Moved 1 capture \(.+\) to /.test((await line.textContent()) ?? ""), 20_000,
    () => line.textContent().then((t) => console.log("line:", t, stack.library.commands.slice(-6))));
  const moved = fcInvoke(stack.agent.home, "thumb_store_status", {});
  assert.equal(await line.textContent(), `Moved 1 capture (${(await row.getByTestId("stills-size").textContent())}) to ${moved.root}`);
  assert.equal(moved.captureCount, 1);
  assert.equal(await reveal.getAttribute("title"), moved.root);

  const full = join(stack.agent.home, "full");
  mkdirSync(full);
  writeFileSync(join(full, "notes.txt"), "x");
  await answerDialogs("library", [full]);
  await row.getByRole("button", { name: "More" }).click();
  await library.getByRole("menuitem", { name: "Move folder" }).click();
  await until("the refusal", async () => (await line.textContent()) === "Destination folder isn't empty. Pick an empty folder or an existing Fennel Crag thumbnail library.");
  assert.equal(await line.getAttribute("role"), "alert");
  assert.equal(fcInvoke(stack.agent.home, "thumb_store_status", {}).root, moved.root);

  await answerDialogs("library", [moved.root]);
  await row.getByRole("button", { name: "More" }).click();
  await library.getByRole("menuitem", { name: "Use another folder" }).click();
  await until("the relink's line", async () => (await line.textContent()) === `Now using 1 capture at ${moved.root}`);

  await row.getByRole("button", { name: "More" }).click();
  await library.getByRole("menuitem", { name: "Reset to default" }).click();
  await until("the reset's line", async () => /^Moved 1 capture \(.+\) back to the default location$/.test((await line.textContent()) ?? ""));
  const reset = fcInvoke(stack.agent.home, "thumb_store_status", {});
  assert.equal(reset.isDefault, true);
  assert.equal(reset.captureCount, 1);
});

test("the sync question: Keep local stores the answer, Sync sends the capture", { skip }, async () => {
  const question = { userId, driveId: drives["STILLS-A"], driveName: "STILLS-A", scanId: null, captureId: "c1", refreshPaths: [], refreshSlatePaths: [], frames: 2, askedAt: new Date().toISOString() };
  const ask = () => main.evaluate((q) => localStorage.setItem("fc.cloudSyncPrompt", JSON.stringify(q)), question);
  await ask();
  const dialog = library.getByRole("dialog", { name: "Sync stills to your account?" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /STILLS-A · 2 stills/);
  await dialog.getByRole("button", { name: "Keep local" }).click();
  await dialog.waitFor({ state: "detached" });
  const stored = await library.evaluate((u) => ({
    settings: JSON.parse(localStorage.getItem("fc_agent_settings") ?? "{}"), asked: localStorage.getItem("fc_cloud_sync_asked:" + u), q: localStorage.getItem("fc.cloudSyncPrompt"),
  }), userId);
  assert.deepEqual([stored.settings.syncThumbnailsToCloud, stored.asked, stored.q], [false, "1", null]);
  await until("the profile's hint", async () => (await rest(`/rest/v1/profiles?select=dismissed_hints&id=eq.${userId}`))[0].dismissed_hints.includes("cloud_sync_asked"));

  // The popover's sweep waits for a request from now on, so only "Sync now" starts it.
  await main.evaluate(() => window.fcShell.emit("agent://cancel-preview-sweep"));
  await ask();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Sync" }).click();
  await until("the capture's rows", async () => (await rows(drives["STILLS-A"])).length === 2);
  await openSettings();
  assert.equal(await library.getByRole("switch", { name: /^Sync stills to / }).getAttribute("aria-checked"), "true");
});

test("Sync now: every frame of both drives, nothing twice, a deleted object again", { skip }, async () => {
  const [a, b] = [drives["STILLS-A"], drives["STILLS-B"]];
  storeCapture(stack.agent.home, b, "c2", "2026-01-02T10:00:00Z", 1, 1);
  await openSettings();
  await watchSyncStatus();
  await syncNow();
  const seen = await syncTexts();
  assert.ok(seen.includes("Syncing… 1 of 2 drives"), String(seen));
  assert.ok(seen.some((t) => /^(Getting previews|Syncing to the cloud)STILLS-[AB][12] of 2 drivesStop$/.test(t)), String(seen));
  const expected = { [a]: [`${a}/c1/c1k0_0.webp`, `${a}/c1/c1k0_1.webp`], [b]: [`${b}/c2/c2k0_0.webp`] };
  for (const id of [a, b]) {
    await until("the drive's rows", async () => (await rows(id)).length === expected[id].length);
    assert.deepEqual((await rows(id)).map((r) => r.storage_path), expected[id]);
    assert.deepEqual(await objects(id), expected[id]);
  }

  const second = await syncNow();
  assert.equal(second.filter((l) => l === "[cloud-thumbs] capture already fully synced").length, 2, second.join("\n"));

  await serviceCall(stack.hosted, "DELETE", "/storage/v1/object/drive-thumbnails", { prefixes: [`${a}/c1/c1k0_1.webp`] });
  const third = await syncNow();
  assert.ok(third.some((l) => l.includes("re-sending 1 frame(s) whose object is missing")), third.join("\n"));
  assert.deepEqual(await objects(a), expected[a]);
});

test("failures: the breaker pauses the sync, the quota takes 30 of 40, a full scope, removal", { skip }, async () => {
  const [a, b] = [drives["STILLS-A"], drives["STILLS-B"]];
  storeCapture(stack.agent.home, a, "c3", "2026-01-03T10:00:00Z", 1, 6);
  await setBucketLimit(0);
  await openSettings();
  const run = await syncNow();
  assert.ok(run.includes("[cloud-thumbs] circuit breaker tripped — aborting sync"), run.join("\n"));
  const status = library.getByTestId("sync-status");
  await until("the paused line", async () => /^Paused until .+ after a failed sync\. Syncing now retries anyway\.$/.test((await status.textContent()) ?? ""), 20_000,
    () => library.getByTestId("sync-row").textContent().then((t) => console.log("row:", t, run)));
  assert.deepEqual((await rows(a)).filter((r) => r.capture_id === "c3"), [], "failed reservations are released");

  await setBucketLimit(null);
  await syncNow();
  assert.equal(await main.evaluate(() => localStorage.getItem("fc_thumb_backfill_backoff_until")), null);
  await until("the newest capture's rows", async () => (await rows(a)).filter((r) => r.capture_id === "c3").length === 6);

  storeCapture(stack.agent.home, b, "c4", "2026-01-04T10:00:00Z", 4, 10);
  await syncNow();
  await until("30 of 40", async () => (await rows(b)).filter((r) => r.capture_id === "c4").length === 30);
  assert.equal((await objects(b)).filter((p) => p.includes("/c4/")).length, 30);

  const last = await syncNow();
  assert.ok(last.some((l) => l.startsWith("[cloud-thumbs] preflight drive=") && l.endsWith("remaining=0")), last.join("\n"));
  assert.ok(!last.some((l) => l.includes("already fully synced") || l.includes("no local capture")), "a full scope answers before the captures are read");

  await openSettings();
  // The seeded account has a team too, so each scope's row carries its label.
  const storage = library.getByTestId("cloud-storage").filter({ hasText: "Personal" });
  await storage.waitFor();
  await library.getByText("Full. Remove a drive's stills to make room.").waitFor();
  await storage.getByRole("button", { name: "Manage" }).click();
  const dialog = library.getByRole("dialog", { name: "Personal" });
  const line = dialog.getByTestId("cloud-drive").filter({ hasText: "STILLS-B" });
  await until("the breakdown", async () => /31 stills/.test((await line.textContent()) ?? ""));
  await answerDialogs("library", ["Ok"]);
  await line.getByRole("button", { name: "Remove from cloud" }).click();
  await line.waitFor({ state: "detached" });
  assert.deepEqual(await rows(b), []);
  assert.deepEqual(await objects(b), []);
  assert.equal(fcInvoke(stack.agent.home, "list_drive_captures", { driveId: b }).length, 2, "the stills on this Mac stay");
});

test("the other Mac fetches every frame of the cloud", { skip }, async () => {
  const a = drives["STILLS-A"];
  const other = await startAgent({});
  try {
    const { page } = await openPage(stack.browser, other.pages.main, POPOVER_SIZE);
    await signInThroughPopover(page);
    await page.getByTestId("popover").waitFor();
    await page.evaluate((u) => {
      localStorage.setItem("fc_agent_settings", JSON.stringify({ syncThumbnailsToCloud: true }));
      localStorage.setItem("fc_cloud_sync_asked:" + u, "1");
      window.__changed = [];
      window.fcShell.listen("agent://thumbnails-changed", (e) => window.__changed.push(e.payload.driveId));
      return window.fcShell.emit("agent://request-preview-sync");
    }, userId);
    await until("the frames on the other Mac", () => {
      const caps = fcInvoke(other.home, "list_drive_captures", { driveId: a });
      return caps.reduce((n, c) => n + c.clips.reduce((m, e) => m + e.frames, 0), 0) === 8;
    }, 60_000);
    await until("the change notice", () => page.evaluate((id) => window.__changed.includes(id), a));
    const jpeg = fcInvoke(other.home, "read_thumb", { driveId: a, captureId: "c3", key: "c3k0", frame: 5 });
    assert.equal(Buffer.from(jpeg, "base64").subarray(0, 2).toString("hex"), "ffd8");
    await page.close();
  } finally {
    await other.stop();
  }
});

test("a pending question is gone once another account signs in", { skip }, async () => {
  const question = { userId, driveId: drives["STILLS-A"], driveName: "STILLS-A", scanId: null, captureId: "c3", refreshPaths: [], refreshSlatePaths: [], frames: 6, askedAt: new Date().toISOString() };
  await main.evaluate((q) => localStorage.setItem("fc.cloudSyncPrompt", JSON.stringify(q)), question);
  const dialog = library.getByRole("dialog", { name: "Sync stills to your account?" });
  await dialog.waitFor();
  // A click outside hides it and keeps the question.
  await dismiss(library, dialog);
  assert.notEqual(await library.evaluate(() => localStorage.getItem("fc.cloudSyncPrompt")), null);

  const other = { email: "stills-other@fennelcrag.test", password: "Other-Account-2!" };
  await serviceCall(stack.hosted, "POST", "/auth/v1/admin/users", { ...other, email_confirm: true });
  await openSettings();
  await library.getByTestId("view-settings").getByRole("button", { name: "Sign out" }).click();
  await main.getByTestId("sign-in-view").waitFor();
  await signInThroughPopover(main, other);
  // The new account has not agreed to the terms: its popover may show the gate at once.
  await passTermsGate(stack.hosted, main, other.email);
  await library.locator(".lib-rail").waitFor();
  await until("the question to be forgotten", () => library.evaluate(() => localStorage.getItem("fc.cloudSyncPrompt") === null));
  assert.equal(await dialog.count(), 0);
});
