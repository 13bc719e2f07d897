// Copying clips to a backup from the page against the same copy through fc-invoke: a
// loop-mounted ext4 card of `clips` files of `mib` MiB each (default 500 × 8 MiB, 4 GiB) and an
// empty ext4 backup, records of the stand-in's seeded user, the real headless agent and its
// pages in Chromium. The page's copy is the copy card's button to its outcome (read-back on,
// the MHL written, as a camera card copies); fc-invoke runs `copy_backup_files` with the
// arguments the page sent (`@file`). The backup is emptied between runs; the runs alternate
// after one unmeasured page copy. Also the page's longest main-thread task during each copy
// (Chrome's long tasks). Needs root (loop mounts).
//   node bench/backupcopy/copy_page_vs_invoke.mjs [clips] [mib] [pairs]
import { spawnSync } from "node:child_process";
import { randomFillSync } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, rmSync, writeSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binDir, loopVolume, seedUser, serviceCall, startStack } from "../../tests/e2e/agent.mjs";

if (process.getuid?.() !== 0) {
  console.log("copy bench: needs root to loop-mount the volumes");
  process.exit(0);
}
const clips = Number(process.argv[2] ?? 500);
const mib = Number(process.argv[3] ?? 8);
const pairs = Number(process.argv[4] ?? 5);
const total = clips * mib;
const work = mkdtempSync(join(process.env.FC_BENCH_DIR ?? "/var/tmp", "fc-copy-bench-"));
const volumes = join(work, "Volumes");
mkdirSync(volumes, { recursive: true });
const vols = {};
let stack;
const cleanup = async () => {
  await stack?.stop();
  for (const v of Object.values(vols)) v.remove();
  rmSync(work, { recursive: true, force: true });
};

