// Copying to a backup from the Backups tab, end to end: a loop-mounted ext4 card with clips
// made by ffmpeg (one folder with a subfolder missing on the backup) and an ext4 backup, both
// matched to records of the seeded user. The copy reads back, writes an MHL that fc-invoke
// verifies, logs "backup_copied" on both drives and both windows see the run; afterwards the
// tab reads the backup as complete. Then a re-arrangement and its undo. Needs root; skips
// otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { answerDialogs, binDir, canLoopMount, loopVolume, seedUser, serviceCall, startStack, until } from "./agent.mjs";
import { clip, hasFfmpeg, stopAtReadBack, xxh } from "./backupcopy-fixtures.mjs";

const skip = !canLoopMount ? "needs root to loop-mount ext4 volumes" : !hasFfmpeg ? "needs ffmpeg to make clips" : false;
if (skip) console.log(`# backupcopy: skipped, ${skip}`);

let work;
let stack;
let library;
let popover;
const vols = {};
const ids = {};

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-backupcopy-"));
  const volumes = join(work, "Volumes");
  vols.CARD = loopVolume(volumes, "CARD", 400);
  vols.BK = loopVolume(volumes, "BK", 2400);
  clip(join(vols.CARD.mount, "Day1/A001/c1.mov"), 2, 440);
  clip(join(vols.CARD.mount, "Day1/A001/c2.mov"), 2, 550);
  clip(join(vols.CARD.mount, "Day2/B001/sub/c3.mov"), 2, 660);
  clip(join(vols.CARD.mount, "Day2/B001/c4.mov"), 2, 770);
  mkdirSync(join(vols.BK.mount, "Day1/A001"), { recursive: true });
  for (const f of ["c1.mov", "c2.mov"]) execFileSync("cp", ["-p", join(vols.CARD.mount, "Day1/A001", f), join(vols.BK.mount, "Day1/A001", f)]);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  library = stack.library.page;
  popover = stack.main.page;
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [bk] = await rest("POST", "/rest/v1/hard_drives", { label: "BK", volume_uuid: vols.BK.uuid, customer_id: me.id });
  ids.card = card.id;
  ids.bk = bk.id;
  await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: bk.id, status: "active", created_by: me.id });
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openTab() {
  await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const tab = library.getByTestId("backups-tab");
  await tab.waitFor();
  return tab;
}

/**
 * Opens the tab afresh, as a user coming back to it would: a link made here behind the page's
 * back (not through its own views) is read when the tab opens, not while it stays open.
 */
async function reopenTab() {
  await library.evaluate((id) => { location.hash = `#/drive/${id}`; }, ids.card);
  await library.getByTestId("backups-tab").waitFor({ state: "detached" });
  return openTab();
}

