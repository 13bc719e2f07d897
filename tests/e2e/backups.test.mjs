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

function volume(label, fs = "ext4") {
  vols[label] = loopVolume(join(work, "Volumes"), label, 32, { fs });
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
  await tab.waitFor();
  await tab.getByTestId("backup-add-open").click();
  const row = tab.locator(`[data-testid="backup-add-row"][data-drive="${bkRow.id}"]`);
  await row.waitFor();
  await row.locator("input[type=checkbox]").check();
  await tab.getByRole("button", { name: "Add", exact: true }).click();

  // "Not checked yet" until the live comparison of both mounts is recorded.
  await tab.getByTestId("link-note").filter({ hasText: /^2 missing$/ }).waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), JSON.stringify(stack.library.commands.slice(-15)).slice(0, 3000), stack.library.problems);
    throw e;
  });
  await assert.doesNotReject(tab.getByTestId("backup-headline").filter({ hasText: "2 KB is not on BK" }).waitFor());
  assert.equal(await tab.getByTestId("backup-room-line").textContent(), "2 KB short · the drive keeps 2 GB free", "a copy keeps 2 GB free on the 32 MB BK");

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
  await tab.getByTestId("backup-message").filter({ hasText: "Saved 2 paths to CARD_missing.csv" }).waitFor();
  const save = stack.library.commands.find((c) => c.cmd === "plugin:dialog|save");
  assert.equal(save.args.options.defaultPath, join(desk, "CARD_missing.csv"));
  assert.equal(readFileSync(join(desk, "CARD_missing.csv"), "utf8"), "path,source,backup\nDCIM/c8.mov,CARD,BK\nDCIM/c9.mov,CARD,BK\n");

  const left = tab.getByTestId("backup-leftovers");
  await left.waitFor();
  assert.match(await left.textContent(), /^1 leftover file from an interrupted copy is on BK \(5 KB\)\. They are not counted above\./);
  await left.getByRole("button", { name: "Remove them" }).click();
  // The export's message stays until the removal's answer replaces it.
  const msg = tab.getByTestId("backup-message").filter({ hasNotText: "Saved 2 paths" });
  await msg.waitFor();
  assert.equal(await msg.textContent(), "Removed 1 leftover file, 5 KB freed.");
  assert.equal(existsSync(join(vols.BK.mount, "DCIM/c9.mov.fcpartial")), false);

  // A file copied onto the watched backup: one more live read of it, and one fewer missing.
  await until("the comparison after the removal", async () => (await tab.getByTestId("backup-checking").count()) === 0);
  await new Promise((r) => setTimeout(r, 4000));
  const reads = () => stack.library.commands.filter((c) => c.cmd === "read_tree_now" && c.args.path === vols.BK.mount).length;
  const before = reads();
  put(vols.BK.mount, "DCIM/c8.mov", 1008, 8);
  await tab.getByTestId("link-note").filter({ hasText: /^1 missing$/ }).waitFor();
  await new Promise((r) => setTimeout(r, 5000));
  assert.equal(reads() - before, 1, "one new comparison after the change");
});

const me = async () => (await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`))[0];

/** A drive record of the seeded user with a stored scan of `files` ([path, size]) when given. */
async function storedDrive(owner, label, files) {
  const [row] = await rest("POST", "/rest/v1/hard_drives", { label, customer_id: owner.id });
  if (files) {
    const root = { name: label, kind: "directory", children: [] };
    for (const [p, size] of files) {
      let at = root;
      const parts = p.split("/");
      for (const dir of parts.slice(0, -1)) {
        let next = at.children.find((c) => c.name === dir);
        if (!next) at.children.push((next = { name: dir, kind: "directory", children: [] }));
        at = next;
      }
      at.children.push({ name: parts[parts.length - 1], kind: "file", size, lastModified: 1_700_000_000_000 });
    }
    await rest("POST", "/rest/v1/drive_scans", { drive_id: row.id, file_tree: root, file_count: files.length,
      total_bytes: files.reduce((a, [, s]) => a + s, 0), scanned_at: new Date(Date.now() - 3_600_000).toISOString(), source: "desktop" });
  }
  return row;
}

async function openBackups(id) {
  await stack.main.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await library.evaluate((d) => { location.hash = `#/drive/${d}/backups`; }, id);
  const tab = library.getByTestId("backups-tab");
  await tab.waitFor();
  return tab;
}