try {
  vols.CARD = loopVolume(volumes, "CARD", total + Math.max(200, total / 10));
  // The copy keeps 2 GiB free on the destination.
  vols.BK = loopVolume(volumes, "BK", total + 2560 + Math.max(300, total / 10));
  const buf = Buffer.alloc(1 << 20);
  for (let c = 0; c < clips; c++) {
    const dir = join(vols.CARD.mount, "DCIM", `A${String(Math.floor(c / 100)).padStart(3, "0")}`);
    if (c % 100 === 0) mkdirSync(dir, { recursive: true });
    const fd = openSync(join(dir, `C${String(c).padStart(4, "0")}.mov`), "w");
    for (let m = 0; m < mib; m++) writeSync(fd, randomFillSync(buf));
    closeSync(fd);
  }
  spawnSync("sync");

  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  const library = stack.library.page;
  const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);
  const [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  const [card] = await rest("POST", "/rest/v1/hard_drives", { label: "CARD", volume_uuid: vols.CARD.uuid, customer_id: me.id, media_kind: "camera_card" });
  const [bk] = await rest("POST", "/rest/v1/hard_drives", { label: "BK", volume_uuid: vols.BK.uuid, customer_id: me.id });
  await rest("POST", "/rest/v1/drive_backups", { source_drive_id: card.id, backup_drive_id: bk.id, status: "active", created_by: me.id });
  await stack.main.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));

  const empty = () => {
    for (const f of readdirSync(vols.BK.mount)) rmSync(join(vols.BK.mount, f), { recursive: true, force: true });
    spawnSync("sync");
  };
  const openTab = async () => {
    await library.evaluate((id) => { location.hash = `#/drive/${id}/backups`; }, card.id);
    await library.getByTestId("backups-tab").waitFor({ timeout: 60_000 });
    await library.evaluate(() => {
      window.__longTasks = [];
      if (window.__longTaskObserver) return;
      window.__longTaskObserver = new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__longTasks.push({ ms: e.duration, name: e.name }); });
      window.__longTaskObserver.observe({ type: "longtask", buffered: true });
    });
  };
  const pageCopy = async () => {
    const cardEl = library.getByTestId("copy-card");
    const start = cardEl.getByTestId("copy-start").filter({ hasText: new RegExp(`^Copy ${clips} files`) });
    // The tab compares again once the emptied backup is read; the quiet snapshot a copy asks of
    // its destination holds the one-task lock for a while after it, and the button answers
    // "... is still running" until it ends. Each wait gives up after a while and opens the tab
    // afresh.
    let t0;
    for (let tries = 0; ; tries++) {
      if (tries > 30) throw new Error("the page's copy did not start");
      if (tries > 0 && tries % 5 === 0) {
        await library.reload();
        await library.locator(".lib-rail").waitFor({ timeout: 60_000 });
      }
      await openTab();
      await library.evaluate(() => window.dispatchEvent(new Event("focus")));
      const shown = await start.waitFor({ timeout: 60_000 }).then(() => true, () => false);
      if (!shown || !(await start.isEnabled())) {
        await new Promise((r) => setTimeout(r, 2000));
        continue;
      }
      await library.evaluate(() => { window.__longTasks = []; });
      t0 = process.hrtime.bigint();
      await start.click({ timeout: 10_000 });
      const first = await Promise.race([
        cardEl.getByTestId("copy-run").waitFor({ timeout: 60_000 }).then(() => "run"),
        cardEl.getByTestId("copy-error").waitFor({ timeout: 60_000 }).then(() => "error"),
      ]).catch(() => "none");
      if (first === "run") break;
      await new Promise((r) => setTimeout(r, 2000));
    }
    await cardEl.getByTestId("copy-outcome").filter({ hasText: `Copied ${clips} files.` }).waitFor({ timeout: Number(process.env.FC_BENCH_COPY_WAIT ?? 900_000) }).catch(async (e) => {
      console.log("card:", await cardEl.textContent());
      throw e;
    });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    // The longest task and whose it was ("self": this page's own frame).
    const top = await library.evaluate(() => window.__longTasks.reduce((a, t) => (t.ms > a.ms ? t : a), { ms: 0, name: "" }));
    if (top.ms > 50) console.log(`  longest main-thread task ${top.ms.toFixed(0)} ms (${top.name})`);
    const longest = top.ms;
    const sent = stack.library.commands.filter((c) => c.cmd === "copy_backup_files").at(-1);
    return { ms, longest, args: sent.args };
  };
  const env = { ...process.env, FC_VOLUMES_ROOT: volumes, HOME: join(work, "home"), XDG_DATA_HOME: join(work, "home/data") };
  const invokeCopy = (argsFile) => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(join(binDir, "fc-invoke"), ["copy_backup_files", "@" + argsFile], { env, encoding: "utf8", maxBuffer: 1 << 30 });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 0) throw new Error(`fc-invoke copy_backup_files: ${r.stdout.slice(0, 500)}`);
    const copied = JSON.parse(r.stdout).ok.copied.length;
    if (copied !== clips) throw new Error(`fc-invoke copied ${copied} of ${clips}`);
    return ms;
  };

  // One unmeasured page copy: the arguments fc-invoke replays, and warm caches for both.
  const warm = await pageCopy();
  const argsFile = join(work, "copy.json");
  writeFileSync(argsFile, JSON.stringify(warm.args));
  console.log(`clips: ${clips} × ${mib} MiB; workers ${warm.args.workers}; readBack ${warm.args.readBack}`);
  empty();

  const ours = [];
  const theirs = [];
  const longest = [];
  for (let i = 0; i < pairs; i++) {
    const runPage = async () => {
      const r = await pageCopy();
      ours.push(r.ms);
      longest.push(r.longest);
      empty();
    };
    const runInvoke = () => {
      theirs.push(invokeCopy(argsFile));
      empty();
    };
    if (i % 2 === 0) {
      await runPage();
      runInvoke();
    } else {
      runInvoke();
      await runPage();
    }
    console.log(`pair ${i + 1}: page ${ours[i].toFixed(0)} ms, fc-invoke ${theirs[i].toFixed(0)} ms, ratio ${(ours[i] / theirs[i]).toFixed(3)}, longest task ${longest[i].toFixed(0)} ms`);
  }
  const ratios = ours.map((o, i) => o / theirs[i]);
  const sorted = [...ratios].sort((a, b) => a - b);
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  console.log("pair  page_ms  fc-invoke_ms  ratio  longest_task_ms");
  ours.forEach((o, i) => console.log(`${String(i + 1).padStart(4)}  ${o.toFixed(0).padStart(7)}  ${theirs[i].toFixed(0).padStart(12)}  ${ratios[i].toFixed(3)}  ${longest[i].toFixed(0).padStart(15)}`));
  console.log(`median ratio ${med(ratios).toFixed(3)} (range ${sorted[0].toFixed(3)}–${sorted[sorted.length - 1].toFixed(3)}); median page ${med(ours).toFixed(0)} ms, fc-invoke ${med(theirs).toFixed(0)} ms; longest main-thread task ${Math.max(...longest).toFixed(0)} ms`);
} finally {
  await cleanup();
}
