// A copy to a backup whose agent is killed (SIGKILL) while it copies, end to end: a loop-mounted
// ext4 card of 300 files and an ext4 backup matched to records of the seeded user. After the
// restart the Backups tab offers the files the killed run did not land, a second run copies
// them, and the backup's list names every file of the card, each with the card's checksum.
// Needs root; skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { binDir, canLoopMount, freeLocalPort, killAndRestartAgent, loopVolume, seedUser, serviceCall, startStack, until } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# backupcopy-killed: skipped, ${skip}`);

const FILES = 300;
const rel = (i) => `Rolls/R${String(Math.floor(i / 100)).padStart(2, "0")}/f${String(i).padStart(3, "0")}.mov`;

let work;
let volumes;
let stack;
let agentEnv;
const vols = {};
const ids = {};

const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);
const library = () => stack.library.page;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-backupkilled-"));
  volumes = join(work, "Volumes");
  vols.CARD = loopVolume(volumes, "CARD", 400);
  vols.BK = loopVolume(volumes, "BK", 2800);
  for (let i = 0; i < FILES; i++) {
    const p = join(vols.CARD.mount, rel(i));
    mkdirSync(join(p, ".."), { recursive: true });
    const bytes = Buffer.alloc(512 * 1024, i % 251);
    bytes.writeUInt32BE(i, 0);
    writeFileSync(p, bytes);
  }
  agentEnv = { FC_HEADLESS_PORT: String(await freeLocalPort()) };
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") }, agentEnv });
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [bk] = await rest("POST", "/rest/v1/hard_drives", { label: "BK", volume_uuid: vols.BK.uuid, customer_id: me.id });
  ids.card = card.id;
  await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: bk.id, status: "active", created_by: me.id });
  await stack.main.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function copyStart() {
  await library().evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, ids.card);
  const tab = library().getByTestId("backups-tab");
  await tab.waitFor();
  await library().evaluate(() => window.dispatchEvent(new Event("focus")));
  const card = tab.getByTestId("copy-card");
  const start = card.getByTestId("copy-start");
  await start.waitFor().catch(async (e) => {
    console.log("# tab:", await tab.textContent(), stack.library.problems);
    throw e;
  });
  return { card, start };
}

// The XXH64 of each path, as `xxhsum -H64` prints it, in one run.
const sums = (paths) =>
  execFileSync("xxhsum", ["-H64", ...paths], { encoding: "utf8" }).trim().split("\n").map((l) => l.split(/\s+/)[0].toLowerCase());

test("a copy killed mid-way and a second run: the backup's list names every file of the card", { skip }, async () => {
  const first = await copyStart();
  assert.match(await first.start.textContent(), new RegExp(`^Copy ${FILES} files `));
  // The agent dies the moment the copy has landed 40 files, from the page that follows it.
  await library().exposeFunction("__fcKillAgent", () => process.kill(stack.agent.pid, "SIGKILL"));
  await library().evaluate(() => {
    let killed = false;
    void window.fcShell.listen("backupcopy://progress", ({ payload }) => {
      if (killed || (payload?.files_done ?? 0) < 40) return;
      killed = true;
      void window.__fcKillAgent();
    });
  });
  let dead = false;
  void stack.agent.exited.then(() => (dead = true));
  await first.start.click();
  await until("the agent killed mid-copy", () => dead, 120_000);
  await killAndRestartAgent(stack, { volumesRoot: volumes, env: agentEnv });

  // Every file the killed run left under its real name is the card's.
  const landed = Array.from({ length: FILES }, (_, i) => rel(i)).filter((r) => existsSync(join(vols.BK.mount, r)));
  assert.ok(landed.length >= 40 && landed.length < FILES, `the first run was stopped mid-way (${landed.length} files on BK)`);
  assert.deepEqual(sums(landed.map((r) => join(vols.BK.mount, r))), sums(landed.map((r) => join(vols.CARD.mount, r))));
  assert.deepEqual(readdirSync(vols.BK.mount).filter((f) => f.endsWith(".mhl")), [], "the killed run wrote no list");

  const second = await copyStart();
  const offer = await second.start.textContent();
  const offered = Number(/^Copy (\d+) files? /.exec(offer)?.[1]);
  assert.equal(offered, FILES - landed.length, `the second run offers what the first did not land: ${offer}`);
  await second.start.click();
  const outcome = second.card.getByTestId("copy-outcome");
  await outcome.waitFor().catch(async (e) => {
    console.log("# card:", await second.card.textContent(), JSON.stringify(stack.library.commands.slice(-10)).slice(0, 3000));
    throw e;
  });
  assert.equal(await outcome.textContent(), `Copied ${offered} files.`);

  const mhl = readdirSync(vols.BK.mount).filter((f) => /^CARD_fennelcrag_\d{8}_\d{6}\.mhl$/.test(f));
  assert.equal(mhl.length, 1, `one list at the backup's root: ${readdirSync(vols.BK.mount)}`);
  const text = readFileSync(join(vols.BK.mount, mhl[0]), "utf8");
  const expected = [...text.matchAll(/<file>([^<]+)<\/file>[\s\S]*?<size>(\d+)<\/size>[\s\S]*?<xxhash64be>([0-9a-f]{16})<\/xxhash64be>/g)]
    .map(([, path, size, xxhash64]) => ({ path, size: Number(size), xxhash64 }));
  const all = Array.from({ length: FILES }, (_, i) => rel(i));
  assert.deepEqual(expected.map((e) => e.path).sort(), all);
  const card = sums(expected.map((e) => join(vols.CARD.mount, e.path)));
  expected.forEach((e, k) => assert.equal(e.xxhash64, card[k], e.path));
  const answer = JSON.parse(execFileSync(join(binDir, "fc-invoke"), ["verify_mhl", JSON.stringify({ mountPoint: vols.BK.mount, expected })],
    { encoding: "utf8", env: { ...process.env, FC_VOLUMES_ROOT: volumes } }));
  assert.equal(answer.ok?.ok, FILES, JSON.stringify(answer).slice(0, 600));
});
