// What a new user meets on a first day, end to end: a loop-mounted ext4 card and backups of the
// seeded user, the real agent and the real stand-in. A backup with less than the 2 GB a copy
// keeps free offers nothing it could not write; a file the last verify found changed is named
// and left out of a copy unless asked. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# firstuse: skipped, ${skip}`);

let work;
let stack;
let library;
let popover;
const vols = {};
const ids = {};

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

function put(mount, rel, size, fill = 1) {
  const p = join(mount, rel);
  mkdirSync(join(p, ".."), { recursive: true });
  writeFileSync(p, Buffer.alloc(size, fill));
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-firstuse-"));
  const volumes = join(work, "Volumes");
  vols.CARD = loopVolume(volumes, "CARD", 64);
  vols.SMALL = loopVolume(volumes, "SMALL", 1000);
  for (let i = 0; i < 9; i++) put(vols.CARD.mount, `DCIM/A001C00${i}.MP4`, 1_200_000 + i, i + 1);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  library = stack.library.page;
  popover = stack.main.page;
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  ids.me = me.id;
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [small] = await rest("POST", "/rest/v1/hard_drives", { label: "SMALL", volume_uuid: vols.SMALL.uuid, customer_id: me.id });
  ids.card = card.id;
  ids.small = small.id;
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: small.id, status: "active", created_by: me.id });
  ids.smallLink = link.id;
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openTab(id, tabName) {
  await library.evaluate(([d, t]) => { location.hash = `#/drive/${d}/${t}`; }, [id, tabName]);
  const tab = library.getByTestId(`${tabName}-tab`);
  await tab.waitFor();
  return tab;
}

test("a backup with less than 2 GB free offers no copy it would refuse, and the room bar says why", { skip }, async () => {
  const tab = await openTab(ids.card, "backups");
  const card = tab.locator(`[data-testid="copy-card"][data-link="${ids.smallLink}"]`);
  const short = card.getByTestId("copy-short");
  await short.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.equal(await short.textContent(), "Nothing fits on SMALL: a copy keeps 2 GB free on the drive.");
  assert.equal(await card.getByTestId("copy-start").isDisabled(), true, "nothing to start when nothing fits");
  const line = tab.getByTestId("backup-room-line");
  await line.waitFor();
  assert.match(await line.textContent(), /^\d+(\.\d)? MB short · the drive keeps 2 GB free$/);
});

test("a file the last verify found changed is named in the offer and left out of the copy and its MHL", { skip }, async () => {
  vols.BIG = loopVolume(join(work, "Volumes"), "BIG", 2400);
  const [big] = await rest("POST", "/rest/v1/hard_drives", { label: "BIG", volume_uuid: vols.BIG.uuid, customer_id: ids.me });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: ids.card, backup_drive_id: big.id, status: "active", created_by: ids.me });
  await rest("POST", "/rest/v1/drive_scans", { drive_id: ids.card, scan_label: "Verify", verification_status: "mismatch", mismatch_count: 1,
    unreadable_count: 0, file_count: 9, problem_files: [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }] });
  await library.evaluate(() => window.fcShell.emit("drives://changed", {}));
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await library.evaluate(() => { location.hash = "#/"; });
  const tab = await openTab(ids.card, "backups");
  const card = tab.locator(`[data-testid="copy-card"][data-link="${link.id}"]`);
  const named = card.getByTestId("copy-damaged");
  await named.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.equal(await named.textContent(), "The last verify found 1 file changed: A001C003.MP4. It is left out unless you copy it as it is.");
  assert.match(await card.getByTestId("copy-start").textContent(), /^Copy 8 files \(.+\) to BIG$/);
  assert.equal(await card.getByTestId("copy-damaged-too").isChecked(), false);
  await card.getByTestId("copy-start").click();
  const outcome = card.getByTestId("copy-outcome");
  await outcome.waitFor();
  assert.equal(await outcome.textContent(), "Copied 8 files. 1 damaged file left out: A001C003.MP4.");
  assert.equal(existsSync(join(vols.BIG.mount, "DCIM/A001C003.MP4")), false);
  assert.equal(existsSync(join(vols.BIG.mount, "DCIM/A001C004.MP4")), true);
  const mhl = readdirSync(vols.BIG.mount).filter((f) => f.endsWith(".mhl"));
  for (const f of mhl) assert.doesNotMatch(readFileSync(join(vols.BIG.mount, f), "utf8"), /A001C003/);
});

test("a drive report saved on the card itself does not count as missing from its backup", { skip }, async () => {
  const id = "FC-DR-20261227-101500-CARD";
  for (const name of [`${id}.pdf`, `${id} Contact Sheet.pdf`, `${id}.html`, `${id}.csv`]) put(vols.CARD.mount, name, 2000);
  await library.evaluate(() => { location.hash = "#/"; });
  const tab = await openTab(ids.card, "backups");
  const big = tab.locator('[data-testid="backup-link"]').filter({ hasText: "BIG" });
  // Only the damaged clip left out of the copy is missing; the four report files are not counted.
  await big.getByTestId("link-note").filter({ hasText: /^1 missing$/ }).waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent());
    throw e;
  });
});

test("the set-up sheet of a small card names the card formats and prefills its size, not Other 0", { skip }, async () => {
  vols.NEWCARD = loopVolume(join(work, "Volumes"), "NEWCARD", 300);
  await library.evaluate(() => window.fcShell.emit("drives://changed", {}));
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const row = popover.locator(`.pop-drive[data-mount="${vols.NEWCARD.mount}"]`);
  await row.getByRole("button", { name: "Set up" }).click();
  const sheet = library.getByTestId("setup-sheet");
  await sheet.waitFor();
  await sheet.locator('select[name="kind"]').selectOption("camera_card");
  const formats = await sheet.locator('select[name="cardFormat"] option').allTextContents();
  assert.deepEqual(formats, ["—", "CFexpress Type A", "CFexpress Type B", "CFast 2.0", "Codex Compact Drive", "RED Mini-Mag", "SD"]);
  assert.equal(await sheet.locator('select[name="capacity"]').inputValue(), "other");
  // The volume's size as the agent reads it, in whole MB below 1 GB.
  const [vol] = (await popover.evaluate(() => window.fcShell.invoke("detect_drives"))).filter((d) => d.mount_point === vols.NEWCARD.mount);
  assert.ok(vol.total_bytes > 200e6 && vol.total_bytes < 1e9, String(vol.total_bytes));
  assert.equal(await sheet.locator('input[name="otherCapacity"]').inputValue(), `${Math.round(vol.total_bytes / 1e6)} MB`);
});
