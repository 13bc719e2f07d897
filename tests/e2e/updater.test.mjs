// An update offered while a backup copy runs waits for the copy. The test build's agent reads its
// releases from a loopback server here, signed with a minisign key made for the run; it runs from
// a link to the built program in a temporary folder, which the installation replaces. The popover
// checks at the start of its main view; the server holds that check until the library's copy of
// 3,000 small files (one fsync each, so it runs for seconds) holds the one-task lock, then offers
// 1.0.38: the run is put off, nothing is downloaded while the copy runs nor when it ends, and the
// retry 15 minutes later (the popover on Playwright's clock) installs and restarts into the new
// program. Needs root (loop devices) and minisign; skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { binDir, canLoopMount, loopVolume, seedUser, serviceCall, signInThroughPopover, startStack, until } from "./agent.mjs";

let minisign = null;
try {
  minisign = execFileSync("sh", ["-c", "command -v minisign"], { encoding: "utf8" }).trim() || null;
} catch {
  minisign = null;
}
const skip = !canLoopMount ? "needs root to loop-mount ext4 volumes" : !minisign ? "needs minisign (scripts/deps/updater.apt)" : false;
if (skip) console.log(`# updater: skipped, ${skip}`);

let work, server, stack, popover, library, program;
const vols = {};
const release = { version: "1.0.37", held: null, checks: 0 };
const console_ = [];
const FILES = 3000;

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" });
const b64 = (file) => readFileSync(file).toString("base64");

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-updater-"));
  // The release: a program that starts the built agent, packed and signed for 1.0.38.
  const rel = join(work, "rel");
  mkdirSync(rel);
  writeFileSync(join(rel, "fennel-crag"), `#!/bin/sh\nexec "${join(binDir, "fennel-crag")}" "$@"\n`, { mode: 0o755 });
  run("tar", ["-czf", join(work, "update.tar.gz"), "-C", rel, "fennel-crag"]);
  run(minisign, ["-G", "-W", "-p", join(work, "key.pub"), "-s", join(work, "key.sec")]);
  run(minisign, ["-S", "-s", join(work, "key.sec"), "-t", "timestamp:0\tfile:update.tar.gz\tversion:1.0.38",
    "-x", join(work, "update.sig"), "-m", join(work, "update.tar.gz")]);
  const archive = readFileSync(join(work, "update.tar.gz"));
  const signature = b64(join(work, "update.sig"));
  server = createServer(async (req, res) => {
    if (req.url === "/update.tar.gz") return res.end(archive);
    if (req.url !== "/latest.json") return res.writeHead(404).end();
    release.checks++;
    if (release.held) await release.held.promise;
    const url = `http://127.0.0.1:${server.address().port}/update.tar.gz`;
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ version: release.version, notes: "Fixes", pub_date: "2026-12-01T00:00:00Z",
      platforms: { "linux-x86_64": { url, signature }, "linux-aarch64": { url, signature } } }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));

  // The agent runs from a folder of its own: the update replaces that name, not the build's.
  mkdirSync(join(work, "app"));
  program = join(work, "app", "fennel-crag");
  try {
    linkSync(join(binDir, "fennel-crag"), program);
  } catch {
    copyFileSync(join(binDir, "fennel-crag"), program);
  }

  const volumes = join(work, "Volumes");
  vols.CARD = loopVolume(volumes, "CARD", 64);
  vols.BIG = loopVolume(volumes, "BIG", 2400);
  for (let d = 0; d < FILES / 100; d++) {
    mkdirSync(join(vols.CARD.mount, `A${String(d).padStart(3, "0")}`));
    for (let f = 0; f < 100; f++) writeFileSync(join(vols.CARD.mount, `A${String(d).padStart(3, "0")}`, `C${f}.WAV`), Buffer.alloc(2048, d + f));
  }
  stack = await startStack({
    signIn: false, volumesRoot: volumes, popoverClock: true, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") }, agentProgram: program,
    agentEnv: { FC_TEST_UPDATER_ENDPOINT: `http://127.0.0.1:${server.address().port}/latest.json`, FC_TEST_UPDATER_PUBKEY: b64(join(work, "key.pub")) },
  });
  popover = stack.main.page;
  library = stack.library.page;
  popover.on("console", (m) => console_.push(m.text()));
  // Nobody at the keyboard: only the copy can put the update off.
  await fetch(stack.agent.pages.main.replace(/[^/]*$/, "test/idle"), { method: "POST", body: "3600" });
});

