// Copying to a backup set from the Backups tab, end to end: a loop-mounted ext4 card with clips
// made by ffmpeg and a set of two loop-mounted ext4 backups, one holding Day1 and one Day2. The
// native span plan splits the files by those folders, each drive gets its share with read-back
// and an MHL, the card shows a line per drive, and each drive holds the set's file list. Then a
// drive holding a folder under another name is re-arranged before the copy; each drive's list
// names the files already on it while a drive pulled before the set's list gets none; and a set
// copy is stopped. Needs root; skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, taskChannelFree, until } from "./agent.mjs";
import { clip, hasFfmpeg, stopAtReadBack, xxh } from "./backupcopy-fixtures.mjs";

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

async function openCard() {
  await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const tab = library.getByTestId("backups-tab");
  await tab.waitFor();
  await library.evaluate(() => window.dispatchEvent(new Event("focus")));
  return tab.getByTestId("set-copy-card");
}

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a set's missing files are split by the drives' folders, copied, and each drive gets the set's list", { skip }, async () => {
  await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const tab = library.getByTestId("backups-tab");
  await tab.waitFor();
  const card = tab.getByTestId("set-copy-card");
  const start = card.getByTestId("set-copy-start");
  await start.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.match(await start.textContent(), /^Copy 4 files \(.+\) to Rolls$/);
  const dests = await card.getByTestId("set-dest").allTextContents();
  assert.deepEqual(dests.map((t) => t.replace(/\s*\(.*$/, "")), ["S1 · 2 files", "S2 · 2 files"]);
  assert.equal(await card.getByTestId("set-readback").isChecked(), true, "a camera card reads back by default");

  await taskChannelFree(library);
  await start.click();
  const outcome = card.getByTestId("set-copy-outcome");
  await outcome.waitFor().catch(async (e) => {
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

test("a drive holding a folder under another name is re-arranged first; the new file follows the moved folder", { skip }, async () => {
  execFileSync("mv", [join(vols.S2.mount, "B001"), join(vols.S2.mount, "B009")]);
  clip(join(vols.CARD.mount, "Day2/B001/c5.mov"), 1, 880);
  const card = await openCard();
  const offer = card.getByTestId("set-rearrange");
  const line = offer.getByTestId("set-rearrange-line");
  await line.filter({ hasText: "S2: 1 folder move" }).waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent());
    throw e;
  });
  // One part per drive, in the set's order (which follows the bytes each holds).
  assert.deepEqual((await line.textContent()).split(" · ").sort(), ["S1: in order already", "S2: 1 folder move"]);
  assert.equal((await offer.locator("label").textContent()).trim(), "Re-arrange each drive's folders to match CARD");
  await offer.getByRole("checkbox").check();
  assert.match(await card.getByTestId("set-copy-start").textContent(), /^Copy 1 file \(.+\) to Rolls$/);
  await taskChannelFree(library);
  await card.getByTestId("set-copy-start").click();
  const outcome = card.getByTestId("set-copy-outcome");
  await outcome.waitFor();
  assert.deepEqual(await outcome.getByTestId("set-copy-line").allTextContents(), ["S2 · Moved 1 folder", "S2 · 1 file"]);
  assert.equal(existsSync(join(vols.S2.mount, "B009")), false);
  assert.equal(xxh(join(vols.S2.mount, "B001/c5.mov")), xxh(join(vols.CARD.mount, "Day2/B001/c5.mov")));
  assert.ok(existsSync(join(vols.S2.mount, "B001/sub/c4.mov")));
  assert.equal(readdirSync(join(vols.S2.mount, ".fennelcrag-reorganise")).length, 1);
  const [ev] = await until("the re-arrangement on the chain of custody", async () => {
    const rows = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.backup_rearranged&select=drive_id,metadata`);
    return rows.length ? rows : null;
  }, 20_000);
  assert.equal(ev.drive_id, ids.S2);
  assert.equal(ev.metadata.folders_moved, 1);
});

/**
 * Pulls `vol` (a lazy unmount, which leaves its mount folder behind as a folder of this machine's
 * disk) the moment the page sends its first write of the set's list, and only then lets that
 * write through: the copy ran with the drive there and its list meets it gone.
 */
async function pullOnListWrite(page, vol) {
  await page.exposeFunction("__fcPullOnList", () => execFileSync("umount", ["-l", vol.mount]));
  await page.evaluate(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (t) {
      if (typeof t === "string" && t.includes('"cmd":"write_text_file"') && t.includes("Rolls.csv")) {
        WebSocket.prototype.send = send;
        void window.__fcPullOnList().then(() => send.call(this, t));
        return;
      }
      return send.call(this, t);
    };
  });
}

test("each drive's list names the files already on it, and a drive pulled before the set's list gets none", { skip }, async () => {
  clip(join(vols.CARD.mount, "Day1/A002/c6.mov"), 1, 990);
  clip(join(vols.CARD.mount, "Day2/B002/c7.mov"), 1, 1100);
  const card = await openCard();
  const start = card.getByTestId("set-copy-start");
  await start.filter({ hasText: /^Copy 2 files / }).waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent());
    throw e;
  });
  await pullOnListWrite(library, vols.S2);
  try {
    await taskChannelFree(library);
    await start.click();
    const outcome = card.getByTestId("set-copy-outcome");
    await outcome.waitFor();
    assert.deepEqual((await outcome.getByTestId("set-copy-line").allTextContents()).sort(), ["S1 · 1 file", "S2 · 1 file"]);
    assert.deepEqual(readdirSync(vols.S2.mount), [], "nothing lands in the folder S2 left behind");
    assert.deepEqual(await outcome.getByTestId("set-copy-error").allTextContents(), [
      `A drive went away. Nothing was written to ${vols.S2.mount}/Fennel Crag Records/Rolls.csv.`,
    ]);
    assert.match(readFileSync(join(vols.S1.mount, "Fennel Crag Records", "Rolls.csv"), "utf8"), /^Day1\/A002\/c6\.mov,/m);

    // The newest list on S1 names the files an earlier run put there with the one copied now.
    const mhl = readdirSync(vols.S1.mount).filter((f) => /^CARD_fennelcrag_\d{8}_\d{6}\.mhl$/.test(f)).sort();
    assert.equal(mhl.length, 2, mhl.join(", "));
    const text = readFileSync(join(vols.S1.mount, mhl[1]), "utf8");
    const listed = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)].map(([, path, sum]) => [path, sum]);
    assert.deepEqual(listed.map(([path]) => path).sort(), ["A001/c1.mov", "A001/c2.mov", "A002/c6.mov"]);
    for (const [path, sum] of listed) assert.equal(sum, xxh(join(vols.CARD.mount, "Day1", path)), path);
  } finally {
    try {
      execFileSync("mountpoint", ["-q", vols.S2.mount]);
    } catch {
      execFileSync("mount", ["-t", "ext4", vols.S2.device, vols.S2.mount]);
    }
  }
});

test("Stop during a set copy ends the drive's line with \"stopped early\" and ends the run", { skip }, async () => {
  mkdirSync(join(vols.CARD.mount, "Day1/Many"), { recursive: true });
  for (let i = 0; i < 3000; i++) writeFileSync(join(vols.CARD.mount, "Day1/Many", `f${String(i).padStart(4, "0")}.bin`), Buffer.alloc(16384, i % 251));
  const card = await openCard();
  const start = card.getByTestId("set-copy-start");
  await card.getByTestId("set-dest").filter({ hasText: /^S1 · 3000 files/ }).waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent());
    throw e;
  });
  // The user's Stop comes the moment the card shows the read-back (these 48 MB can be copied
  // within a test's round trip to the page).
  await stopAtReadBack(library, '[data-testid="backups-tab"] [data-testid="set-copy-card"]');
  await taskChannelFree(library);
  await start.click();
  await until("Stop pressed while the card reads back", () => library.evaluate(() => window.__stoppedAtReadBack));
  const outcome = card.getByTestId("set-copy-outcome");
  await outcome.waitFor();
  const lines = await outcome.getByTestId("set-copy-line").allTextContents();
  assert.equal(lines.length, 1, lines.join(" | "));
  assert.match(lines[0], /^S1 · \d+ files? · stopped early$/);
  assert.ok(Number(/(\d+) file/.exec(lines[0])[1]) < 3000, lines[0]);
  await card.getByTestId("copy-run").waitFor({ state: "detached" });
  await stack.main.page.getByTestId("pop-copy-row").waitFor({ state: "detached" });
});
