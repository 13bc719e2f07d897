// Verification in the pages end to end: a loop-mounted ext4 card holding tests/fixtures/mhl/drive
// under a temporary volumes root, matched to a record of the seeded user. The drive page's
// Reports tab records a baseline ("Now"), saves an MHL list where the save dialog answers (the
// test build's dialog route) that `verify_mhl` then finds intact, and queues the drive for
// tonight; a byte flipped in one clip is named by the next verify and listed as damaged at once
// (then put back); a "deep_verify" job inserted for the card is claimed on the insert notice, runs and
// ends "succeeded"; jobs for a drive that is not connected, or a print without a format, fail
// with their sentences. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { checkDialogLooks } from "./looks.mjs";
import {
  canLoopMount, loopVolume, openPage, POPOVER_SIZE, repoDir, seedUser, serviceCall, signInThroughPopover, startAgent, startStack, until as poll,
} from "./agent.mjs";

const root = canLoopMount;
const skip = root ? false : "needs root to loop-mount an ext4 volume";
if (!root) console.log("# verification: skipped, needs root to loop-mount an ext4 volume");

let work, volumes, mount, vol, uuid, stack, main, library, driveId, userId;

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
const rest = (path) => serviceCall(stack.hosted, "GET", path);

const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));
const idle = () => until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));

/** Answers the next dialogs of a window (the test build's route of the headless shell). */
async function answerDialogs(window, answers) {
  const page = stack.agent.pages[window];
  const res = await fetch(page.replace(/[^/]*$/, "test/dialogs"), { method: "POST", body: JSON.stringify(answers) });
  assert.equal(res.status, 200, "the agent was built without its test hooks");
}

before(async () => {
  if (!root) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-verify-"));
  volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "CARD");
  ({ mount, uuid } = vol);
  // The fixture's contents at the volume's root (path.join would drop a trailing "/.").
  run("cp", ["-a", join(repoDir, "tests/fixtures/mhl/drive") + "/.", mount]);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  main = stack.main.page;
  library = stack.library.page;
  [{ id: userId }] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  [{ id: driveId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: uuid, customer_id: userId });
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the drive page's Reports tab records a baseline, saves an MHL list and queues tonight", { skip }, async () => {
  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/reports`), driveId);
  const page = library.getByTestId("view-details");
  await page.getByRole("heading", { name: "CARD" }).waitFor();
  await page.getByRole("button", { name: "Eject" }).waitFor();
  const card = library.getByTestId("verify-integrity");
  await card.getByRole("button", { name: /^Verify integrity/ }).click();
  const when = library.getByRole("dialog", { name: "When should this run?" });
  await checkDialogLooks(library, "when-to-run");
  await when.getByRole("button", { name: "Now" }).click();
  const receipt = card.getByTestId("verify-receipt");
  await until("the baseline receipt", async () => {
    return /Baseline recorded · 10 files/.test((await receipt.textContent({ timeout: 1000 })) ?? "");
  }, 90_000);
  await idle();

  const out = join(mount, "CARD.mhl");
  await answerDialogs("library", [out]);
  await card.getByRole("button", { name: "Save MHL checksum file" }).click();
  await card.getByText("Saved CARD.mhl.").waitFor();
  assert.ok(existsSync(out));
  const text = await main.evaluate((p) => window.fcShell.invoke("read_text_file", { path: p }), out);
  const expected = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<size>(\d+)<\/size>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)]
    .map(([, path, size, xxhash64]) => ({ path, size: Number(size), xxhash64 }));
  assert.equal(expected.length, 10);
  const report = await main.evaluate(([m, e]) => window.fcShell.invoke("verify_mhl", { mountPoint: m, expected: e, workers: 2 }), [mount, expected]);
  assert.equal(report.ok, 10, JSON.stringify(report).slice(0, 400));

  await card.getByRole("button", { name: /^Verify integrity/ }).click();
  await when.getByRole("button", { name: "Tonight" }).click();
  await card.getByRole("button", { name: "Queued for tonight · Remove" }).click();
  await card.getByRole("button", { name: /^Verify integrity/ }).waitFor();
});

test("a verify that finds one file changed names it, and the Damaged files card lists it without leaving the tab", { skip }, async () => {
  await idle();
  // One byte of a clip flipped in place, its size and time kept: only its checksum tells.
  const clip = join(mount, "A001", "A001C002_240501_R1AB.mov");
  const times = join(work, "times");
  run("touch", ["-r", clip, times]);
  const fd = openSync(clip, "r+");
  const b = Buffer.alloc(1);
  readSync(fd, b, 0, 1, 100);
  writeSync(fd, Buffer.from([b[0] ^ 0xff]), 0, 1, 100);
  closeSync(fd);
  run("touch", ["-r", times, clip]);

  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/reports`), driveId);
  await library.getByTestId("view-details").getByRole("heading", { name: "CARD" }).waitFor();
  const card = library.getByTestId("verify-integrity");
  const damaged = library.getByTestId("damaged-card").getByTestId("damaged-row");
  assert.equal(await damaged.count(), 0, "nothing is damaged before the verify");
  await card.getByRole("button", { name: /^Verify integrity/ }).dispatchEvent("click");
  await library.getByRole("dialog", { name: "When should this run?" }).getByRole("button", { name: "Now" }).click();
  const receipt = card.getByTestId("verify-receipt");
  await until("the mismatch receipt", async () => {
    const t = (await receipt.textContent({ timeout: 1000 })) ?? "";
    if (process.env.FC_E2E_DEBUG) console.log("# receipt:", t, "| card:", await card.textContent({ timeout: 1000 }).catch(() => ""));
    return /changed unexpectedly/.test(t);
  }, 90_000);
  assert.match(await receipt.textContent(), /^1 file changed unexpectedly: A001C002_240501_R1AB\.mov · /);
  // Still on the Reports tab: the card shows the file as soon as the verify ends.
  await until("the damaged file's row", async () => (await damaged.count()) === 1, 30_000);
  assert.match(await damaged.textContent(), /A001C002_240501_R1AB\.mov/);
  assert.equal(await library.evaluate(() => window.location.hash), `#/drive/${driveId}/reports`);
  await idle();
  // The byte back as it was, for the cases after this one.
  const back = openSync(clip, "r+");
  writeSync(back, b, 0, 1, 100);
  closeSync(back);
  run("touch", ["-r", times, clip]);
});

