// The verification queue at night, end to end, on a loop-mounted ext4 card matched to a record of
// the seeded user, with Playwright's clock in the popover and the test build's idle time. The
// popover's queue view reorders rows by drag within a group; an overnight deep verification
// waits at 21:59 ("Waiting for idle") and runs at 22:00 with 900 s idle; an overnight manifest
// item whose idle time drops after its first manifest records that one and stays queued, and
// the next night finishes. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, repoDir, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount an ext4 volume";
if (!canLoopMount) console.log("# overnight queue: skipped, needs root to loop-mount an ext4 volume");

let work, vol, stack, main, library, driveId, userId;
const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
const rest = (path) => serviceCall(stack.hosted, "GET", path);
const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));

const setIdle = async (seconds) => {
  const res = await fetch(stack.agent.pages.main.replace(/[^/]*$/, "test/idle"), { method: "POST", body: JSON.stringify(seconds) });
  assert.equal(res.status, 200, "the agent was built without its test hooks");
};
const setQueue = (items) => library.evaluate((v) => localStorage.setItem("fc_verify_queue", JSON.stringify(v)), items);
const queue = () => main.evaluate(() => JSON.parse(localStorage.getItem("fc_verify_queue") ?? "[]"));
const rows = () => main.getByTestId("verify-queue").locator("li[data-item]");
const order = () => rows().evaluateAll((els) => els.map((e) => e.dataset.item));
const item = (id, when, o = {}) => ({ id, driveId, driveLabel: "NIGHT", kind: "deep", enqueuedAt: new Date(Date.now() + order.length).toISOString(),
  attempts: 0, when, ...o });
/** The next local `hour`:`minute` from now, `days` later. */
const at = (hour, minute, days = 0) => {
  const t = new Date();
  t.setHours(hour, minute, 0, 0);
  if (t.getTime() <= Date.now()) t.setDate(t.getDate() + 1);
  t.setDate(t.getDate() + days);
  return t;
};

