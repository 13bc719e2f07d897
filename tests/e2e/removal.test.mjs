// The removal dialog through the real agent in a temporary HOME: the survey's warnings and
// sizes, the refusal of a snapshot queued after the survey, then the removal, the countdown on
// Playwright's clock and the quit, leaving the rest of HOME and the user's other sessions alone.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { passwordToken, seedUser, startStack } from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

/** Work undone when the test ends, last first. */
function cleanupsOf(t) {
  const list = [];
  t.after(async () => {
    for (const c of list.reverse()) await c().catch(() => {});
  });
  return list;
}

const survey = (library) => library.evaluate(() => window.fcShell.invoke("uninstall_survey"));
/** The agent's app data folder, the survey's first item. */
const appData = async (library) => (await survey(library)).always[0].path;

async function openDialog(library) {
  await library.evaluate(() => (window.location.hash = "#/settings"));
  const settings = library.getByTestId("view-settings");
  await settings.getByRole("button", { name: "Remove Fennel Crag from this Mac" }).click();
  const dialog = library.getByTestId("removal-dialog");
  await dialog.getByText("Remove Fennel Crag from this Mac").waitFor();
  await checkDialogLooks(library, "removal", '[data-testid="removal-dialog"]');
  return dialog;
}

/** Waits until the locator's text matches. */
async function untilText(locator, re) {
  const t0 = Date.now();
  let text = "";
  while (Date.now() - t0 < 10000) {
    text = (await locator.textContent().catch(() => "")) ?? "";
    if (re.test(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${re} never matched; last text: ${text}`);
}

const queue = (data, n) => {
  mkdirSync(join(data, "snapshot-queue"), { recursive: true });
  writeFileSync(join(data, "snapshot-queue", "index.json"), JSON.stringify(Array.from({ length: n }, (_, i) => ({ id: `q${i}` }))));
};

test("removal warns, refuses a late queued snapshot, then removes, counts down and quits", async (t) => {
  const cleanups = cleanupsOf(t);
  const stack = await startStack({ libraryClock: true });
  cleanups.push(() => stack.stop());
  const library = stack.library.page;
  const home = stack.agent.home;
  const data = await appData(library);
  const appFolders = (await survey(library)).always.map((i) => i.path);
  writeFileSync(join(home, "keep.txt"), "mine");
  const { email, password } = seedUser();
  const otherSession = await passwordToken(stack.hosted, email, password);

  // Two queued snapshots: "Remove and quit" waits for the discard box.
  queue(data, 2);
  let dialog = await openDialog(library);
  await dialog.getByText("Always removed").waitFor();
  await dialog.getByText("2 snapshots have not reached the server yet").waitFor();
  const remove = dialog.getByRole("button", { name: "Remove and quit" });
  assert.equal(await remove.isDisabled(), true);
  await dialog.getByLabel("Discard these snapshots").check();
  assert.equal(await remove.isDisabled(), false);
  await dialog.getByRole("button", { name: "Cancel" }).click();

  // A library of 12 captures, 1,234,567,890 bytes (sparse).
  const thumbs = join(data, "Thumbnails");
  for (let i = 0; i < 12; i++) {
    mkdirSync(join(thumbs, "drive-1", `c${i}`), { recursive: true });
    writeFileSync(join(thumbs, "drive-1", `c${i}`, "index.json"), "");
  }
  writeFileSync(join(thumbs, "drive-1", "c0", "big.jpg"), "");
  truncateSync(join(thumbs, "drive-1", "c0", "big.jpg"), 1_234_567_890);
  rmSync(join(data, "snapshot-queue"), { recursive: true, force: true });
  await library.evaluate(() => {
    // Written in the order the pages write it: the owner last, after its beat.
    localStorage.setItem("fc.activeScanLabel", "Snapshot");
    localStorage.setItem("fc.activeScanBeat", String(Date.now()));
    localStorage.setItem("fc.activeScan", "drive-1");
  });
  await library.evaluate(() => window.fcShell.invoke("set_login_item", { enabled: true }));

  dialog = await openDialog(library);
  await dialog.getByText("Snapshot is still running").waitFor();
  const box = dialog.getByLabel("Also delete the thumbnail library (1.2 GB, 12 captures)");
  await box.waitFor();
  const frees = dialog.getByTestId("removal-frees");
  const before = await frees.textContent();
  await box.check();
  const raised = await frees.textContent();
  assert.notEqual(raised, before);
  assert.match(raised, /^Frees about 1\.2 GB$/);

  // A snapshot queued after the survey: the agent refuses, start at login is put back.
  queue(data, 1);
  await dialog.getByRole("button", { name: "Remove and quit" }).click();
  await dialog.locator(".set-error").waitFor();
  assert.equal(await library.evaluate(() => window.fcShell.invoke("login_item_enabled")), true);
  rmSync(join(data, "snapshot-queue"), { recursive: true, force: true });

  await library.clock.pauseAt(Date.now() + 1000);
  await dialog.getByRole("button", { name: "Remove and quit" }).click();
  const result = library.getByTestId("removal-result");
  const state = result.getByTestId("removal-state");
  await result.getByText("Fennel Crag has been removed").waitFor();
  assert.deepEqual(await result.locator(".rm-failed").allTextContents(), []);
  for (const n of [4, 3, 2, 1]) {
    await untilText(state, new RegExp(`^Its data is gone\\. Drag the app to the Trash to finish\\. Quitting in ${n}…$`));
    await library.clock.runFor(1000);
  }
  assert.equal(await stack.agent.exited, 0);
  for (const f of appFolders) assert.equal(existsSync(f), false, `${f} is gone`);
  assert.equal(existsSync(join(home, "keep.txt")), true);
  assert.equal(await library.evaluate(() => localStorage.length + sessionStorage.length), 0);
  const me = await fetch(`${stack.hosted.url}/auth/v1/user`, { headers: { apikey: stack.hosted.anonKey, Authorization: `Bearer ${otherSession.access_token}` } });
  assert.equal(me.status, 200, "the other session stays valid");
});

test("an item left in place is listed, with no countdown and a plain Quit; a stalled sign-out still quits", async (t) => {
  const cleanups = cleanupsOf(t);
  if (process.getuid?.() !== 0) return t.skip("mounting a tmpfs needs root");
  const stack = await startStack({ libraryClock: true });
  cleanups.push(() => stack.stop());
  const library = stack.library.page;
  const held = (await survey(library)).always.find((i) => i.label === "Caches").path;
  mkdirSync(held, { recursive: true });
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", held]);
  } catch (e) {
    return t.skip(`could not mount a tmpfs: ${e.message}`);
  }
  cleanups.push(async () => execFileSync("umount", ["-l", held]));
  writeFileSync(join(held, "x"), "x");
  await library.route("**/auth/v1/logout**", () => {});

  const dialog = await openDialog(library);
  await dialog.getByRole("button", { name: "Remove and quit" }).click();
  const result = library.getByTestId("removal-result");
  await result.getByText("Some items were left in place").waitFor();
  const failed = await result.locator(".rm-failed").allTextContents();
  assert.ok(failed.some((l) => l.includes(held)), JSON.stringify(failed));
  assert.match(await result.getByTestId("removal-state").textContent(), /Fennel Crag is still running\. Quit when you've read the list below\.$/);
  await library.clock.pauseAt(Date.now() + 1000);
  await result.getByRole("button", { name: "Quit", exact: true }).click();
  await library.clock.runFor(1900);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(stack.agent.pid && (await Promise.race([stack.agent.exited, new Promise((r) => setTimeout(() => r("running"), 50))])), "running");
  await library.clock.runFor(200);
  assert.equal(await stack.agent.exited, 0);
});
