// The main path with the keyboard alone: signing in from the popover, setting up a loop-mounted
// card from the popover's "Set up" and the library's sheet, its snapshot, a deep verify from the
// Reports tab and a copy to its backup from the Backups tab. Every control is reached with Tab
// (arrow keys inside a tab list) and pressed with Enter or Space; nothing is clicked. Needs root
// (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# keyboard: skipped, ${skip}`);

let work, stack, main, library, card, backup;

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);
const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-keyboard-"));
  const volumes = join(work, "Volumes");
  card = loopVolume(volumes, "KEYCARD");
  // The copy keeps 2 GiB free on the backup.
  backup = loopVolume(volumes, "KEYBK", 2400);
  mkdirSync(join(card.mount, "A001"), { recursive: true });
  writeFileSync(join(card.mount, "A001", "A001C001.mov"), Buffer.alloc(400_000, 3));
  writeFileSync(join(card.mount, "A001", "A001C002.mov"), Buffer.alloc(300_000, 5));
  stack = await startStack({ signIn: false, volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  main = stack.main.page;
  library = stack.library.page;
});

after(async () => {
  await stack?.stop();
  card?.remove();
  backup?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const focused = (loc) => loc.evaluate((el) => el === document.activeElement || el.contains(document.activeElement)).catch(() => false);

/**
 * Moves the focus to `target` with Tab alone (inside a tab list, with the arrow keys, as a tab
 * list asks); fails when 250 presses do not reach it.
 */
async function reach(page, target, what) {
  await target.first().waitFor();
  const loc = target.first();
  for (let i = 0; i < 250; i++) {
    if (await focused(loc)) return;
    const inTabs = await page.evaluate(() => document.activeElement?.getAttribute("role") === "tab");
    const targetIsTab = (await loc.getAttribute("role")) === "tab";
    if (inTabs && targetIsTab) {
      for (let j = 0; j < 8 && !(await focused(loc)); j++) await page.keyboard.press("ArrowRight");
      if (await focused(loc)) return;
    }
    await page.keyboard.press("Tab");
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200));
  assert.fail(`Tab never reached ${what}; the focus is on ${at}`);
}

async function press(page, target, what, key = "Enter") {
  await reach(page, target, what);
  await page.keyboard.press(key);
}

async function type(page, target, what, text) {
  await reach(page, target, what);
  await page.keyboard.type(text);
}

test("sign in, set up, snapshot, verify and copy with the keyboard alone", { skip }, async () => {
  const { email, password } = seedUser();
  const view = main.getByTestId("sign-in-view");
  await type(main, view.getByLabel("Email"), "the e-mail field", email);
  await type(main, view.getByLabel("Password"), "the password field", password);
  await main.keyboard.press("Enter");
  await main.getByTestId("popover").waitFor();
  await library.locator(".lib-rail").waitFor();

  // The card's row offers "Set up"; the library opens its sheet.
  const row = main.locator(`.pop-drive[data-mount="${card.mount}"]`);
  await press(main, row.getByRole("button", { name: "Set up" }), "the card's Set up");
  const sheet = library.getByTestId("setup-sheet");
  await sheet.waitFor();
  await until("the location preselected", async () => (await sheet.locator('select[name="location"]').inputValue()) !== "");
  const stills = sheet.getByLabel("Grab a still from each clip");
  await press(library, stills, "the stills choice", "Space");
  assert.equal(await stills.isChecked(), false);
  await press(library, sheet.getByRole("button", { name: "Add drive" }), "Add drive");
  await sheet.waitFor({ state: "detached" });

  const [record] = await until("the card's record", async () => {
    const d = await rest("GET", `/rest/v1/hard_drives?volume_uuid=eq.${card.uuid}&select=id,customer_id`);
    return d.length ? d : null;
  });
  const scans = () => rest("GET", `/rest/v1/drive_scans?drive_id=eq.${record.id}&select=verification_status,file_count,baseline&order=scanned_at.asc`);
  const [snap] = await until("the snapshot", async () => ((await scans()).length ? scans() : null));
  assert.equal(snap.file_count, 2);
  await until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));

  // The card's page from the sidebar, then its Reports tab: a deep verify now.
  await press(library, library.locator(".lib-rail").getByRole("link", { name: "KEYCARD" }), "the card in the sidebar");
  const page = library.getByTestId("view-details");
  await page.getByRole("heading", { name: "KEYCARD" }).waitFor();
  await press(library, page.getByRole("tab", { name: "Reports" }), "the Reports tab");
  const verify = library.getByTestId("verify-integrity");
  await press(library, verify.getByRole("button", { name: /^Verify integrity/ }), "Verify integrity");
  await press(library, library.getByRole("dialog", { name: "When should this run?" }).getByRole("button", { name: "Now" }), "Now");
  await until("the baseline", async () => (await scans()).some((s) => s.verification_status === "verified" && s.baseline));
  await until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));

  // The backup's record and link come from elsewhere (another computer set it up).
  const [bk] = await rest("POST", "/rest/v1/hard_drives", { label: "KEYBK", volume_uuid: backup.uuid, customer_id: record.customer_id });
  await rest("POST", "/rest/v1/drive_backups", { source_drive_id: record.id, backup_drive_id: bk.id, status: "active", created_by: record.customer_id });
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await press(library, page.getByRole("tab", { name: "Backups" }), "the Backups tab");
  const copy = library.getByTestId("backups-tab").getByTestId("copy-card");
  const start = copy.getByTestId("copy-start");
  await start.waitFor();
  assert.match(await start.textContent(), /^Copy 2 files \(.+\) to KEYBK$/);
  await press(library, start, "the copy's start");
  const outcome = copy.getByTestId("copy-outcome");
  await outcome.waitFor();
  assert.equal(await outcome.textContent(), "Copied 2 files.");
  assert.deepEqual([...stack.main.problems, ...stack.library.problems], []);
});