test("the missing folder is copied with read-back and an MHL; both windows see the run", { skip }, async () => {
  const tab = await openTab();
  const card = tab.getByTestId("copy-card");
  const start = card.getByTestId("copy-start");
  await start.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.match(await start.textContent(), /^Copy 2 files \(.+\) to BK$/);
  assert.equal(await card.getByTestId("copy-readback").isChecked(), true, "a camera card reads back by default");
  assert.equal(await card.getByTestId("copy-records").isChecked(), true);

  const seen = { library: [], popover: [] };
  for (const [name, page] of [["library", library], ["popover", popover]]) {
    await page.exposeFunction(`__copyRun_${name}`, (s) => seen[name].push(s));
    await page.evaluate((n) => window.fcShell.listen("backupcopy://run", (e) => window[`__copyRun_${n}`](e.payload)), name);
  }
  await start.click();
  const outcome = card.getByTestId("copy-outcome");
  await outcome.waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent(), JSON.stringify(stack.library.commands.slice(-10)).slice(0, 3000), stack.library.problems);
    throw e;
  });
  assert.equal(await outcome.textContent(), "Copied 2 files.");

  for (const name of ["library", "popover"]) {
    const runs = seen[name];
    // The run's events reach each window through the agent, after the card shows its outcome.
    await until(`${name} to see the run end`, () => runs.length > 0 && !runs[runs.length - 1].active, 10_000).catch(() => {});
    assert.ok(runs.some((s) => s.active && s.phase === "copy"), `${name} saw the copy phase`);
    assert.ok(runs.some((s) => s.active && s.filesTotal === 2 && s.bytesTotal > 0), `${name} saw the counts`);
    assert.deepEqual(runs[runs.length - 1], { active: false }, `${name} saw the run end`);
    assert.ok(runs.every((s) => !s.active || s.etaSecs === null || Number.isFinite(s.etaSecs)));
  }

  for (const rel of ["Day2/B001/sub/c3.mov", "Day2/B001/c4.mov"]) assert.equal(xxh(join(vols.BK.mount, rel)), xxh(join(vols.CARD.mount, rel)), rel);
  const mhl = readdirSync(vols.BK.mount).filter((f) => /^CARD_fennelcrag_\d{8}_\d{6}\.mhl$/.test(f));
  assert.equal(mhl.length, 1, `an MHL at the backup's root: ${readdirSync(vols.BK.mount)}`);
  const text = execFileSync("cat", [join(vols.BK.mount, mhl[0])], { encoding: "utf8" });
  const expected = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<size>(\d+)<\/size>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)]
    .map(([, path, size, xxhash64]) => ({ path, size: Number(size), xxhash64 }));
  // The two clips an earlier run left on the backup (one that never wrote its list) are read
  // back to the card's checksums and listed with the two copied now.
  assert.deepEqual(expected.map((e) => e.path).sort(), ["Day1/A001/c1.mov", "Day1/A001/c2.mov", "Day2/B001/c4.mov", "Day2/B001/sub/c3.mov"]);
  for (const e of expected) assert.equal(e.xxhash64, xxh(join(vols.CARD.mount, e.path)), e.path);
  const answer = JSON.parse(execFileSync(join(binDir, "fc-invoke"), ["verify_mhl", JSON.stringify({ mountPoint: vols.BK.mount, expected })],
    { encoding: "utf8", env: { ...process.env, FC_VOLUMES_ROOT: join(work, "Volumes") } }));
  assert.equal(answer.ok?.ok, 4, JSON.stringify(answer).slice(0, 600));
  assert.equal(answer.ok.mismatch + answer.ok.missing + answer.ok.unreadable, 0);

  const events = await until("custody events on both drives", async () => {
    const rows = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.backup_copied&select=drive_id,metadata`);
    return rows.length >= 2 ? rows : null;
  }, 20_000);
  const byDrive = Object.fromEntries(events.map((e) => [e.drive_id, e.metadata]));
  assert.equal(byDrive[ids.card].role, "source");
  assert.equal(byDrive[ids.card].other_drive_label, "BK");
  assert.equal(byDrive[ids.bk].role, "backup");
  assert.equal(byDrive[ids.bk].files_copied, 2);

  await tab.getByTestId("backup-headline").filter({ hasText: "Every file is on BK" }).waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent());
    throw e;
  });
  const readings = await library.evaluate(async (id) => {
    const a = await window.fcShell.invoke("tree_cache_read", { key: `copyreads-${id}` });
    return typeof a === "string" ? a : new TextDecoder().decode(a);
  }, ids.bk);
  assert.match(readings, /Day2\/B001\/sub\/c3\.mov/);
});

test("a folder held under another name is re-arranged and put back", { skip }, async () => {
  execFileSync("mv", [join(vols.BK.mount, "Day1/A001"), join(vols.BK.mount, "Day1/A002")]);
  const tab = await openTab();
  await library.evaluate(() => window.dispatchEvent(new Event("focus")));
  const card = tab.getByTestId("copy-card");
  // The moved copies are found by name and size, so nothing is missing: the card offers the re-arrangement alone.
  const offer = card.getByTestId("rearrange-start");
  await offer.waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent());
    throw e;
  });
  assert.equal(await offer.textContent(), "Re-arrange BK’s folder structure to match CARD");
  await offer.click();
  await card.getByTestId("copy-note").filter({ hasText: "Moved 1 folder." }).waitFor();
  assert.ok(existsSync(join(vols.BK.mount, "Day1/A001/c1.mov")));
  assert.equal(readdirSync(join(vols.BK.mount, ".fennelcrag-reorganise")).length, 1);
  const [ev] = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.backup_rearranged&select=drive_id,metadata`);
  assert.equal(ev.drive_id, ids.bk);
  assert.equal(ev.metadata.folders_moved, 1);

  const undo = card.getByTestId("copy-undo");
  await undo.waitFor();
  assert.match(await undo.textContent(), /^1 folder re-arranged on BK/);
  await undo.getByRole("button", { name: "Undo" }).click();
  await card.getByTestId("copy-note").filter({ hasText: "1 folder put back" }).waitFor();
  assert.ok(existsSync(join(vols.BK.mount, "Day1/A002/c1.mov")));
});