test("jobs queued elsewhere are claimed on the notice and written back", { skip }, async () => {
  await idle();
  const insert = async (row) => (await serviceCall(stack.hosted, "POST", "/rest/v1/desktop_jobs", { owner_id: userId, ...row }))[0].id;
  const job = async (id) => (await rest(`/rest/v1/desktop_jobs?id=eq.${id}&select=status,progress,phase,error`))[0];
  const ended = (id) => until(`job ${id} to end`, async () => {
    const j = await job(id);
    return j.status === "succeeded" || j.status === "failed" ? j : null;
  }, 120_000);

  // What the popover writes back to the job rows, as sent: a quick verify can start and end
  // between two polls of the row.
  const writes = [];
  const onRequest = (r) => {
    if (r.method() === "PATCH" && r.url().includes("/rest/v1/desktop_jobs")) writes.push(`${r.url()} ${r.postData() ?? ""}`);
  };
  main.on("request", onRequest);
  const deep = await insert({ action: "deep_verify", drive_id: driveId });
  const done = await ended(deep).finally(() => main.off("request", onRequest));
  assert.deepEqual({ ...done, error: done.error ?? null }, { status: "succeeded", progress: 100, phase: null, error: null });
  assert.ok(writes.some((w) => w.includes(deep) && /"status":"running"/.test(w)), writes.join("\n"));

  const stills = await insert({ action: "stills", drive_id: driveId });
  assert.equal((await ended(stills)).status, "succeeded");
  await until("the drive's previews in the library", () => library.evaluate((id) => window.location.hash === `#/drive/${id}/previews`, driveId));

  const [{ id: other }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "AWAY", customer_id: userId });
  // Claimed only by an agent that has the drive: a print needs no drive.
  const print = await insert({ action: "print_labels", drive_id: other });
  assert.equal((await ended(print)).error, "That print request arrived without a label format.");
  const known = await insert({ action: "print_labels", drive_id: other, params: { format_id: "brother_dk1201" } });
  // A known format goes on to the printer, and none is connected here.
  assert.equal((await ended(known)).error, "No Brother QL printer is connected.");
});

