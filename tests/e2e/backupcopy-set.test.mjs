// Copying to a backup set from the Backups tab, end to end: a loop-mounted ext4 card with clips
// made by ffmpeg and a set of two loop-mounted ext4 backups, one holding Day1 and one Day2. The
// native span plan splits the files by those folders, each drive gets its share with read-back
// and an MHL, the card shows a line per drive, and each drive holds the set's file list. Needs
// root; skips otherwise.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, until } from "./agent.mjs";
import { clip, hasFfmpeg, xxh } from "./backupcopy-fixtures.mjs";

const skip = !canLoopMount ? "needs root to loop-mount ext4 volumes" : !hasFfmpeg ? "needs ffmpeg to make clips" : false;
if (skip) console.log(`# backupcopy-set: skipped, ${skip}`);

let work;
let stack;
let library;
const vols = {};
const ids = {};

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-backupset-"));
  const volumes = join(work, "Volumes");
  vols.CARD = loopVolume(volumes, "CARD", 400);
  vols.S1 = loopVolume(volumes, "S1", 2400);
  vols.S2 = loopVolume(volumes, "S2", 2400);
  clip(join(vols.CARD.mount, "Day1/A001/c1.mov"), 1, 440);
  clip(join(vols.CARD.mount, "Day1/A001/c2.mov"), 1, 550);
  clip(join(vols.CARD.mount, "Day2/B001/c3.mov"), 1, 660);
  clip(join(vols.CARD.mount, "Day2/B001/sub/c4.mov"), 1, 770);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  library = stack.library.page;
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  ids.card = card.id;
  const [group] = await rest("POST", "/rest/v1/drive_backup_groups", { source_drive_id: card.id, label: "Rolls" });
  for (const [name, scope] of [["S1", "CARD/Day1"], ["S2", "CARD/Day2"]]) {
    const [d] = await rest("POST", "/rest/v1/hard_drives", { label: name, volume_uuid: vols[name].uuid, customer_id: me.id });
    ids[name] = d.id;
    await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: d.id, source_path: scope, group_id: group.id, status: "active", created_by: me.id });
  }
  await stack.main.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a set's missing files are split by the drives' folders, copied, and each drive gets the set's list", { skip }, async () => {
  await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const tab = library.getByTestId("backups-tab");
  await tab.waitFor({ timeout: 30_000 });
  const card = tab.getByTestId("set-copy-card");
  const start = card.getByTestId("set-copy-start");
  await start.waitFor({ timeout: 60_000 }).catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.match(await start.textContent(), /^Copy 4 files \(.+\) to Rolls$/);
  const dests = await card.getByTestId("set-dest").allTextContents();
  assert.deepEqual(dests.map((t) => t.replace(/\s*\(.*$/, "")), ["S1 · 2 files", "S2 · 2 files"]);
  assert.equal(await card.getByTestId("set-readback").isChecked(), true, "a camera card reads back by default");

  await start.click();
  const outcome = card.getByTestId("set-copy-outcome");
  await outcome.waitFor({ timeout: 90_000 }).catch(async (e) => {
    console.log("# card:", await card.textContent(), JSON.stringify(stack.library.commands.slice(-10)).slice(0, 3000), stack.library.problems);
    throw e;
  });
  assert.deepEqual(await outcome.getByTestId("set-copy-line").allTextContents(), ["S1 · 2 files", "S2 · 2 files"]);
  assert.equal(await outcome.getByTestId("set-copy-error").count(), 0);

  for (const [vol, rel, src] of [["S1", "A001/c1.mov", "Day1/A001/c1.mov"], ["S1", "A001/c2.mov", "Day1/A001/c2.mov"],
    ["S2", "B001/c3.mov", "Day2/B001/c3.mov"], ["S2", "B001/sub/c4.mov", "Day2/B001/sub/c4.mov"]]) {
    assert.equal(xxh(join(vols[vol].mount, rel)), xxh(join(vols.CARD.mount, src)), `${vol}/${rel}`);
  }
  assert.equal(existsSync(join(vols.S1.mount, "B001")), false, "Day2 stays off S1");
  for (const vol of ["S1", "S2"]) {
    assert.equal(readdirSync(vols[vol].mount).filter((f) => /^CARD_fennelcrag_\d{8}_\d{6}\.mhl$/.test(f)).length, 1, `an MHL on ${vol}`);
  }

  const list = (vol) => readFileSync(join(vols[vol].mount, "Fennel Crag Records", "Rolls.csv"), "utf8");
  const s1 = list("S1").split("\n");
  assert.deepEqual(s1.slice(0, 6), ["Rolls", "\"A backup of CARD, split across 2 drives.\"", "", "This drive (S1),2 files", "S2,2 files", ""]);
  assert.match(s1[6], /^Fennel Crag · [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
  assert.deepEqual(s1.slice(7, 9), ["", "Path,Size,Drive"]);
  assert.deepEqual(s1.slice(9).filter(Boolean).map((r) => r.replace(/,[^,]+,/, ",_,")).sort(),
    ["Day1/A001/c1.mov,_,S1", "Day1/A001/c2.mov,_,S1", "Day2/B001/c3.mov,_,S2", "Day2/B001/sub/c4.mov,_,S2"]);
  assert.ok(list("S1").endsWith("\n") && !list("S1").endsWith("\n\n"));
  const s2 = list("S2").split("\n");
  assert.deepEqual(s2.slice(3, 5), ["This drive (S2),2 files", "S1,2 files"]);
  assert.match(s2[9], /^Day2\//, "this drive's rows first");

  const events = await until("custody events for both pieces", async () => {
    const rows = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.backup_copied&select=drive_id`);
    return rows.length >= 4 ? rows : null;
  }, 20_000);
  assert.deepEqual(new Set(events.map((e) => e.drive_id)), new Set([ids.card, ids.S1, ids.S2]));
});
