// What the drive rows show once a task is done, without leaving the view: a volume set up from
// the popover's "Set up" loses that button and, after its snapshot, shows the outcome (files
// recorded, verdict, time); a drive record set up meanwhile is offered by a copy picker left
// open on the Backups tab. Real loop-mounted ext4 volumes, the real agent and stand-in. Needs
// root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, until } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# popoverrow: skipped, ${skip}`);

let work;
let stack;
let vol;
let userId;
const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-popoverrow-"));
  const volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "ROWCARD", 64);
  mkdirSync(join(vol.mount, "A001"));
  writeFileSync(join(vol.mount, "A001", "c1.mov"), Buffer.alloc(200_000, 1));
  writeFileSync(join(vol.mount, "A001", "c2.mov"), Buffer.alloc(300_000, 2));
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  userId = me.id;
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

let driveId;

test("set up from the popover: the row drops Set up and shows the snapshot's outcome", { skip }, async () => {
  const { page: pop } = stack.main;
  const row = pop.locator(`.pop-drive[data-mount="${vol.mount}"]`);
  await row.getByRole("button", { name: "Set up" }).click();
  const sheet = stack.library.page.getByTestId("setup-sheet");
  await sheet.waitFor();
  const stills = sheet.getByLabel("Grab a still from each clip");
  if (await stills.count()) await stills.uncheck();
  await sheet.getByRole("button", { name: /^Add / }).click();
  await sheet.waitFor({ state: "detached" });
  [{ id: driveId }] = await until("the record", async () => {
    const d = await rest("GET", `/rest/v1/hard_drives?volume_uuid=eq.${vol.uuid}&select=id`);
    return d.length ? d : null;
  });

  await until("the row's Snapshot button", async () => (await row.getByRole("button", { name: "Snapshot" }).count()) === 1, 20_000).catch(() => {});
  assert.equal(await row.getByRole("button", { name: "Set up" }).count(), 0, `the row still offers Set up: ${await row.textContent()}`);

  // The set-up's snapshot ends: the row says what it recorded, its verdict and when.
  const outcome = row.getByTestId("pop-drive-outcome");
  await outcome.waitFor({ timeout: 60_000 });
  assert.equal(await outcome.textContent(), "2 files recorded · just now");
  const text = await row.textContent();
  assert.match(text, /Indexed/);
  assert.match(text, /Last snapshot just now/);

  // "Snapshot" on the row: once saved, its own outcome replaces the line.
  writeFileSync(join(vol.mount, "A001", "c3.mov"), Buffer.alloc(100_000, 3));
  await until("the task channel to be free", () => pop.evaluate(() => localStorage.getItem("fc.activeScan") === null));
  await row.getByRole("button", { name: "Snapshot" }).click();
  await until("the second snapshot's outcome", async () => (await outcome.textContent()) === "3 files recorded · just now", 60_000).catch(() => {});
  assert.equal(await outcome.textContent(), "3 files recorded · just now");
});

test("a copy picker left open lists a drive set up meanwhile", { skip }, async () => {
  const lib = stack.library.page;
  await lib.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, driveId);
  const tab = lib.getByTestId("backups-tab");
  await tab.getByTestId("backup-add-open").click();
  const list = tab.getByTestId("backup-add-list");
  await list.waitFor();
  // Set up on another machine of the account; the agent tells the pages.
  const [other] = await rest("POST", "/rest/v1/hard_drives", {
    customer_id: userId, media_kind: "drive", label: "SHUTTLE 9", drive_crag_id: "", status: "local", custom_fields: {},
  });
  await lib.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const row = list.locator(`[data-testid="backup-add-row"][data-drive="${other.id}"]`);
  await row.waitFor({ timeout: 20_000 }).catch(() => {});
  assert.equal(await row.count(), 1, `the picker lists: ${await list.textContent()}`);
  assert.match(await row.textContent(), /SHUTTLE 9/);
});