test("MHL lists on the card: found, verified, recorded on the chain of custody, their checksums carried into the scan", { skip }, async () => {
  await idle();
  rmSync(join(mount, "CARD.mhl"), { force: true });
  const scans = async () => rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id,scanned_at,verification_status,file_tree&order=scanned_at.desc`);
  const before = (await scans()).length;
  await main.evaluate((id) => window.fcShell.emit("agent://request-scan", { driveId: id, deep: false }), driveId);
  const plain = await until("the plain snapshot", async () => {
    const rows = await scans();
    return rows.length > before && rows[0].verification_status === "indexed" ? rows[0] : null;
  }, 90_000);
  await idle();

  const events = async () => rest(`/rest/v1/drive_custody_events?drive_id=eq.${driveId}&metadata->>source=eq.mhl_import&select=description,metadata`);
  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/reports`), driveId);
  const card = library.getByTestId("import-mhl");
  const row = (name) => card.locator(`li[data-path$="${name}"]`);
  const loadAndVerify = async () => {
    await card.getByRole("button", { name: "Import MHL" }).click();
    await card.getByText("2 manifests on this drive · 2 selected").waitFor();
    assert.match(await row("0002_B002_2024-05-02_101500Z.mhl").textContent(), / · 2 generations · chain intact/);
    assert.match(await row("A001_2024-05-01_093000.mhl").textContent(), /A001_2024-05-01_093000\.mhl · .* · 3 files/);
    await card.getByRole("button", { name: "Verify 2 manifests" }).click();
    await card.getByTestId("mhl-results").waitFor();
  };
  const results = () => card.getByTestId("mhl-results").textContent();

  await loadAndVerify();
  assert.match(await results(), /A001 3 intact/);
  assert.match(await results(), /B002 3 intact/);
  await card.getByText("These manifests cover all 6 files on the drive (hidden files and manifests excluded).").waitFor();
  await card.getByRole("button", { name: "Record 2 results on custody" }).click();
  await card.getByText("Recorded 2 manifests on the chain of custody. 2 attached in total.").waitFor();
  let recorded = await events();
  assert.equal(recorded.filter((e) => e.metadata.generation === undefined).length, 2);
  assert.deepEqual(recorded.filter((e) => e.metadata.generation !== undefined).map((e) => e.metadata.generation).sort(), [1, 2]);
  assert.ok(recorded.some((e) => /^Verified B002 against MHL from .*: 3 files intact\. Provenance chain intact \(2 generations\)$/.test(e.description)),
    recorded.map((e) => e.description).join("\n"));

  // The plain snapshot now holds the lists' checksums.
  const expected = readFileSync(join(repoDir, "tests/fixtures/mhl/expected_xxh64.tsv"), "utf8").trim().split("\n").map((l) => l.split("\t"));
  const tree = await until("the checksums in the snapshot", async () => {
    const [r] = await rest(`/rest/v1/drive_scans?id=eq.${plain.id}&select=file_tree,algo`);
    return r.algo === "xxhash64" ? r.file_tree : null;
  });
  const sums = new Map();
  const walk = (n, p) => (n.children ?? []).forEach((c) => (c.kind === "directory" ? walk(c, p + c.name + "/") : sums.set(p + c.name, c.checksum)));
  walk(tree, "");
  assert.deepEqual(expected.map(([p]) => [p, sums.get(p)]), expected);

  // Again: two more manifest records, no generation record twice.
  await loadAndVerify();
  await card.getByRole("button", { name: "Record 2 results on custody" }).click();
  await card.getByText("Recorded 2 manifests on the chain of custody. 4 attached in total.").waitFor();
  recorded = await events();
  assert.deepEqual([recorded.filter((e) => e.metadata.generation === undefined).length, recorded.filter((e) => e.metadata.generation !== undefined).length], [4, 2]);

  // One byte changed in a clip of A001.
  const clip = join(mount, "A001/A001C002_240501_R1AB.mov");
  const original = readFileSync(clip);
  const changed = Buffer.from(original);
  changed[10] ^= 0xff;
  writeFileSync(clip, changed);
  await loadAndVerify();
  assert.match(await results(), /A001 1 mismatch/);
  await card.getByRole("button", { name: "Cancel" }).click();
  writeFileSync(clip, original);

  // An edited generation breaks the chain.
  const gen = join(mount, "B002/ascmhl/0001_B002_2024-05-01_093000Z.mhl");
  const genText = readFileSync(gen, "utf8");
  writeFileSync(gen, genText.replace("</hashlist>", "<!-- edited --></hashlist>"));
  await card.getByRole("button", { name: "Import MHL" }).click();
  await until("the altered chain", async () => / · chain altered/.test((await row("0002_B002_2024-05-02_101500Z.mhl").textContent({ timeout: 1000 })) ?? ""));
  await card.getByRole("button", { name: "Cancel" }).click();
  writeFileSync(gen, genText);

  // An MD5 list can only be attached: "not verified", with "Verify".
  run("cp", [join(repoDir, "tests/fixtures/mhl/lists/md5.mhl"), join(mount, "A001/md5.mhl")]);
  await card.getByRole("button", { name: "Import MHL" }).click();
  await card.getByText("3 manifests on this drive · 3 selected").waitFor();
  assert.match(await row("md5.mhl").textContent(), / · md5, attach only/);
  await card.getByRole("button", { name: "None" }).click();
  await row("md5.mhl").getByRole("checkbox").check();
  await card.getByText(/1 selected manifest uses MD5\/SHA-1 checksums\./).waitFor();
  await card.getByRole("button", { name: "Attach only (verify later)" }).click();
  await card.getByText("Recorded 1 manifest on the chain of custody. 5 attached in total.").waitFor();
  await card.getByText(/Imported manifests \(5\)/).click();
  const imported = card.getByTestId("imported-manifests").locator("li", { hasText: "not verified" });
  await imported.getByRole("button", { name: "Verify" }).waitFor();
  rmSync(join(mount, "A001/md5.mhl"));
});

