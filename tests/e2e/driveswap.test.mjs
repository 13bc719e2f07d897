// One volume unmounted and another mounted at once at the same folder, as a user swapping
// backup drives does: the library shows the facts of the volume now there, whether it was open
// during the swap or opened after it. Real loop-mounted ext4 volumes, the real agent and
// stand-in. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, startStack, until, WAIT_MS } from "./agent.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount ext4 volumes";
if (skip) console.log(`# driveswap: skipped, ${skip}`);

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();

let work;
let stack;
let mount;
let current = null; // { device } of the volume mounted now
const images = {};

// The image is formatted beforehand, so the swap itself is over in a few milliseconds.
function image(name, mib) {
  const file = join(work, `${name}.img`);
  run("truncate", ["-s", `${mib}M`, file]);
  run("mkfs.ext4", ["-q", "-F", "-E", "nodiscard", "-L", "BACKUP", file]);
  images[name] = file;
}

function swapTo(name) {
  if (current) {
    run("umount", [mount]);
    run("losetup", ["-d", current.device]);
  }
  const device = run("losetup", ["-f", "--show", images[name]]);
  run("mount", ["-t", "ext4", device, mount]);
  current = { device };
  const [blocks, size] = run("stat", ["-f", "-c", "%b %S", mount]).split(" ").map(Number);
  return blocks * size;
}

// The library's sizes: decimal units, one decimal.
function decimal(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

const rowText = () => stack.library.page.locator(`.lib-drive[data-mount="${mount}"]`).innerText({ timeout: 2000 });

async function shows(total) {
  const want = `free of ${decimal(total)}`;
  await until(`the library showing "${want}"`, async () => (await rowText()).includes(want), 20_000).catch(() => {});
  const text = await rowText().catch(() => "");
  assert.ok(text.includes(want), `the connected drive reads "${text}", not "${want}"`);
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-driveswap-"));
  const volumes = join(work, "Volumes");
  mount = join(volumes, "BACKUP");
  mkdirSync(mount, { recursive: true });
  image("small", 48);
  image("large", 160);
  image("middle", 96);
  swapTo("small");
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
});

after(async () => {
  await stack?.stop();
  if (current) {
    try { run("umount", ["-l", mount]); } catch { /* gone */ }
    try { run("losetup", ["-d", current.device]); } catch { /* gone */ }
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a volume swapped at the same folder shows its own size, live and after the library is reopened", { skip, timeout: 3 * WAIT_MS }, async () => {
  const page = stack.library.page;
  await page.evaluate(() => { location.hash = "#/"; });
  await shows(Number(run("stat", ["-f", "-c", "%b", mount])) * Number(run("stat", ["-f", "-c", "%S", mount])));

  // Open during the swap: the agent announces it and the library reads the volumes again.
  const large = swapTo("large");
  await shows(large);

  // Closed during the swap: what the library stored is only a first paint.
  const url = page.url();
  await until("the library storing the volume it shows", async () =>
    (await page.evaluate(() => localStorage.getItem("fc_lib_cache_v1") ?? "")).includes(`"total_bytes":${large}`), 20_000);
  await page.goto("about:blank");
  const middle = swapTo("middle");
  await page.goto(url);
  await page.locator(".lib-rail").waitFor();
  await shows(middle);
});
