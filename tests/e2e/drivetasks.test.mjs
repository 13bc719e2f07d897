// The drive tasks end to end: a loop-mounted ext4 volume under a temporary volumes root shows
// "Set up" in the popover; the library's sheet registers it (stills unticked, location
// preselected) and a snapshot runs; the stand-in holds the row and the tree cache the tree; deep
// verifies record a baseline and then catch a file whose bytes changed with size and time kept;
// with the stand-in stopped a deep verify is queued with the compare marker, and once it is back
// the drain inserts it once and settles it "mismatch". Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, appendFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, serviceCall, startHosted, startStack, until as poll } from "./agent.mjs";

const root = canLoopMount;
const skip = root ? false : "needs root to loop-mount an ext4 volume";
if (!root) console.log("# drive tasks: skipped, needs root to loop-mount an ext4 volume");

let work;
let volumes;
let mount;
let vol;
let uuid;
let stack;
let main;
let library;
let dbDir;

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: "utf8" }).trim();
}

before(async () => {
  if (!root) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-drives-"));
  volumes = join(work, "Volumes");
  dbDir = join(work, "db");
  vol = loopVolume(volumes, "FCTEST");
  ({ mount, uuid } = vol);
  run("mkdir", ["-p", join(mount, "A001")]);
  writeFileSync(join(mount, "A001", "clip1.mov"), Buffer.alloc(200_000, 7));
  // A real clip, so the snapshot has metadata to record.
  run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.4", "-c:v", "mpeg4", "-y", join(mount, "A001", "clip2.mov")]);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: dbDir } });
  main = stack.main.page;
  library = stack.library.page;
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const rest = async (path) => {
  const r = await serviceCall(stack.hosted, "GET", path);
  return typeof r === "string" ? JSON.parse(r) : r;
};
const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.main.commands.slice(-40)).slice(0, 6000));
  console.log(stack.main.problems, stack.agent.output().slice(-3000));
});
const said = (text) => until(`"${text}"`, async () =>
  JSON.stringify(stack.main.commands).includes(text) || JSON.stringify(stack.library.commands).includes(text));
