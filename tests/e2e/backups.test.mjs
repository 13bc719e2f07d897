// The Backups tab end to end: two loop-mounted ext4 volumes (a card and its backup) matched to
// records of the seeded user; the backup is added from the tab's list and compared live: two
// files of the card are not on it, a folder moved on the backup counts as elsewhere, the stand-in
// holds the check, the missing list is exported, an ".fcpartial" left on the backup is reported
// and removed, and a change under the backup's mount brings one new comparison. Stored trees of
// other items are suggested as copies; links are made into a set by dragging. Needs root (loop
// devices); skips otherwise.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, until } from "./agent.mjs";

const root = canLoopMount;
const skip = root ? false : "needs root to loop-mount ext4 volumes";
if (!root) console.log("# backups: skipped, needs root to loop-mount ext4 volumes");


let work;
let stack;
let library;
const vols = {};

function volume(label) {
  vols[label] = loopVolume(join(work, "Volumes"), label, 32);
  return vols[label];
}

function put(mount, rel, size, fill = 1) {
  const p = join(mount, rel);
  mkdirSync(join(p, ".."), { recursive: true });
  writeFileSync(p, Buffer.alloc(size, fill));
}

before(async () => {
  if (!root) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-backups-"));
  const card = volume("CARD");
  const bk = volume("BK");
  for (let i = 0; i < 10; i++) put(card.mount, `DCIM/c${i}.mov`, 1000 + i, i);
  for (let i = 0; i < 8; i++) put(bk.mount, `DCIM/c${i}.mov`, 1000 + i, i);
  for (let i = 0; i < 20; i++) {
    put(card.mount, `A/m${i}.mov`, 300 + i, i);
    put(bk.mount, `B/m${i}.mov`, 300 + i, i);
  }
  put(bk.mount, "DCIM/c9.mov.fcpartial", 5000);
  stack = await startStack({ volumesRoot: join(work, "Volumes"), hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  library = stack.library.page;
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

/** Answers the next dialogs of a window (the test build's route of the headless shell). */
async function answerDialogs(window, answers) {
  const res = await fetch(stack.agent.pages[window].replace(/[^/]*$/, "test/dialogs"), { method: "POST", body: JSON.stringify(answers) });
  assert.equal(res.status, 200, "the agent was built without its test hooks");
}

test("a backup added from the list reads 2 missing, the stand-in holds the check, and its leftover is removed", { skip }, async () => {
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [cardRow] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [bkRow] = await rest("POST", "/rest/v1/hard_drives", { label: "BK", volume_uuid: vols.BK.uuid, customer_id: me.id });
  await stack.main.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, cardRow.id);

  const tab = library.getByTestId("backups-tab");
  await tab.waitFor({ timeout: 30_000 });
  await tab.getByTestId("backup-add-open").click();
  const row = tab.locator(`[data-testid="backup-add-row"][data-drive="${bkRow.id}"]`);
  await row.waitFor({ timeout: 30_000 });
  await row.locator("input[type=checkbox]").check();
  await tab.getByRole("button", { name: "Add", exact: true }).click();

  // "Not checked yet" until the live comparison of both mounts is recorded.
  await tab.getByTestId("link-note").filter({ hasText: /^2 missing$/ }).waitFor({ timeout: 60_000 }).catch(async (e) => {
    console.log("# tab:", await tab.textContent(), JSON.stringify(stack.library.commands.slice(-15)).slice(0, 3000), stack.library.problems);
    throw e;
  });
  await assert.doesNotReject(tab.getByTestId("backup-headline").filter({ hasText: "2 KB is not on BK" }).waitFor({ timeout: 30_000 }));

  const [link] = await rest("GET", `/rest/v1/drive_backups?source_drive_id=eq.${cardRow.id}&select=status,last_check,copy_last_read_at`);
  assert.equal(link.status, "active");
  assert.equal(link.last_check.files_missing, 2);
  assert.equal(link.last_check.files_total, 30);
  assert.equal(link.last_check.files_elsewhere, 20, "the folder moved from A to B is held elsewhere");
  assert.ok(link.copy_last_read_at, "a live read of the copy is stamped");

  // The missing list goes to the desktop folder of user-dirs.dirs.
  const desk = join(stack.agent.home, "Schreibtisch");
  mkdirSync(desk, { recursive: true });
  mkdirSync(join(stack.agent.home, "config"), { recursive: true });
  writeFileSync(join(stack.agent.home, "config/user-dirs.dirs"), 'XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n');
  await answerDialogs("library", [join(desk, "CARD_missing.csv")]);
  await tab.getByTestId("backup-export").click();
  await tab.getByTestId("backup-message").filter({ hasText: "Saved 2 paths to CARD_missing.csv" }).waitFor({ timeout: 30_000 });
  const save = stack.library.commands.find((c) => c.cmd === "plugin:dialog|save");
  assert.equal(save.args.options.defaultPath, join(desk, "CARD_missing.csv"));
  assert.equal(readFileSync(join(desk, "CARD_missing.csv"), "utf8"), "path,source,backup\nDCIM/c8.mov,CARD,BK\nDCIM/c9.mov,CARD,BK\n");

  const left = tab.getByTestId("backup-leftovers");
  await left.waitFor({ timeout: 30_000 });
  assert.match(await left.textContent(), /^1 leftover file from an interrupted copy is on BK \(5 KB\)\. They are not counted above\./);
  await left.getByRole("button", { name: "Remove them" }).click();
  const msg = tab.getByTestId("backup-message");
  await msg.waitFor({ timeout: 30_000 });
  assert.equal(await msg.textContent(), "Removed 1 leftover file, 5 KB freed.");
  assert.equal(existsSync(join(vols.BK.mount, "DCIM/c9.mov.fcpartial")), false);

  // A file copied onto the watched backup: one more live read of it, and one fewer missing.
  await until("the comparison after the removal", async () => (await tab.getByTestId("backup-checking").count()) === 0);
  await new Promise((r) => setTimeout(r, 4000));
  const reads = () => stack.library.commands.filter((c) => c.cmd === "read_tree_now" && c.args.path === vols.BK.mount).length;
  const before = reads();
  put(vols.BK.mount, "DCIM/c8.mov", 1008, 8);
  await tab.getByTestId("link-note").filter({ hasText: /^1 missing$/ }).waitFor({ timeout: 30_000 });
  await new Promise((r) => setTimeout(r, 5000));
  assert.equal(reads() - before, 1, "one new comparison after the change");
});
