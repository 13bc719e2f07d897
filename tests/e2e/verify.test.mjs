// Verification in the pages end to end: a loop-mounted ext4 card holding tests/fixtures/mhl/drive
// under a temporary volumes root, matched to a record of the seeded user. The drive page's
// Reports tab records a baseline ("Now"), saves an MHL list where the save dialog answers (the
// test build's dialog route) that `verify_mhl` then finds intact, and queues the drive for
// tonight; a "deep_verify" job inserted for the card is claimed on the insert notice, runs and
// ends "succeeded"; jobs for a drive that is not connected, or a print without a format, fail
// with their sentences. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, repoDir, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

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
  run("cp", ["-a", join(repoDir, "tests/fixtures/mhl/drive/."), mount]);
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
  await page.getByRole("heading", { name: "CARD" }).waitFor({ timeout: 30_000 });
  await page.getByRole("button", { name: "Eject" }).waitFor();
  const card = library.getByTestId("verify-integrity");
  await card.getByRole("button", { name: /^Verify integrity/ }).click();
  await card.getByRole("button", { name: "Now" }).click();
  const receipt = card.getByTestId("verify-receipt");
  await until("the baseline receipt", async () => {
    return /Baseline recorded · 10 files/.test((await receipt.textContent({ timeout: 1000 })) ?? "");
  }, 90_000);
  await idle();

  const out = join(mount, "CARD.mhl");
  await answerDialogs("library", [out]);
  await card.getByRole("button", { name: "Save MHL checksum file" }).click();
  await card.getByText("Saved CARD.mhl.").waitFor({ timeout: 30_000 });
  assert.ok(existsSync(out));
  const text = await main.evaluate((p) => window.fcShell.invoke("read_text_file", { path: p }), out);
  const expected = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<size>(\d+)<\/size>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)]
    .map(([, path, size, xxhash64]) => ({ path, size: Number(size), xxhash64 }));
  assert.equal(expected.length, 10);
  const report = await main.evaluate(([m, e]) => window.fcShell.invoke("verify_mhl", { mountPoint: m, expected: e, workers: 2 }), [mount, expected]);
  assert.equal(report.ok, 10, JSON.stringify(report).slice(0, 400));

  await card.getByRole("button", { name: /^Verify integrity/ }).click();
  await card.getByRole("button", { name: "Tonight" }).click();
  await card.getByRole("button", { name: "Queued for tonight · Remove" }).click();
  await card.getByRole("button", { name: /^Verify integrity/ }).waitFor();
});

test("jobs queued elsewhere are claimed on the notice and written back", { skip }, async () => {
  await idle();
  const insert = async (row) => (await serviceCall(stack.hosted, "POST", "/rest/v1/desktop_jobs", { owner_id: userId, ...row }))[0].id;
  const job = async (id) => (await rest(`/rest/v1/desktop_jobs?id=eq.${id}&select=status,progress,phase,error`))[0];
  const ended = (id) => until(`job ${id} to end`, async () => {
    const j = await job(id);
    return j.status === "succeeded" || j.status === "failed" ? j : null;
  }, 120_000);

  const deep = await insert({ action: "deep_verify", drive_id: driveId });
  const seen = new Set();
  const done = await until("the deep verify job", async () => {
    const j = await job(deep);
    seen.add(j.status + ":" + j.phase);
    return j.status === "succeeded" || j.status === "failed" ? j : null;
  }, 120_000);
  assert.deepEqual({ ...done, error: done.error ?? null }, { status: "succeeded", progress: 100, phase: null, error: null });
  assert.ok([...seen].some((s) => s.startsWith("running:")), [...seen].join(", "));

  const [{ id: other }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "AWAY", customer_id: userId });
  // Claimed only by an agent that has the drive: a print needs no drive.
  const print = await insert({ action: "print_labels", drive_id: other });
  assert.equal((await ended(print)).error, "That print request arrived without a label format.");
  const known = await insert({ action: "print_labels", drive_id: other, params: { format_id: "brother_dk1201" } });
  // A known format goes on to the printer, and none is connected here.
  assert.equal((await ended(known)).error, "No Brother QL printer is connected.");
});