const scans = (driveId) => rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id,verification_status,file_count,scanned_by,problem_files,mismatch_count,baseline&order=scanned_at.asc`);
const requestDeep = (driveId) => library.evaluate((id) => window.fcShell.emit("agent://request-scan", { driveId: id, deep: true }), driveId);
// The runner is done when the task channel is free again.
const idle = () => until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
const queueDir = () => join(stack.agent.home, "data/co.fennelcrag.agent/snapshot-queue");
const queuedRows = () => (existsSync(queueDir()) ? readdirSync(queueDir()).filter((n) => n.endsWith(".json") && n !== "index.json") : []);

let driveId;
let userId;

test("the volume is set up from the library's sheet and snapshotted", { skip }, async () => {
  const row = main.locator(`.pop-drive[data-mount="${mount}"]`);
  await row.getByRole("button", { name: "Set up" }).click();
  const sheet = library.getByTestId("setup-sheet");
  await sheet.waitFor();
  assert.match(await sheet.textContent(), /Set up “FCTEST”/);
  await until("the location preselected", async () => (await sheet.locator('select[name="location"]').inputValue()) !== "");
  const stills = sheet.getByLabel("Grab a still from each clip");
  assert.equal(await stills.isChecked(), true);
  await stills.uncheck();
  await sheet.getByRole("button", { name: "Add drive" }).click();
  await sheet.waitFor({ state: "detached" });

  const drives = await until("the record", async () => {
    const d = await rest(`/rest/v1/hard_drives?volume_uuid=eq.${uuid}&select=id,label,customer_id,location_id`);
    return d.length ? d : null;
  });
  driveId = drives[0].id;
  userId = drives[0].customer_id;
  assert.equal(drives[0].label, "FCTEST");
  assert.ok(drives[0].location_id);
  const [scan] = await until("the snapshot row", async () => ((await scans(driveId)).length ? scans(driveId) : null));
  assert.equal(scan.verification_status, "indexed");
  assert.equal(scan.file_count, 2);
  assert.equal(scan.scanned_by, userId);
  // The clips' metadata went with the row: the real clip's, stamped for reuse by the next scan.
  const [{ clip_meta: meta }] = await rest(`/rest/v1/drive_scans?id=eq.${scan.id}&select=clip_meta`);
  const clip = meta?.["FCTEST/A001/clip2.mov"];
  assert.equal(clip?.width, 64, JSON.stringify(meta));
  assert.equal(clip?.metaVersion, 4);
  assert.equal(clip?.srcSize, statSync(join(mount, "A001", "clip2.mov")).size);
  const cached = await main.evaluate(async (key) => new TextDecoder().decode(await window.fcShell.invoke("tree_cache_read", { key })), scan.id);
  const names = JSON.parse(cached).tree.children.map((c) => c.name);
  assert.deepEqual(names, ["A001"]);
});

test("deep verifies record a baseline, then catch changed bytes behind the same size and time", { skip }, async () => {
  await idle();
  await requestDeep(driveId);
  await said("files read and checksummed, baseline recorded");
  const first = await until("the baseline row", async () => (await scans(driveId)).find((s) => s.verification_status === "verified"));
  assert.equal(first.baseline, true);

  const clip1 = join(mount, "A001", "clip1.mov");
  // The time is put back to the nanosecond (a float of seconds would round it).
  const ns = statSync(clip1, { bigint: true }).mtimeNs;
  const bytes = readFileSync(clip1);
  bytes[1000] ^= 0xff;
  writeFileSync(clip1, bytes);
  run("touch", ["-m", "-d", `@${ns / 1_000_000_000n}.${String(ns % 1_000_000_000n).padStart(9, "0")}`, clip1]);
  assert.equal(statSync(clip1, { bigint: true }).mtimeNs, ns);
  appendFileSync(join(mount, "A001", "clip2.mov"), "edited");
  await idle();
  await requestDeep(driveId);
  await said("1 file changed unexpectedly");
  const bad = await until("the mismatch row", async () => (await scans(driveId)).find((s) => s.verification_status === "mismatch"));
  assert.deepEqual(bad.problem_files, [{ path: "A001/clip1.mov", kind: "corrupt" }]);
  const events = await rest(`/rest/v1/drive_custody_events?drive_id=eq.${driveId}&event_type=eq.scan_verified&select=description`);
  assert.ok(events.length >= 2);
});

test("offline, a deep verify is queued with the compare marker; back online the drain settles it once", { skip }, async () => {
  const before = (await scans(driveId)).length;
  await idle();
  await stack.hosted.stop();
  await requestDeep(driveId);
  const file = await until("the queued row", async () => queuedRows()[0]);
  assert.match(readFileSync(join(queueDir(), file), "utf8"), /"__fc_compare_pending":true/);

  stack.hosted = await startHosted({ env: { FC_HOSTED_DATA_DIR: dbDir } });
  await main.evaluate(() => window.dispatchEvent(new Event("online")));
  await until("the queue to empty", async () => queuedRows().length === 0);
  const after = await scans(driveId);
  assert.equal(after.length, before + 1);
  assert.equal(after[after.length - 1].verification_status, "mismatch");
  assert.equal(after[after.length - 1].mismatch_count, 1);
});

test("a snapshot that can be neither saved nor queued shows its error in the popover; the next task clears it", { skip }, async () => {
  await idle();
  const errorLine = main.locator('[data-testid="popover"] > [role="alert"]');
  // The stand-in is down and the queue's folder cannot be made (a file stands in its place).
  rmSync(queueDir(), { recursive: true, force: true });
  writeFileSync(queueDir(), "");
  await stack.hosted.stop();
  const noStills = { enabled: false, framesPerClip: 1, replace: false };
  const request = () => library.evaluate(([id, t]) => window.fcShell.emit("agent://request-scan", { driveId: id, deep: false, thumbnails: t }), [driveId, noStills]);
  try {
    await request();
    await said("snapshot failed");
    await errorLine.waitFor({ timeout: 30_000 });
    assert.ok((await errorLine.textContent()).trim().length > 0);
  } finally {
    rmSync(queueDir(), { force: true });
    stack.hosted = await startHosted({ env: { FC_HOSTED_DATA_DIR: dbDir } });
  }
  await idle();
  const before = (await scans(driveId)).length;
  await request();
  await errorLine.waitFor({ state: "detached", timeout: 30_000 });
  await until("the next snapshot row", async () => (await scans(driveId)).length === before + 1);
});