test("a stored candidate holding 95 of 100 files is suggested, Add links it, Don't suggest again survives a reload", { skip }, async () => {
  const owner = await me();
  const clips = Array.from({ length: 100 }, (_, i) => [`DCIM/s${i}.mov`, 2000 + i]);
  const src = await storedDrive(owner, "SHOOT", clips);
  const one = await storedDrive(owner, "COPY1", clips.slice(0, 95).map(([p, s]) => [p.replace("DCIM", "Roll"), s]));
  const two = await storedDrive(owner, "COPY2", clips.slice(5));
  let tab = await openBackups(src.id);
  const suggestion = (d) => tab.locator(`[data-testid="backup-suggestion"][data-drive="${d}"]`);
  await suggestion(one.id).waitFor();
  assert.equal(await suggestion(one.id).locator("p").textContent(), "COPY1: Looks like a copy. Holds 95 of 100 files.");
  await suggestion(one.id).getByRole("button", { name: "Add" }).click();
  await tab.locator('[data-testid="backup-entry"][data-name="COPY1"]').waitFor();
  const [link] = await rest("GET", `/rest/v1/drive_backups?source_drive_id=eq.${src.id}&select=backup_drive_id,status`);
  assert.deepEqual(link, { backup_drive_id: one.id, status: "active" });

  await suggestion(two.id).getByRole("button", { name: "Don't suggest again" }).click();
  await until("the dismissed suggestion to go", async () => (await suggestion(two.id).count()) === 0);
  await library.reload();
  await library.locator(".lib-rail").waitFor();
  tab = await openBackups(src.id).catch(async (e) => {
    console.log("# page after the reload:", (await library.locator("body").innerText()).slice(0, 2000), stack.library.problems);
    throw e;
  });
  await tab.getByTestId("backup-add-open").click();
  await tab.locator(`[data-testid="backup-add-row"][data-drive="${two.id}"]`).waitFor();
  assert.equal(await tab.getByTestId("backup-suggestion").count(), 0, "COPY2 is not suggested again");
});

test("one link dragged onto another then Create makes a set; a member dropped outside becomes its own copy", { skip }, async () => {
  const owner = await me();
  const src = await storedDrive(owner, "MASTER", null);
  const ids = {};
  for (const label of ["L1", "L2", "L3"]) ids[label] = (await storedDrive(owner, label, null)).id;
  const thirteenMonths = new Date(Date.now() - 400 * 86_400_000).toISOString();
  const check = { files_total: 5, files_matched: 5, files_missing: 0, files_differ: 0, files_dataless_backup: 0, method: "name_size", bytes_total: 50, bytes_missing: 0 };
  const links = {};
  for (const label of ["L1", "L2", "L3"]) {
    const [l] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: src.id, backup_drive_id: ids[label], status: "active",
      ...(label === "L1" ? { last_check: check, copy_last_read_at: thirteenMonths } : {}) });
    links[label] = l.id;
  }
  await library.setViewportSize({ width: 1200, height: 2000 });
  const tab = await openBackups(src.id);
  const entry = (name) => tab.locator(`[data-testid="backup-entry"][data-name="${name}"]`);
  await entry("L3").waitFor();
  assert.equal(await entry("L1").getByTestId("link-last-read").textContent(), "Last read 13 months ago");

  const drag = async (from, to) => {
    const a = await from.boundingBox();
    const b = await to.boundingBox();
    await library.mouse.move(a.x + 10, a.y + 10);
    await library.mouse.down();
    await library.mouse.move(a.x + 20, a.y + 20, { steps: 3 });
    await library.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
    await library.mouse.up();
  };
  await drag(entry("L2").locator("strong"), entry("L3").locator("strong"));
  const prov = tab.getByTestId("backup-provisional");
  await prov.waitFor();
  await prov.getByLabel("Set name").fill("Pair");
  await prov.getByRole("button", { name: "Create" }).click();
  await until("the provisional set to be created", async () => (await prov.count()) === 0);
  const pair = tab.locator('[data-testid="backup-entry"][data-kind="group"][data-name="Pair"]');
  await pair.waitFor();
  assert.equal(await pair.getByTestId("backup-link").count(), 2);
  const groupOf = async (label) => (await rest("GET", `/rest/v1/drive_backups?id=eq.${links[label]}&select=group_id`))[0].group_id;
  assert.ok(await groupOf("L2"), "the dragged link is in the new set");
  assert.equal(await groupOf("L2"), await groupOf("L3"));
  assert.equal(await groupOf("L1"), null);

  await drag(pair.locator(`[data-testid="backup-link"][data-link="${links.L2}"]`), tab.getByTestId("backup-headline"));
  await tab.locator('[data-testid="backup-entry"][data-kind="single"][data-name="L2"]').waitFor();
  assert.equal(await groupOf("L2"), null);
  assert.ok(await groupOf("L3"), "the other member stays in the set");
});

test("on an exFAT copy mounted through FUSE, the drive-safe name a：b.mov matches a:b.mov", { skip }, async () => {
  const owner = await me();
  const card = volume("CARD2");
  const exf = volume("EXF", "exfat");
  put(card.mount, "Day1/a:b.mov", 1500, 3);
  put(card.mount, "Day1/plain.mov", 700, 4);
  put(exf.mount, "Day1/a\uff1ab.mov", 1500, 3);
  put(exf.mount, "Day1/plain.mov", 700, 4);
  const [cardRow] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD2", volume_uuid: card.uuid, customer_id: owner.id });
  const [exfRow] = await rest("POST", "/rest/v1/hard_drives", { label: "EXF", volume_uuid: exf.uuid, customer_id: owner.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: cardRow.id, backup_drive_id: exfRow.id, status: "active" });
  const tab = await openBackups(cardRow.id);
  await tab.getByTestId("link-count").filter({ hasText: /^all 2$/ }).waitFor();
  const [row] = await rest("GET", `/rest/v1/drive_backups?id=eq.${link.id}&select=last_check,copy_last_read_at`);
  assert.equal(row.last_check.files_matched, 2);
  assert.equal(row.last_check.files_elsewhere ?? 0, 0, "matched at its own path, not as a moved copy");
  assert.ok(row.copy_last_read_at, "the exFAT copy was read live");
});
