// Faults under faults, end to end on loop-mounted ext4 volumes: a stand-in that comes back
// while a scan waits in the offline queue; an agent killed with its task channel held; a backup
// drive pulled as its copy starts (its label holding bidirectional controls, shown isolated); a
// card pulled as its snapshot starts. A pulled drive is a lazy unmount (`umount -l`), which
// leaves its mount folder behind as an empty folder of this machine's disk. Needs root; skips
// otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, pageState, seedUser, serviceCall, startAgent, startHosted, startStack, until as poll } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# faults: skipped, ${skip}`);

let work;
let volumes;
let dbDir;
let stack;
let port;
const vols = {};
const ids = {};
const NO_STILLS = { enabled: false, framesPerClip: 1, replace: false };
// A backup label holding bidirectional controls: shown isolated, it cannot turn the text around it.
const BK_LABEL = "BK8 \u202egpj.exe\u202c";

const rest = async (method, path, body) => {
  const r = await serviceCall(stack.hosted, method, path, body);
  return typeof r === "string" ? JSON.parse(r) : r;
};
const main = () => stack.main.page;
const library = () => stack.library.page;
const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.main.commands.slice(-30)).slice(0, 5000));
  console.log(stack.main.problems, stack.agent.output().slice(-3000));
});
// A notice the user got: posted through the agent, or shown as a toast in either window.
const said = (text, timeout) => until(`"${text}"`, async () =>
  JSON.stringify(stack.main.commands).includes(text) || JSON.stringify(stack.library.commands).includes(text) ||
  ((await main().textContent("body").catch(() => "")) ?? "").includes(text) ||
  ((await library().textContent("body").catch(() => "")) ?? "").includes(text), timeout);
const scans = (driveId) => rest("GET", `/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id,file_count,verification_status`);
const idle = () => until("the task channel to be free", () => main().evaluate(() => localStorage.getItem("fc.activeScan") === null));
const queueDir = () => join(stack.agent.home, "data/co.fennelcrag.agent/snapshot-queue");
const queuedRows = () => (existsSync(queueDir()) ? readdirSync(queueDir()).filter((n) => n.endsWith(".json") && n !== "index.json") : []);
const requestScan = (driveId) => library().evaluate(([id, t]) => window.fcShell.emit("agent://request-scan", { driveId: id, thumbnails: t }), [driveId, NO_STILLS]);

function freePort() {
  return new Promise((r) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port: p } = s.address();
      s.close(() => r(p));
    });
  });
}

/**
 * Pulls the volume the moment `page` sends the command `cmd` to the agent, and only then lets
 * the command through: the flow began with the drive there and meets it gone.
 */
