// A drive compared with its copy live: two loop-mounted ext4 volumes of 1,000,000 files each
// (sparse files; the copy misses 1 %, holds 1 % in moved folders and a few files of another
// size), compared by the Backups tab of the real headless agent (runBackupChecks: both live
// reads, the comparison and its recording in the stand-in), beside
// `rsync -rn --size-only --itemize-changes` between the two mounts, alternating, several pairs.
// Each of our runs starts from a reloaded page (no cached reads) and ends when the stand-in holds
// the check of that run. Needs root (loop devices) and build/ with the agent.
//   node bench/backups/live_volumes.mjs [files] [pairs]
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const top = resolve(new URL(".", import.meta.url).pathname, "../..");
const { startStack, serviceCall, seedUser } = await import(join(top, "tests/e2e/agent.mjs"));
const files = Number(process.argv[2] ?? 1_000_000);
const pairs = Number(process.argv[3] ?? 5);
const work = mkdtempSync(join(tmpdir(), "fc-backups-live-"));
const volumes = join(work, "Volumes");
const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
const vols = [];

function volume(label) {
  const image = join(work, `${label}.img`);
  const mount = join(volumes, label);
  run("truncate", ["-s", "2G", image]);
  run("mkfs.ext4", ["-q", "-F", "-m", "0", "-N", String(files + 50_000), "-E", "nodiscard", "-L", label, image]);
  const uuid = run("blkid", ["-s", "UUID", "-o", "value", image]);
  const device = run("losetup", ["-f", "--show", image]);
  run("mkdir", ["-p", mount]);
  run("mount", ["-t", "ext4", device, mount]);
  rmSync(join(mount, "lost+found"), { recursive: true, force: true });
  const v = { label, mount, uuid, device };
  vols.push(v);
  return v;
}

// The trees: 1,000 files a folder, sizes from a fixed sequence; "bk" leaves out every 100th
// file, puts every 100th (offset 2) in "<folder>_moved" and gives a few another size.
const maker = `
import os, sys
root, files, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for k in range(files):
    f, i = divmod(k, 1000)
    band = k % 100
    d = "Reel%d" % f
    size = 1000 + (k * 7919) % 1000003
    if kind == "bk":
        if band == 1: continue
        if band == 2: d += "_moved"
        if k % 200000 == 7: size += 1
    p = os.path.join(root, d)
    if i == 0 or (kind == "bk" and band == 2 and not os.path.isdir(p)): os.makedirs(p, exist_ok=True)
    name = os.path.join(p, "A%d_C%d.mov" % (f, i))
    fd = os.open(name, os.O_CREAT | os.O_WRONLY, 0o644)
    os.ftruncate(fd, size)
    os.close(fd)
`;
writeFileSync(join(work, "make.py"), maker);

let stack;
try {
  const src = volume("SRC");
  const bk = volume("BKP");
  console.log(`making ${files} files on each volume...`);
  const t0 = Date.now();
  const codes = await Promise.all([["src", src], ["bk", bk]].map(([kind, v]) => new Promise((res) =>
    spawn("python3", [join(work, "make.py"), v.mount, String(files), kind], { stdio: "inherit" }).on("exit", res))));
  if (codes.some((c) => c !== 0)) throw new Error("making the trees failed");
  run("sync", []);
  console.log(`made in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  const rest = (m, p, b) => serviceCall(stack.hosted, m, p, b);
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [s] = await rest("POST", "/rest/v1/hard_drives", { label: "SRC", volume_uuid: src.uuid, customer_id: me.id });
  const [b] = await rest("POST", "/rest/v1/hard_drives", { label: "BKP", volume_uuid: bk.uuid, customer_id: me.id });
  const [link] = await rest("POST", "/rest/v1/drive_backups", { source_drive_id: s.id, backup_drive_id: b.id, status: "active" });
  const page = stack.library.page;
  const readAt = async () => (await rest("GET", `/rest/v1/drive_backups?id=eq.${link.id}&select=copy_last_read_at,last_check`))[0];

  const ours = [];
  const theirs = [];
  let check = null;
  for (let i = 0; i < pairs; i++) {
    const before = (await readAt()).copy_last_read_at;
    await page.goto("about:blank");
    await page.goto(stack.agent.pages.library);
    await page.locator(".lib-rail").waitFor({ timeout: 60_000 });
    const start = Date.now();
    await page.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, s.id);
    for (;;) {
      const r = await readAt();
      if (r.copy_last_read_at && r.copy_last_read_at !== before && r.last_check) {
        check = r.last_check;
        break;
      }
      if (Date.now() - start > 600_000) throw new Error("no check recorded");
      await new Promise((res) => setTimeout(res, 200));
    }
    ours.push(Date.now() - start);
    const t = process.hrtime.bigint();
    const r = spawnSync("rsync", ["-rn", "--size-only", "--itemize-changes", src.mount + "/", bk.mount + "/"], { stdio: ["ignore", "ignore", "inherit"] });
    theirs.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (r.status !== 0) throw new Error("rsync failed");
    console.log(`pair ${i + 1}: ours ${ours[i]} ms, rsync ${theirs[i].toFixed(0)} ms`);
  }
  const ratios = ours.map((o, i) => o / theirs[i]).sort((a, b2) => a - b2);
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  console.log(`files: ${files} a volume; check: ${JSON.stringify({ total: check.files_total, matched: check.files_matched, missing: check.files_missing, differ: check.files_differ, elsewhere: check.files_elsewhere })}`);
  console.log("pair  tab_ms  rsync_ms  ratio");
  ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${String(o).padStart(6)}  ${theirs[i].toFixed(0).padStart(8)}  ${(o / theirs[i]).toFixed(2)}`));
  console.log(`median ratio ${med(ours.map((o, i) => o / theirs[i])).toFixed(2)} (range ${ratios[0].toFixed(2)}–${ratios[ratios.length - 1].toFixed(2)}); median ours ${med(ours)} ms, rsync ${med(theirs).toFixed(0)} ms`);
} finally {
  await stack?.stop();
  for (const v of vols) {
    try { run("umount", ["-l", v.mount]); } catch { /* not mounted */ }
    try { run("losetup", ["-d", v.device]); } catch { /* gone */ }
  }
  rmSync(work, { recursive: true, force: true });
}