test("a damaged clip is restored from a backup whose checksum proves it", { skip }, async () => {
  const rel = "Day1/A001/c2.mov";
  const clipPath = join(vols.CARD.mount, rel);
  mkdirSync(join(vols.BK.mount, "Restore"), { recursive: true });
  execFileSync("cp", ["-p", clipPath, join(vols.BK.mount, "Restore/c2.mov")]);
  const good = xxh(clipPath);
  const { size, mtime } = statSync(clipPath);
  const bytes = readFileSync(clipPath);
  bytes[1000] ^= 0xff;
  writeFileSync(clipPath, bytes);
  utimesSync(clipPath, mtime, mtime);
  assert.notEqual(xxh(clipPath), good);

  const file = (name, checksum) => ({ name, kind: "file", size, lastModified: mtime.getTime(), ...(checksum ? { checksum, algo: "xxhash64" } : {}) });
  const dirs = (name, path, leaf) => path.split("/").reduceRight((child, part) => ({ name: part, kind: "directory", children: [child] }), leaf);
  const treeOf = (root, folder, leaf) => ({ name: root, kind: "directory", children: [dirs(root, folder, leaf)] });
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [bad] = await rest("POST", "/rest/v1/hard_drives", { label: "BAD", customer_id: me.id });
  const day = 86_400_000;
  const scan = (drive, tree, at, extra = {}) => rest("POST", "/rest/v1/drive_scans",
    { drive_id: drive, file_tree: tree, file_count: 1, total_bytes: size, scanned_at: new Date(at).toISOString(), source: "snapshot", ...extra });
  await scan(ids.card, treeOf("CARD", "Day1/A001", file("c2.mov", good)), Date.now() + day, { verification_status: "verified", algo: "xxhash64" });
  await scan(ids.card, treeOf("CARD", "Day1/A001", file("c2.mov", "0123456789abcdef")), Date.now() + 2 * day,
    { verification_status: "mismatch", mismatch_count: 1, problem_files: [{ path: rel, kind: "corrupt" }], algo: "xxhash64" });
  await scan(ids.bk, treeOf("BK", "Restore", file("c2.mov", good.toUpperCase())), Date.now() + 2 * day, { verification_status: "indexed" });
  await scan(bad.id, treeOf("BAD", "Else", file("c2.mov", "1111111111111111")), Date.now() + 2 * day, { verification_status: "indexed" });
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));

  await library.evaluate((id) => { location.hash = `#/drive/${id}/reports`; }, ids.card);
  const row = library.locator(`[data-testid="damaged-row"][data-path="${rel}"]`);
  await row.waitFor().catch(async (e) => {
    console.log("# reports:", await library.locator("body").textContent(), stack.library.problems);
    throw e;
  });
  assert.equal(await row.getByTestId("damaged-kind").textContent(), "Changed");
  assert.equal(await row.getByTestId("damaged-copy").textContent(), "On BK", "the copy with another checksum is none");
  assert.equal(await row.getByTestId("damaged-proof").textContent(), "checked");
  await row.getByRole("button", { name: "Restore" }).click();
  const done = row.getByTestId("damaged-done");
  await done.waitFor().catch(async (e) => {
    console.log("# row:", await row.textContent());
    throw e;
  });
  assert.match(await done.textContent(), /^ Restored/);
  assert.equal(await done.getAttribute("title"), "Damaged file kept as c2.damaged.mov");
  assert.equal(xxh(clipPath), good);
  assert.ok(existsSync(join(vols.CARD.mount, "Day1/A001/c2.damaged.mov")));
  await row.getByRole("button", { name: "Show in folder" }).click();
  const shown = await until("the file shown in its folder", () => stack.library.commands.find((c) => c.cmd === "plugin:opener|reveal_item_in_dir"));
  assert.deepEqual(shown.args, { paths: [clipPath] });
  // No file manager in this (headless) window: the row says so and names the file.
  const said = row.getByTestId("damaged-reveal-error");
  await said.waitFor();
  assert.equal(await said.textContent(), `This window cannot open files or folders; the file is at ${clipPath}.`);
  const events = await until("the restore on the chain of custody", async () => {
    const rows = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.file_restored&select=drive_id,description,metadata`);
    return rows.length ? rows : null;
  }, 20_000);
  assert.equal(events[0].drive_id, ids.card);
  assert.equal(events[0].description, "Restored c2.mov from BK");
  assert.equal(events[0].metadata.path, rel);
  assert.equal(events[0].metadata.kept_as, "Day1/A001/c2.damaged.mov");
});

const hasExfat = (() => {
  try {
    execFileSync("sh", ["-c", "command -v mkfs.exfat && command -v mount.exfat-fuse"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

test("on an exFAT backup a:b.mov lands as a：b.mov and counts as held", { skip: skip || (!hasExfat && "needs exfat-fuse and exfatprogs") }, async () => {
  clip(join(vols.CARD.mount, "Day3/a:b.mov"), 1, 880);
  vols.EXF = loopVolume(join(work, "Volumes"), "EXF", 2400, { fs: "exfat" });
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [exf] = await rest("POST", "/rest/v1/hard_drives", { label: "EXF", volume_uuid: vols.EXF.uuid, customer_id: me.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: ids.card, backup_drive_id: exf.id, source_path: "CARD/Day3", status: "active", created_by: me.id });
  await library.evaluate(() => window.fcShell.emit("drives://changed", {}));
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const tab = await reopenTab();
  const card = tab.locator(`[data-testid="copy-card"][data-link="${link.id}"]`);
  const start = card.getByTestId("copy-start");
  await start.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  assert.match(await start.textContent(), /^Copy 1 file \(.+\) to EXF$/);
  await card.getByTestId("copy-renamed").filter({ hasText: "1 renamed for exFAT" }).waitFor();
  await start.click();
  await card.getByTestId("copy-outcome").filter({ hasText: "Copied 1 file." }).waitFor();
  assert.equal(xxh(join(vols.EXF.mount, "a\uFF1Ab.mov")), xxh(join(vols.CARD.mount, "Day3/a:b.mov")));
  const check = await until("the recorded check of the exFAT copy", async () => {
    const [row] = await rest("GET", `/rest/v1/drive_backups?id=eq.${link.id}&select=last_check`);
    return row?.last_check && row.last_check.files_total === 1 && row.last_check.files_missing === 0 ? row.last_check : null;
  }, 60_000);
  assert.equal(check.files_matched, 1);
  // The copy's last after-step is its custody entry; until it is logged the runner may still be
  // merging its readings into the card's "copyreads-" entry, which the next case edits.
  await until("the exFAT copy on the chain of custody", async () => {
    const rows = await rest("GET", `/rest/v1/drive_custody_events?event_type=eq.backup_copied&drive_id=eq.${exf.id}&select=id`);
    return rows.length > 0 ? rows : null;
  }, 30_000);
});

test("sources updated 2 s or more after their copies replace them, by size or by checksum, the older files kept aside", { skip }, async () => {
  // c4 grows; c3 keeps its size with one byte changed, and its new checksum is known from a copy reading.
  const rel = "Day2/B001/c4.mov";
  const same = "Day2/B001/sub/c3.mov";
  const src = join(vols.CARD.mount, rel);
  const sameSrc = join(vols.CARD.mount, same);
  const before = { [rel]: xxh(join(vols.BK.mount, rel)), [same]: xxh(join(vols.BK.mount, same)) };
  const later = (r) => new Date(statSync(join(vols.BK.mount, r)).mtime.getTime() + 5000);
  const changed = readFileSync(sameSrc);
  changed[2000] ^= 0xff;
  // Each source is replaced whole, its time already set, so the agent's watch never sees a
  // half-made change as the last one. A time set from a Date can land up to a millisecond early
  // (it crosses as seconds in a double), so the reading takes the time the file really has.
  const stage = (path, bytes, at) => {
    const next = join(dirname(path), `.${basename(path)}.new`);
    writeFileSync(next, bytes);
    utimesSync(next, at, at);
    return { mtime: Math.floor(statSync(next).mtimeMs), land: () => renameSync(next, path) };
  };
  const sameNext = stage(sameSrc, changed, later(same));
  writeFileSync(join(work, "c3.new"), changed);
  const sameSum = xxh(join(work, "c3.new"));
  await library.evaluate(async ({ id, suffix, checksum, size, mtime }) => {
    const a = await window.fcShell.invoke("tree_cache_read", { key: `copyreads-${id}` });
    const doc = JSON.parse(typeof a === "string" ? a : new TextDecoder().decode(a));
    const row = doc.files.find((f) => f[0].endsWith(suffix));
    row.splice(0, 5, row[0], size, checksum, Date.now(), mtime);
    await window.fcShell.invoke("tree_cache_write", { key: `copyreads-${id}`, payload: JSON.stringify(doc) });
  }, { id: ids.card, suffix: same, checksum: sameSum, size: changed.length, mtime: sameNext.mtime });
  sameNext.land();
  stage(src, Buffer.concat([readFileSync(src), Buffer.alloc(4096, 7)]), later(rel)).land();
  const tab = await openTab();
  await library.evaluate(() => window.dispatchEvent(new Event("focus")));
  const card = tab.locator("[data-testid=copy-card]").filter({ has: library.getByTestId("copy-replace") });
  await card.getByTestId("copy-replace").waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent());
    throw e;
  });
  await card.locator("label", { hasText: "Replace 2 older versions" }).waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent());
    throw e;
  });
  // The replace box goes once the copy starts, so the card is followed by its link from here.
  const link = await card.getAttribute("data-link");
  const linkCard = tab.locator(`[data-testid=copy-card][data-link="${link}"]`);
  await card.getByTestId("copy-replace").check();
  await linkCard.getByTestId("copy-start").click();
  const outcome = linkCard.getByTestId("copy-outcome");
  await outcome.waitFor();
  // The clips the earlier cases added to the card are copied too.
  assert.match(await outcome.textContent(), /^Copied \d+ files\. 2 replaced an older version, kept in \.fennelcrag-superseded\./);
  const stamps = readdirSync(join(vols.BK.mount, ".fennelcrag-superseded"));
  assert.equal(stamps.length, 1);
  assert.match(stamps[0], /^\d{4}-\d{2}-\d{2}_\d{4}$/);
  for (const [r, file] of [[rel, src], [same, sameSrc]]) {
    assert.equal(xxh(join(vols.BK.mount, r)), xxh(file), r);
    assert.equal(xxh(join(vols.BK.mount, ".fennelcrag-superseded", stamps[0], r)), before[r], r);
  }
});

test("a tape recorded from its list: a new LTO-8 item, an import scan and the link; a second submit reuses the item", { skip }, async () => {
  const list = join(vols.BK.mount, "ABC123L8_2024-05-01.csv");
  writeFileSync(list, ["Name;Bytes;XXH64", `Day1/A001/c1.mov;${statSync(join(vols.CARD.mount, "Day1/A001/c1.mov")).size};${xxh(join(vols.CARD.mount, "Day1/A001/c1.mov"))}`,
    "Roll2/x.mov;1,234;ABCDEF0123456789", "Roll2/;0;"].join("\n"));
  const tab = await openTab();
  const panel = library.getByTestId("manifest-panel");
  await panel.getByTestId("manifest-open").click();
  await answerDialogs(stack, "library", [list]);
  await panel.getByTestId("manifest-pick").click();
  await panel.getByTestId("manifest-summary").waitFor().catch(async (e) => {
    console.log("# panel:", await panel.textContent(), JSON.stringify(stack.library.commands.slice(-6)).slice(0, 2000));
    throw e;
  });
  assert.equal(await panel.getByTestId("manifest-name").inputValue(), "ABC123L8");
  assert.equal(await panel.getByTestId("manifest-kind").inputValue(), "lto_tape");
  assert.equal((await panel.getByTestId("manifest-generation").textContent()).trim(), "LTO-8");
  await panel.getByTestId("manifest-submit").click();
  const done = panel.getByTestId("manifest-done");
  await done.waitFor().catch(async (e) => {
    console.log("# panel:", await panel.textContent());
    throw e;
  });
  assert.match(await done.textContent(), /^Recorded 2 files, .+ on ABC123L8 from ABC123L8_2024-05-01\.csv, with checksums\. 1 row was not files with a size and were left out\.$/);
  const items = await rest("GET", "/rest/v1/hard_drives?label=eq.ABC123L8&select=id,media_kind,capacity_gb,status");
  assert.equal(items.length, 1);
  assert.deepEqual([items[0].media_kind, items[0].capacity_gb, items[0].status], ["lto_tape", 12000, "local"]);
  const scans = await rest("GET", `/rest/v1/drive_scans?drive_id=eq.${items[0].id}&select=source,verification_status,file_count,algo`);
  assert.deepEqual(scans, [{ source: "import", verification_status: "indexed", file_count: 2, algo: "xxhash64" }]);
  const links = await rest("GET", `/rest/v1/drive_backups?source_drive_id=eq.${ids.card}&backup_drive_id=eq.${items[0].id}&select=id`);
  assert.equal(links.length, 1);
  await tab.locator(`[data-testid="backup-entry"][data-name="ABC123L8"]`).waitFor();

  await panel.getByTestId("manifest-submit").click();
  await until("the second recording", async () => (await rest("GET", `/rest/v1/drive_scans?drive_id=eq.${items[0].id}&select=id`)).length === 2);
  assert.equal((await rest("GET", "/rest/v1/hard_drives?label=eq.ABC123L8&select=id")).length, 1, "the item is reused");

  // Picked again, the list names the recorded tape: it starts in Existing with the tape chosen.
  await answerDialogs(stack, "library", [list]);
  await panel.getByTestId("manifest-pick").click();
  const replaces = panel.getByTestId("manifest-replaces");
  await replaces.waitFor();
  assert.equal(await replaces.textContent(), "Replaces ABC123L8\u2019s file list from today");
  assert.deepEqual(await panel.getByTestId("manifest-heading").allTextContents(), ["Name matches", "Everything else"]);
  assert.equal(await panel.getByTestId("manifest-candidate").first().textContent().then((t) => t.trim()), "ABC123L8");
});

test("Stop mid-copy ends with \"stopped early\" and the run ends in both windows", { skip }, async () => {
  for (let i = 0; i < 4000; i++) {
    const p = join(vols.CARD.mount, "Many", `f${String(i).padStart(4, "0")}.bin`);
    if (i === 0) mkdirSync(join(p, ".."), { recursive: true });
    writeFileSync(p, Buffer.alloc(16384, i % 251));
  }
  vols.STOP = loopVolume(join(work, "Volumes"), "STOP", 2400);
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [dst] = await rest("POST", "/rest/v1/hard_drives", { label: "STOP", volume_uuid: vols.STOP.uuid, customer_id: me.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: ids.card, backup_drive_id: dst.id, source_path: "CARD/Many", status: "active", created_by: me.id });
  await library.evaluate(() => window.fcShell.emit("drives://changed", {}));
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const tab = await reopenTab();
  const card = tab.locator(`[data-testid="copy-card"][data-link="${link.id}"]`);
  const start = card.getByTestId("copy-start");
  await start.waitFor().catch(async (e) => {
    e.message += `\ntab: ${await tab.textContent().catch(() => "gone")}\nproblems: ${stack.library.problems}`;
    e.message += `\ncommands: ${JSON.stringify(stack.library.commands.slice(-30).map((c) => c.cmd))}`;
    throw e;
  });
  const ends = { library: 0, popover: 0 };
  for (const [name, page] of [["library", library], ["popover", popover]]) {
    await page.exposeFunction(`__copyEnd_${name}`, () => ends[name]++);
    await page.evaluate((n) => window.fcShell.listen("backupcopy://run", (e) => { if (!e.payload?.active) window[`__copyEnd_${n}`](); }), name);
  }
  // A camera card reads back: both windows show the run as "Reading back" while it goes. The
  // popover's phase is watched from before the start, so Stop goes as soon as the card shows it
  // (a quick copy can end while a test waits on the second window).
  await popover.evaluate(() => {
    window.__sawReadingBack = false;
    const look = () => {
      if ([...document.querySelectorAll('[data-testid="pop-copy-phase"]')].some((e) => e.textContent.includes("Reading back")))
        window.__sawReadingBack = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // The user's Stop comes the moment the card shows the read-back (these 64 MB can be copied
  // within a test's round trip to the page).
  await stopAtReadBack(library, `[data-testid="copy-card"][data-link="${link.id}"]`);
  await start.click();
  await card.getByTestId("copy-phase").filter({ hasText: "Reading back" }).waitFor({ timeout: 30_000 }).catch(() => {});
  await until("the popover showing the run reading back", () => popover.evaluate(() => window.__sawReadingBack));
  const outcome = card.getByTestId("copy-outcome");
  await outcome.waitFor();
  const text = await outcome.textContent();
  assert.match(text, /^Copied \d+ files\..* stopped early\.$/);
  assert.ok(Number(/^Copied (\d+)/.exec(text)[1]) < 4000, text);
  await until("the run's end in both windows", () => ends.library >= 1 && ends.popover >= 1);
  await popover.getByTestId("pop-copy-row").waitFor({ state: "detached" });
});

test("a clip whose names are not UTF-8 is copied under the same bytes and its list checks out", { skip }, async () => {
  // As other systems write them: a folder "Déjà" in Latin-1 and a file name with the bytes FF FE.
  const dir = Buffer.concat([Buffer.from(`${vols.CARD.mount}/Odd/D`), Buffer.from([0xe9]), Buffer.from("j"), Buffer.from([0xe0])]);
  const name = Buffer.concat([Buffer.from("bad"), Buffer.from([0xff, 0xfe]), Buffer.from(" name.mov")]);
  const rel = Buffer.concat([dir.subarray(Buffer.from(`${vols.CARD.mount}/Odd/`).length), Buffer.from("/"), name]);
  const bytes = Buffer.alloc(70_000, 7);
  mkdirSync(dir, { recursive: true });
  writeFileSync(Buffer.concat([dir, Buffer.from("/"), name]), bytes);
  vols.ODD = loopVolume(join(work, "Volumes"), "ODD", 2400);
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [dst] = await rest("POST", "/rest/v1/hard_drives", { label: "ODD", volume_uuid: vols.ODD.uuid, customer_id: me.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: ids.card, backup_drive_id: dst.id, source_path: "CARD/Odd", status: "active", created_by: me.id });
  await library.evaluate(() => window.fcShell.emit("drives://changed", {}));
  await popover.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const tab = await reopenTab();
  const card = tab.locator(`[data-testid="copy-card"][data-link="${link.id}"]`);
  const start = card.getByTestId("copy-start");
  await start.waitFor();
  assert.match(await start.textContent(), /^Copy 1 file /);
  await start.click();
  const outcome = card.getByTestId("copy-outcome");
  await outcome.waitFor().catch(async (e) => {
    console.log("# card:", await card.textContent(), JSON.stringify(stack.library.commands.slice(-6)).slice(0, 3000));
    throw e;
  });
  assert.equal(await outcome.textContent(), "Copied 1 file.");
  assert.deepEqual(readFileSync(Buffer.concat([Buffer.from(`${vols.ODD.mount}/`), rel])), bytes);

  const mhl = readdirSync(vols.ODD.mount).filter((f) => /^CARD_fennelcrag_\d{8}_\d{6}\.mhl$/.test(f));
  assert.equal(mhl.length, 1, `an MHL at the backup's root: ${readdirSync(vols.ODD.mount)}`);
  const text = readFileSync(join(vols.ODD.mount, mhl[0]), "utf8");
  const expected = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)].map(([, path, xxhash64]) => ({ path, xxhash64 }));
  assert.equal(expected.length, 1, text);
  const answer = JSON.parse(execFileSync(join(binDir, "fc-invoke"), ["verify_mhl", JSON.stringify({ mountPoint: vols.ODD.mount, expected })],
    { encoding: "utf8", env: { ...process.env, FC_VOLUMES_ROOT: join(work, "Volumes") } }));
  assert.equal(answer.ok?.ok, 1, JSON.stringify(answer).slice(0, 600));
});