async function pullOnCommand(page, cmd, vol) {
  const name = `__fcPull_${cmd}`;
  await page.exposeFunction(name, () => {
    execFileSync("umount", ["-l", vol.mount]);
  });
  await page.evaluate(([c, n]) => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (t) {
      if (typeof t === "string" && t.includes(`"cmd":"${c}"`)) {
        WebSocket.prototype.send = send;
        void window[n]().then(() => send.call(this, t));
        return;
      }
      return send.call(this, t);
    };
  }, [cmd, name]);
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-faults-"));
  volumes = join(work, "Volumes");
  dbDir = join(work, "db");
  vols.CARD = loopVolume(volumes, "CARD");
  // A copy keeps 2 GB free on its backup: the backup is large enough for the offer to stand.
  vols.BK = loopVolume(volumes, "BK", 2400);
  for (const d of ["A001", "A002"]) {
    mkdirSync(join(vols.CARD.mount, d), { recursive: true });
    for (let i = 0; i < 5; i++) writeFileSync(join(vols.CARD.mount, d, `c${i}.mov`), Buffer.alloc(50_000 + i, i));
  }
  // Stills: a card of pictures whose stills cannot all fit in a small library volume.
  vols.PICS = loopVolume(volumes, "PICS", 96);
  vols.LIB = loopVolume(volumes, "LIB", 8);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "nullsrc=s=1920x1080,geq=random(1)*255:random(1)*255:random(1)*255",
    "-frames:v", "1", join(vols.PICS.mount, "noise.png")]);
  mkdirSync(join(vols.PICS.mount, "DCIM"));
  for (let i = 0; i < 40; i++) execFileSync("ln", [join(vols.PICS.mount, "noise.png"), join(vols.PICS.mount, "DCIM", `p${String(i).padStart(2, "0")}.png`)]);
  port = await freePort();
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: dbDir }, agentEnv: { FC_HEADLESS_PORT: String(port) } });
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [bk] = await rest("POST", "/rest/v1/hard_drives", { label: BK_LABEL, volume_uuid: vols.BK.uuid, customer_id: me.id });
  ids.card = card.id;
  ids.bk = bk.id;
  const [pics] = await rest("POST", "/rest/v1/hard_drives", { label: "PICS", volume_uuid: vols.PICS.uuid, customer_id: me.id });
  ids.pics = pics.id;
  await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: bk.id, status: "active", created_by: me.id });
  await main().evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  // Matched, not only listed: the cases below stop the service, and a popover that had not read
  // the records by then would know these volumes only as drives to set up.
  for (const v of [vols.CARD, vols.BK, vols.PICS]) {
    await main().locator(`.pop-drive[data-mount="${v.mount}"]`).getByRole("button", { name: "Snapshot" }).waitFor();
  }
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a scan queued while the service was down is sent once it answers again, with no online event", { skip }, async () => {
  await idle();
  await stack.hosted.stop();
  // A task the popover starts by itself meanwhile would make the request wait for it.
  await idle();
  const heard = [];
  const hear = (m) => m.type() !== "log" && heard.push(`${m.type()}: ${m.text().slice(0, 300)}`);
  main().on("console", hear);
  try {
    await requestScan(ids.card);
    await until("the queued row", async () => queuedRows()[0]).catch(async (e) => {
      // What the popover showed and last sent, and what the agent last said, for the next reader.
      e.message += `\n${await pageState(main())}\ncommands: ${JSON.stringify(stack.main.commands.slice(-25)).slice(0, 4000)}`;
      e.message += `\nagent: ${stack.agent.output().slice(-2500)}\npopover console: ${heard.slice(-40).join("\n")}`;
      throw e;
    });
    await said("waiting to sync");
    await idle();
  } finally {
    main().off("console", hear);
    stack.hosted = await startHosted({ env: { FC_HOSTED_DATA_DIR: dbDir } });
  }
  // No "online" event: the service's first answer to the popover's own requests starts the drain.
  await until("the queue to empty", async () => queuedRows().length === 0);
  const rows = await scans(ids.card);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].file_count, 10);
});

test("a scan asked for while the other window holds the task channel waits for it, then runs with the service still down", { skip }, async () => {
  await idle();
  await stack.hosted.stop();
  await idle();
  // The library window holds the channel, as it does during a copy: its keys, with a fresh beat.
  const channel = { "fc.activeScanBeat": String(Date.now()), "fc.activeScanToken": `${Date.now().toString(36)}-00000000`, "fc.activeScanLabel": "A copy", "fc.activeScan": "elsewhere" };
  try {
    await library().evaluate((keys) => { for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v); }, channel);
    await requestScan(ids.card);
    await until("the request to wait", () => main().evaluate(() => (localStorage.getItem("fc_verify_queue") ?? "").includes('"kind":"snapshot"')), 30000);
    assert.equal(queuedRows().length, 0, "nothing ran while the channel was held");
    await library().evaluate((keys) => { for (const k of Object.keys(keys)) localStorage.removeItem(k); }, channel);
    await until("the queued row", async () => queuedRows()[0]);
    await idle();
  } finally {
    stack.hosted = await startHosted({ env: { FC_HOSTED_DATA_DIR: dbDir } });
  }
  await until("the queue to empty", async () => queuedRows().length === 0);
  assert.equal((await scans(ids.card)).length, 2);
});

