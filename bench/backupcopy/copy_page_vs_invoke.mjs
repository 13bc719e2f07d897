// Copying clips to a backup from the page against the same copy through fc-invoke: a
// loop-mounted ext4 card of `clips` files of `mib` MiB each (default 500 × 8 MiB, 4 GiB) and an
// empty ext4 backup, records of the stand-in's seeded user, the real headless agent and its
// pages in Chromium. The page's copy is the copy card's button to its outcome (read-back on,
// the MHL written, as a camera card copies); fc-invoke runs `copy_backup_files` with the
// arguments the page sent (`@file`). The backup is emptied between runs; the runs alternate
// after one unmeasured page copy. Each run starts with the agent idle: after a page copy the
// snapshot it asks of the backup (which reads every copied file) runs to its end before the
// backup is emptied, and no drive task holds the one-task lock, so neither side's copy shares
// the disks with the other's after-work. Also the page's longest main-thread task during each
// copy (Chrome's long tasks). Needs root (loop mounts).
//   node bench/backupcopy/copy_page_vs_invoke.mjs [clips] [mib] [pairs]
import { spawnSync } from "node:child_process";
import { randomFillSync } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, rmSync, writeSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binDir, loopVolume, seedUser, serviceCall, startStack, until } from "../../tests/e2e/agent.mjs";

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
  const main = stack.main.page;
  // The drive tasks' ends, as the popover announces them.
  await main.evaluate(async () => {
    window.__scanStarted = [];
    window.__scanDone = [];
    await window.fcShell.listen("agent://scan-started", (e) => window.__scanStarted.push(e.payload?.driveId ?? ""));
    await window.fcShell.listen("agent://scan-done", (e) => window.__scanDone.push(e.payload?.driveId ?? ""));
  });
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
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Waits until no drive task holds the one-task lock for 3 s on end (the lock both pages
  // share in local storage), then for the backup's change to be announced and read (1.2 s
  // after its last change).
  const idle = async () => {
    let freeSince = Date.now();
    const t0 = Date.now();
    for (;;) {
      const holder = await library.evaluate(() => localStorage.getItem("fc.activeScan"));
      if (holder) freeSince = Date.now();
      else if (Date.now() - freeSince >= 3000) break;
      if (Date.now() - t0 > 600_000) throw new Error(`a drive task still holds the lock: ${holder}`);
      await sleep(250);
    }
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
    // The tab compares again once the emptied backup is read. Each wait gives up after a while
    // and opens the tab afresh (every fifth try on a reloaded page); each try that did not
    // start says what the card showed.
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
        console.log(`  copy try ${tries + 1}: no enabled button; the card reads "${(await cardEl.first().textContent().catch(() => "")).slice(0, 200)}"`);
        await new Promise((r) => setTimeout(r, 2000));
        continue;
      }
      await library.evaluate(() => { window.__longTasks = []; });
      await main.evaluate(() => { window.__scanStarted = []; window.__scanDone = []; });
      // The page's time is taken in the page, from the button's click to the outcome's first
      // showing: a Playwright wait notices the outcome only at its next poll (up to 500 ms
      // apart), and its click lands a while after it is asked for.
      await library.evaluate((want) => {
        window.__copyObserver?.disconnect();
        const outcome = '[data-testid="copy-card"] [data-testid="copy-outcome"]';
        // The outcome of the run before stays on show until the click's render replaces it.
        const t = (window.__copyTimes = { click: null, end: null, before: null });
        window.__copyDone = new Promise((r) => { t.done = r; });
        window.__copyClick ??= (e) => {
          const c = window.__copyTimes;
          if (c.click !== null || !e.target.closest?.('[data-testid="copy-card"] [data-testid="copy-start"]')) return;
          c.click = performance.now();
          c.before = document.querySelector('[data-testid="copy-card"] [data-testid="copy-outcome"]');
          c.errorBefore = document.querySelector('[data-testid="copy-card"] [data-testid="copy-error"]');
        };
        document.addEventListener("click", window.__copyClick, { capture: true });
        window.__copyObserver = new MutationObserver(() => {
          if (t.click === null || t.end !== null) return;
          const el = document.querySelector(outcome);
          if (el && el !== t.before && el.textContent?.includes(want)) {
            t.end = performance.now();
            window.__copyObserver.disconnect();
            t.done();
          }
        });
        window.__copyObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
      }, `Copied ${clips} files.`);
      await start.click({ timeout: 10_000 });
      // Started: the run shows, or has already ended with its outcome. Refused: an error other
      // than one left on show from an earlier try.
      const first = await library.waitForFunction(() => {
        const t = window.__copyTimes;
        if (t.end !== null || document.querySelector('[data-testid="copy-card"] [data-testid="copy-run"]')) return "run";
        const e = document.querySelector('[data-testid="copy-card"] [data-testid="copy-error"]');
        return t.click !== null && e && e !== t.errorBefore ? "error" : null;
      }, null, { timeout: 60_000, polling: 100 }).then((h) => h.jsonValue(), () => "none");
      if (first === "run") break;
      console.log(`  copy try ${tries + 1}: ${first === "error" ? "refused" : "nothing happened"}; the card reads "${(await cardEl.first().textContent().catch(() => "")).slice(0, 200)}"`);
      await new Promise((r) => setTimeout(r, 2000));
    }
    // Waits on the page's own observer: no Playwright wait polls the page (and keeps its
    // frames coming) while the copy runs, as nothing watches fc-invoke's.
    const wait = Number(process.env.FC_BENCH_COPY_WAIT ?? 900_000);
    const ended = await library.evaluate((ms) => Promise.race([window.__copyDone.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]), wait);
    if (!ended) {
      console.log("card:", await cardEl.first().textContent());
      throw new Error(`no outcome after ${wait} ms`);
    }
    const times = await library.evaluate(() => ({ click: window.__copyTimes.click, end: window.__copyTimes.end }));
    if (times.click === null || times.end === null) throw new Error("the page's click or outcome was not seen");
    const ms = times.end - times.click;
    // The native copy's own time, from the agent's log line of it.
    const logged = [...stack.agent.output().matchAll(/backupcopy: \d+ files, [\d.]+ GB in ([\d.]+)s/g)].at(-1);
    const nativeMs = logged ? Number(logged[1]) * 1000 : NaN;
    // The longest task and whose it was ("self": this page's own frame).
    const top = await library.evaluate(() => window.__longTasks.reduce((a, t) => (t.ms > a.ms ? t : a), { ms: 0, name: "" }));
    if (top.ms > 50) console.log(`  longest main-thread task ${top.ms.toFixed(0)} ms (${top.name})`);
    const longest = top.ms;
    const sent = stack.library.commands.filter((c) => c.cmd === "copy_backup_files").at(-1);
    // Untimed: the snapshot the copy asked of the backup runs to its end (when it starts).
    const asked = await until("the backup's snapshot after the copy", () => main.evaluate((id) => window.__scanStarted.includes(id) || window.__scanDone.includes(id), bk.id), 15_000).catch(() => false);
    if (!asked) console.log("  no snapshot of the backup started after the copy");
    else await until("the end of the backup's snapshot", () => main.evaluate((id) => window.__scanDone.includes(id), bk.id), 600_000);
    await idle();
    return { ms, nativeMs, longest, args: sent.args };
  };
  const env = { ...process.env, FC_VOLUMES_ROOT: volumes, HOME: join(work, "home"), XDG_DATA_HOME: join(work, "home/data") };
  const invokeCopy = (argsFile) => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(join(binDir, "fc-invoke"), ["copy_backup_files", "@" + argsFile], { env, encoding: "utf8", maxBuffer: 1 << 30 });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 0) throw new Error(`fc-invoke copy_backup_files: ${r.stdout.slice(0, 500)}`);
    const answer = JSON.parse(r.stdout).ok;
    if (answer.copied.length !== clips) throw new Error(`fc-invoke copied ${answer.copied.length} of ${clips}`);
    return { ms, nativeMs: Number(answer.timings?.wall_ms ?? NaN) };
  };

  // One unmeasured page copy: the arguments fc-invoke replays, and warm caches for both.
  const warm = await pageCopy();
  const argsFile = join(work, "copy.json");
  writeFileSync(argsFile, JSON.stringify(warm.args));
  console.log(`clips: ${clips} × ${mib} MiB; workers ${warm.args.workers}; readBack ${warm.args.readBack}`);
  empty();
  await idle();

  const ours = [];
  const theirs = [];
  const longest = [];
  const native = [];
  for (let i = 0; i < pairs; i++) {
    const runPage = async () => {
      const r = await pageCopy();
      ours.push(r.ms);
      longest.push(r.longest);
      (native[i] ??= {}).page = r.nativeMs;
      empty();
      await idle();
    };
    const runInvoke = async () => {
      const r = invokeCopy(argsFile);
      theirs.push(r.ms);
      (native[i] ??= {}).invoke = r.nativeMs;
      empty();
      await idle();
    };
    if (i % 2 === 0) {
      await runPage();
      await runInvoke();
    } else {
      await runInvoke();
      await runPage();
    }
    console.log(`pair ${i + 1}: page ${ours[i].toFixed(0)} ms, fc-invoke ${theirs[i].toFixed(0)} ms, ratio ${(ours[i] / theirs[i]).toFixed(3)}, longest task ${longest[i].toFixed(0)} ms; the native copy itself ${native[i].page.toFixed(0)} / ${native[i].invoke.toFixed(0)} ms`);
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