test("two agents on one volumes root: one of them runs a job, one scan row", { skip }, async () => {
  await idle();
  const second = await startAgent({ volumesRoot: volumes });
  try {
    const popover = await openPage(stack.browser, second.pages.main, POPOVER_SIZE);
    await signInThroughPopover(popover.page);
    await popover.page.getByTestId("popover").waitFor();
    await popover.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
    // Both agents report the card before the job arrives.
    await until("both agents' heartbeats with the card", async () => {
      const agents = await rest(`/rest/v1/desktop_agents?user_id=eq.${userId}&select=agent_id,mounted`);
      return agents.filter((a) => (a.mounted ?? []).includes(driveId)).length >= 2;
    }, 60_000);
    const count = async () => (await rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`)).length;
    const before = await count();
    const [{ id: job }] = await serviceCall(stack.hosted, "POST", "/rest/v1/desktop_jobs", { owner_id: userId, action: "snapshot", drive_id: driveId });
    const done = await until("the job to end", async () => {
      const [j] = await rest(`/rest/v1/desktop_jobs?id=eq.${job}&select=status,agent_id,error`);
      return j.status === "succeeded" || j.status === "failed" ? j : null;
    }, 120_000);
    assert.equal(done.status, "succeeded", done.error);
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await count(), before + 1);
  } finally {
    await second.stop();
  }
});

test("a borrowed drive whose owner does not allow snapshots cannot be verified", { skip }, async () => {
  const owner = await serviceCall(stack.hosted, "POST", "/auth/v1/admin/users", { email: "lender@fennelcrag.test", password: "lender-pass-1", email_confirm: true });
  const [{ id: lent }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "LENT", customer_id: owner.id });
  await serviceCall(stack.hosted, "POST", "/rest/v1/drive_shares", { drive_id: lent, owner_id: owner.id, recipient_id: userId, can_snapshot: false });
  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/reports`), lent);
  await library.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const card = library.getByTestId("verify-integrity");
  await library.getByTestId("view-details").getByRole("heading", { name: "LENT" }).waitFor();
  await until("the permission read", async () => {
    // A toast of the earlier jobs may lie over the button: the click goes to the button itself.
    await card.getByRole("button", { name: /^Verify integrity/ }).dispatchEvent("click");
    return (await card.getByRole("alert").textContent({ timeout: 1000 })) === "The owner hasn't allowed you to verify this drive.";
  }, 30_000);
});