test("a stills library that fills up: the capture fails in words, and nothing is offered for sync", { skip }, async () => {
  await idle();
  await main().evaluate((path) => window.fcShell.invoke("relocate_thumb_store", { newRoot: path }), vols.LIB.mount);
  await until("the pictures matched in the popover", () => main().locator(`.pop-drive[data-mount="${vols.PICS.mount}"]`).count().then((n) => n > 0));
  await library().evaluate((id) => window.fcShell.emit("agent://request-scan", {
    driveId: id, thumbnails: { enabled: true, framesPerClip: 1, replace: false, hiresTier: "full", anamorphic: "auto" },
  }), ids.pics);
  await said("previews not captured");
  await idle();
  assert.match(JSON.stringify(stack.main.commands) + await library().textContent("body") + await main().textContent("body"), /No space left on device/);
  assert.equal(await library().getByRole("dialog", { name: "Sync stills to your account?" }).count(), 0);
  assert.equal(await library().evaluate(() => Object.keys(localStorage).filter((k) => /offer/i.test(k) && /stills/i.test(k)).length), 0);
});

test("a backup drive pulled as its copy starts gets nothing, and its mount folder is no backup", { skip }, async () => {
  await idle();
  await library().evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const card = library().getByTestId("backups-tab").getByTestId("copy-card");
  const start = card.getByTestId("copy-start");
  await start.waitFor().catch(async (e) => {
    console.log("# tab:", await library().getByTestId("backups-tab").textContent().catch(() => "(none)"), stack.library.problems);
    throw e;
  });
  assert.equal(await start.locator("bdi").textContent(), BK_LABEL, "the copy offer isolates the backup's label");
  const entries = library().getByTestId("backups-tab").getByTestId("backup-entry").locator("strong > bdi");
  assert.ok((await entries.allTextContents()).includes(BK_LABEL), "the Backups tab isolates the backup's label");
  await pullOnCommand(library(), "copy_backup_files", vols.BK);
  await start.click();
  const error = card.getByTestId("copy-error");
  await error.waitFor();
  assert.match(await error.textContent(), /^The backup drive went away\./);
  await idle();
  assert.deepEqual(readdirSync(vols.BK.mount), [], "nothing was written into the folder the drive was mounted on");
  assert.equal((await scans(ids.bk)).length, 0, "the folder left behind was not snapshotted as the backup");
});

test("a card pulled as its snapshot starts is no snapshot: nothing saved or queued, and the user is told", { skip }, async () => {
  await idle();
  const before = (await scans(ids.card)).length;
  await pullOnCommand(main(), "snapshot_and_hash", vols.CARD);
  try {
    await requestScan(ids.card);
    // The title of the notice, or its toast when a window is in front.
    await said("snapshot stopped");
    await idle();
    assert.equal((await scans(ids.card)).length, before);
    assert.deepEqual(queuedRows(), []);
  } finally {
    // Plugged in again for the next case.
    await idle().catch(() => {});
    execFileSync("mount", ["-t", "ext4", vols.CARD.device, vols.CARD.mount]);
  }
});

test("an agent killed with the task channel held: the next run releases it at start", { skip }, async () => {
  await idle();
  // The killed run's channel, still beating from a page of that run left open.
  await library().evaluate(() => {
    const token = Date.now().toString(36) + "-killedrn";
    for (const [k, v] of [["fc.activeScanToken", token], ["fc.activeScanBeat", String(Date.now())], ["fc.activeScanDeep", "0"],
      ["fc.activeScanLabel", "Copying to BK"], ["fc.activeScanKind", "copy"], ["fc.activeScan", "x"]]) localStorage.setItem(k, v);
    window.__zombie = setInterval(() => {
      if (localStorage.getItem("fc.activeScanToken") === token) localStorage.setItem("fc.activeScanBeat", String(Date.now()));
    }, 5000);
  });
  process.kill(stack.agent.pid, "SIGKILL");
  await stack.agent.exited;
  const home = stack.agent.home;
  stack.agent = await startAgent({ home, volumesRoot: volumes, env: { FC_HEADLESS_PORT: String(port) } });
  const before = (await scans(ids.card)).length;
  await main().goto(stack.agent.pages.main);
  await main().getByTestId("popover").waitFor();
  await main().locator(`.pop-drive[data-mount="${vols.CARD.mount}"]`).getByRole("button", { name: "Snapshot" }).waitFor();
  await main().evaluate(([id, t]) => window.fcShell.emit("agent://request-scan", { driveId: id, thumbnails: t }), [ids.card, NO_STILLS]);
  // The snapshot runs at once instead of waiting behind the killed run's copy.
  await until("the new snapshot row", async () => (await scans(ids.card)).length > before);
  await library().evaluate(() => clearInterval(window.__zombie));
});