before(async () => {
  if (!canLoopMount) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-night-"));
  const volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "NIGHT");
  run("cp", ["-a", join(repoDir, "tests/fixtures/mhl/drive/A001"), vol.mount]);
  stack = await startStack({ volumesRoot: volumes, popoverClock: true, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  main = stack.main.page;
  library = stack.library.page;
  [{ id: userId }] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  [{ id: driveId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "NIGHT", volume_uuid: vol.uuid, customer_id: userId });
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  // The library reads the shared task channel with the real clock: keep it off the drive pages.
  await library.evaluate(() => (window.location.hash = "#/settings"));
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the popover's queue rows move by drag within their group only", { skip }, async () => {
  const away = "00000000-0000-4000-8000-000000000001";
  const t = Date.now();
  const it = (id, when, k) => ({ id, driveId: away, driveLabel: id, kind: "snapshot", enqueuedAt: new Date(t + k).toISOString(), attempts: 0, when });
  await setQueue([it("n1", "now", 0), it("o1", "overnight", 1), it("o2", "overnight", 2), it("o3", "overnight", 3)]);
  await until("the queue rows", async () => (await order()).length === 4);
  await main.getByTestId("verify-queue").getByText("Queued").waitFor();
  assert.match(await rows().nth(1).textContent(), /o1 Snapshot · Waiting for drive/);
  const box = async (id) => main.locator(`li[data-item="${id}"]`).boundingBox();
  const drag = async (id, toY, { escape = false, dy } = {}) => {
    const b = await box(id);
    await main.mouse.move(b.x + 10, b.y + b.height / 2);
    await main.mouse.down();
    await main.mouse.move(b.x + 10, dy === undefined ? toY : b.y + b.height / 2 + dy, { steps: 4 });
    if (escape) await main.keyboard.press("Escape");
    await main.mouse.up();
  };
  const o1 = await box("o1");
  await drag("o3", 0, { dy: 3 });
  assert.deepEqual(await order(), ["n1", "o1", "o2", "o3"], "3 px is not a drag");
  await drag("o3", o1.y + 2);
  await until("the drop", async () => (await order()).join() === "n1,o3,o1,o2");
  await drag("o2", (await box("o3")).y + 2, { escape: true });
  await drag("o1", (await box("n1")).y + 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await order(), ["n1", "o3", "o1", "o2"], "Escape and the other group leave the order alone");
  await setQueue([]);
});

test("overnight items wait for the night and the idle time, and a manifest item pauses when the user comes back", { skip }, async () => {
  await setIdle(900);
  await main.clock.setSystemTime(at(21, 59));
  await setQueue([item("deep", "overnight")]);
  await main.getByTestId("verify-queue").getByText("NIGHT Deep Verify · Waiting for idle").waitFor();
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal((await queue()).length, 1, "nothing runs before 22:00");

  await main.clock.setSystemTime(at(22, 0));
  await main.clock.runFor(60_000);
  await until("the overnight verification", async () => (await queue()).length === 0);
  const scans = await until("its scan", async () => {
    const r = await rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=verification_status`);
    return r.length ? r : null;
  });
  assert.deepEqual(scans.map((s) => s.verification_status), ["verified"]);
  await until("the channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));

  // A first manifest (sorted before A001) over a large sparse file, so that it reads for a while.
  const first = join(vol.mount, "0000");
  mkdirSync(first);
  run("truncate", ["-s", "24G", join(first, "zeros.bin")]);
  const probe = await main.evaluate((m) => window.fcShell.invoke("verify_mhl",
    { mountPoint: m, baseDir: m + "/0000", expected: [{ path: "zeros.bin", xxhash64: "0000000000000000", size: 24 * 2 ** 30 }], workers: 1 }), vol.mount);
  const sum = probe.problems[0].actual;
  writeFileSync(join(first, "zeros.mhl"), `<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="1.1">\n<creatorinfo><tool>test</tool>` +
    `<finishdate>2024-05-01T09:00:00Z</finishdate></creatorinfo>\n<hash><file>zeros.bin</file><size>${24 * 2 ** 30}</size>` +
    `<xxhash64be>${sum}</xxhash64be></hash>\n</hashlist>\n`);

  // Idle when the pass starts; the poll during the first manifest sees the user back.
  await setQueue([item("mhl", "overnight", { kind: "mhl" })]);
  await until("the manifest run", () => library.evaluate(() => localStorage.getItem("fc.activeScanKind") === "mhl"));
  await setIdle(0);
  await main.clock.runFor(30_000);
  await until("the first manifest's record", async () =>
    (await rest(`/rest/v1/drive_custody_events?drive_id=eq.${driveId}&metadata->>source=eq.mhl_import&select=metadata`)).length === 1, 120_000);
  await until("the channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
  const kept = await queue();
  assert.deepEqual(kept.map((i) => [i.id, i.attempts]), [["mhl", 0]], "a paused run stays queued unchanged");

  // The next night both manifests run and the item goes.
  await setIdle(900);
  await main.clock.setSystemTime(at(22, 0, 1));
  await main.clock.runFor(60_000);
  await until("the second night's run", async () => (await queue()).length === 0);
  const names = (await rest(`/rest/v1/drive_custody_events?drive_id=eq.${driveId}&metadata->>source=eq.mhl_import&select=metadata`))
    .map((e) => e.metadata.manifest_name).sort();
  assert.deepEqual(names, ["A001_2024-05-01_093000.mhl", "zeros.mhl", "zeros.mhl"]);
  // Told as a toast or a system notification, whichever the focus asks for.
  const told = stack.main.commands.filter((c) => JSON.stringify(c.args ?? {}).includes("NIGHT: 2 manifests intact."));
  assert.ok(told.length > 0, JSON.stringify(stack.main.commands.slice(-20)));
  if (told[0].cmd === "post_notification") assert.equal(told[0].args.title, "Verified overnight");
});

test("a drive whose cadence is every connect is snapshotted when it is mounted again", { skip }, async () => {
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/hard_drives?id=eq.${driveId}`, { snapshot_cadence: "connect" });
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const count = async () => (await rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`)).length;
  const before = await count();
  await new Promise((r) => setTimeout(r, 2000));
  run("umount", [vol.mount]);
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await count(), before);
  run("mount", ["-t", "ext4", vol.device, vol.mount]);
  await until("the snapshot on connect", async () => (await count()) === before + 1);
});

test("a drive's schedule dialog writes its cadence and says when nothing can run", { skip }, async () => {
  const [{ id: shelfId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives",
    { label: "SHELF", volume_uuid: "00000000-0000-4000-8000-00000000beef", customer_id: userId });
  await library.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const openSchedule = async (id) => {
    await library.evaluate((d) => { window.location.hash = `#/drive/${d}/overview`; }, id);
    await library.getByRole("button", { name: "More" }).click();
    await library.getByRole("menuitem", { name: "Snapshot schedule…" }).click();
    const dialog = library.getByTestId("schedule-dialog");
    await dialog.waitFor();
    return dialog;
  };
  try {
    let dialog = await openSchedule(shelfId);
    const line = () => dialog.getByTestId("schedule-line").textContent();
    await until("the line of a drive never snapshotted", async () => (await line()) === "Never snapshotted.");
    await dialog.getByLabel("Snapshot this drive").selectOption("weekly");
    await until("the cadence stored", async () =>
      (await rest(`/rest/v1/hard_drives?id=eq.${shelfId}&select=snapshot_cadence`))[0]?.snapshot_cadence === "weekly");
    assert.equal(await line(), "Never snapshotted. Not connected, so nothing will run until you plug it in.");
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });

    // The connected drive, snapshotted above on its own "connect" cadence.
    dialog = await openSchedule(driveId);
    assert.equal(await dialog.getByLabel("Snapshot this drive").inputValue(), "connect");
    await until("the last check", async () => /^Last checked (today|yesterday|\d+ days ago)\.$/.test(await line()));
  } finally {
    await library.evaluate(() => (window.location.hash = "#/settings"));
  }
});