after(async () => {
  release.held?.resolve();
  await stack?.stop();
  await new Promise((r) => (server ? server.close(r) : r()));
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("an update offered while a copy runs waits for the copy, then installs and restarts", { skip }, async () => {
  const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id });
  const [big] = await rest("POST", "/rest/v1/hard_drives", { label: "BIG", volume_uuid: vols.BIG.uuid, customer_id: me.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: big.id, status: "active", created_by: me.id });
  let open;
  release.held = { promise: new Promise((r) => (open = r)), resolve: () => open() };
  release.version = "1.0.38";

  // The main view's first check waits at the server while the library starts the copy.
  await signInThroughPopover(popover);
  await popover.getByTestId("popover").waitFor();
  await until("the view's first update check", () => release.checks === 1, 60_000);
  await library.locator(".lib-rail").waitFor();
  await library.evaluate((d) => (location.hash = `#/drive/${d}/backups`), card.id);
  const copyCard = library.locator(`[data-testid="copy-card"][data-link="${link.id}"]`);
  const start = copyCard.getByTestId("copy-start");
  await until("the copy offer", async () => /^Copy 3,?000 files/.test((await start.textContent({ timeout: 1000 })) ?? ""), 20_000).catch(async (e) => {
    console.log("# backups tab:", await library.getByTestId("backups-tab").textContent({ timeout: 1000 }).catch(() => "none"), stack.library.problems);
    throw e;
  });
  await start.click();
  await popover.waitForFunction(() => localStorage.getItem("fc.activeScanKind") === "copy", null, { polling: 20 });
  release.held.resolve();

  const deferred = "Auto-update deferred: Copying to BIG. Trying again in 15 minutes.";
  await until("the deferral", () => console_.includes(deferred), 20_000);
  const installs = () => stack.main.commands.filter((c) => c.cmd === "plugin:updater|download_and_install").length;
  assert.equal(await popover.evaluate(() => localStorage.getItem("fc.activeScanKind")), "copy", "the copy still ran when the update was put off");
  assert.equal(installs(), 0);

  const outcome = copyCard.getByTestId("copy-outcome");
  await outcome.waitFor({ timeout: 120_000 });
  assert.match(await outcome.textContent(), /^Copied 3,?000 files/);
  // After a copy the popover snapshots the backup quietly: that task, too, ends before the retry.
  await until("the backup's snapshot", async () => (await rest("GET", `/rest/v1/drive_scans?drive_id=eq.${big.id}&select=id`)).length > 0, 120_000);
  await until("the lock free", () => popover.evaluate(() => localStorage.getItem("fc.activeScan") === null));
  assert.equal(installs(), 0, "the copy's end installs nothing by itself");
  assert.equal(statSync(program).size, statSync(join(binDir, "fennel-crag")).size);

  // The retry: checks again, installs the signed release in place of the program and restarts.
  const pagesBefore = stack.agent.output().match(/ page at /g).length;
  await popover.clock.runFor(900_000);
  await until("the installation", () => installs() === 1, 60_000);
  await until("the agent's restart", () => stack.agent.output().match(/ page at /g).length >= pagesBefore + 2, 120_000);
  assert.match(readFileSync(program, "utf8"), /^#!\/bin\/sh\nexec /);
  assert.equal(release.checks, 2);
});
