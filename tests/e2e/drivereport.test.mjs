// Drive reports in the pages end to end: a loop-mounted ext4 volume holding clips made by ffmpeg
// (one with drop-frame timecode from 01:00:00;00, one whose name carries ' " < > &), matched to a
// record of the seeded user with custody events. The Reports tab explains what "Create report"
// needs, snapshots the drive, then runs reports: certified by the stand-in, built here when only
// "issue-report" is unreachable (the PDF read back by qpdf and poppler), refused for long notes,
// queued behind a running task; and share links made, opened on the stand-in's share site,
// refused when wrong, revoked or expired, and deleted. Needs root (loop devices); skips otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { canLoopMount, loopVolume, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

const skip = canLoopMount ? false : "needs root to loop-mount an ext4 volume";
if (!canLoopMount) console.log("# drive reports: skipped, needs root to loop-mount an ext4 volume");

const LABEL = "Day 3 / A001 (B-cam)";
const ODD_NAME = `it's "a" <b> & c.mov`;
let work, volumes, vol, stack, main, library, driveId, offlineId, userId;

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" });
const rest = (path) => serviceCall(stack.hosted, "GET", path);
const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));
const idle = () => until("the task channel to be free", () => main.evaluate(() => localStorage.getItem("fc.activeScan") === null));
const pdfsOnVolume = () => readdirSync(vol.mount).filter((n) => n.endsWith(".pdf")).sort();
const jobs = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("fc.reportJobs") ?? "[]"));

function makeClips(mount) {
  const clip = (path, extra) => run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30000/1001", "-t", "2",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", ...extra, path]);
  mkdirSync(join(mount, "A001"));
  mkdirSync(join(mount, "B001"));
  clip(join(mount, "A001", "A001C001_DF.mov"), ["-timecode", "01:00:00;00"]);
  clip(join(mount, "B001", ODD_NAME), []);
  writeFileSync(join(mount, "A001", "notes.txt"), "slate notes\n");
}

async function openReports(id) {
  await library.evaluate((d) => (window.location.hash = `#/drive/${d}/reports`), id);
  await library.getByTestId("drive-report").waitFor();
}

/** Opens the wizard, sets it up and presses Generate. */
async function generate({ contactSheet = false, notes = "", csv = false, share = null } = {}) {
  // The dialog of an earlier run would cover the tab.
  const earlier = library.getByTestId("report-result");
  while (await earlier.count()) await earlier.getByRole("button", { name: "Dismiss" }).click();
  const card = library.getByTestId("drive-report");
  await until("Create report to work", async () => (await card.getByRole("button", { name: "Create report" }).getAttribute("data-blocked")) === "false");
  await card.getByRole("button", { name: "Create report" }).click();
  const wiz = library.getByTestId("report-wizard");
  await wiz.getByRole("switch", { name: /Contact sheet/ }).waitFor();
  await checkDialogLooks(library, "report-wizard", '[data-testid="report-wizard"]');
  if (!contactSheet) await wiz.getByRole("switch", { name: /Contact sheet/ }).uncheck();
  if (notes) await wiz.getByRole("textbox").fill(notes);
  await wiz.getByRole("button", { name: "Next" }).click();
  if (contactSheet) await wiz.getByRole("button", { name: "Next" }).click();
  await wiz.getByText("Save to").waitFor();
  if (csv) await wiz.getByRole("switch", { name: /CSV clip list/ }).check();
  if (share) {
    await wiz.getByRole("switch", { name: /Password share link/ }).check();
    assert.equal(await wiz.getByRole("button", { name: "Generate" }).isDisabled(), true, "Generate waits for a password");
    await wiz.getByPlaceholder("set a password").fill(share);
  }
  await wiz.getByRole("button", { name: "Generate" }).click();
  await wiz.waitFor({ state: "detached" });
}

async function resultLines() {
  const dialog = library.getByTestId("report-result");
  await dialog.waitFor();
  await checkDialogLooks(library, "report-result", '[data-testid="report-result"]');
  return (await dialog.locator("p").allTextContents()).map((s) => s.trim());
}

before(async () => {
  if (!canLoopMount) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-drivereport-"));
  volumes = join(work, "Volumes");
  vol = loopVolume(volumes, "SHOOT");
  makeClips(vol.mount);
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  main = stack.main.page;
  library = stack.library.page;
  [{ id: userId }] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  [{ id: driveId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: LABEL, volume_uuid: vol.uuid, customer_id: userId });
  [{ id: offlineId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "Shelf 9", customer_id: userId });
  for (const [i, type] of ["created", "checked_in"].entries()) {
    await serviceCall(stack.hosted, "POST", "/rest/v1/drive_custody_events",
      { drive_id: driveId, event_type: type, description: `Custody step ${i + 1}`, actor_id: userId });
  }
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("Create report explains what it needs; a snapshot makes it work", { skip }, async () => {
  await openReports(offlineId);
  await library.getByTestId("drive-report").getByRole("button", { name: "Create report" }).click();
  await library.getByText("Connect the drive to create a report.").waitFor();
  assert.equal(await library.getByTestId("report-wizard").count(), 0);

  await openReports(driveId);
  await library.getByRole("button", { name: "Eject" }).waitFor();
  await library.getByTestId("drive-report").getByRole("button", { name: "Create report" }).click();
  await library.getByText("Snapshot this drive first — a report needs its file list.").waitFor();
  assert.equal(await library.getByTestId("report-wizard").count(), 0);
  const shares = library.getByTestId("share-links");
  await shares.getByRole("button", { name: "Create share link" }).click();
  await shares.getByText("Snapshot this drive and let it sync online, then you can share it.").waitFor();

  await main.evaluate((id) => window.fcShell.emit("agent://request-scan",
    { driveId: id, deep: false, thumbnails: { enabled: false, framesPerClip: 1, replace: false } }), driveId);
  await until("the synced scan", async () => (await rest(`/rest/v1/drive_scans?drive_id=eq.${driveId}&select=id`)).length === 1);
  await idle();
  await library.reload();
  await library.waitForFunction(() => window.fcShell !== undefined);
  await openReports(driveId);
});

test("certified: the stand-in's FC-DR report on the volume; Thumbnails skipped both ways; View report names it", { skip }, async () => {
  const card = library.getByTestId("drive-report");
  await until("Create report to work", async () => (await card.getByRole("button", { name: "Create report" }).getAttribute("data-blocked")) === "false");
  await card.getByRole("button", { name: "Create report" }).click();
  const wiz = library.getByTestId("report-wizard");
  await wiz.getByRole("switch", { name: /Contact sheet/ }).waitFor();
  assert.match(await wiz.locator(".lib-steps").textContent(), /Report › Thumbnails › Output/);
  // No stills stored yet: the image settings show the first video rendered with the look, and
  // again when the squeeze changes.
  await wiz.getByRole("button", { name: "Next" }).click();
  const preview = wiz.getByTestId("one-clip-preview");
  const shape = async () => {
    const img = preview.getByRole("img", { name: "LUT preview" });
    await img.waitFor();
    assert.match(await img.getAttribute("src"), /^data:image\/jpeg;base64,\/9j\//);
    return img.evaluate((el) => el.naturalWidth / el.naturalHeight);
  };
  assert.equal(await preview.getAttribute("title"), "SHOOT/A001/A001C001_DF.mov");
  const plain = await shape();
  await wiz.getByRole("group", { name: "Squeeze" }).getByRole("button", { name: "2.0×" }).click();
  await until("the squeezed preview", async () => (await preview.getByRole("img").count()) === 1 && (await shape()) > plain * 1.5);
  await wiz.getByRole("button", { name: "Back" }).click();
  await wiz.getByRole("switch", { name: /Contact sheet/ }).uncheck();
  assert.equal((await wiz.locator(".lib-steps").textContent()).trim(), "Report › Output");
  await wiz.getByRole("button", { name: "Next" }).click();
  await wiz.getByText("Save to").waitFor();
  assert.match(await wiz.getByTestId("report-output").textContent(), /SHOOT \(drive root\)/);
  await wiz.getByRole("button", { name: "Back" }).click();
  await wiz.getByRole("switch", { name: /Contact sheet/ }).waitFor();
  await wiz.getByRole("button", { name: "Cancel" }).click();

  await generate({ contactSheet: true, csv: true });
  const lines = await resultLines();
  assert.deepEqual(lines.slice(1), ["✓ Signed report on drive", "✓ Contact sheet on drive", "✓ HTML contact sheet on drive", "✓ CSV clip list on drive"]);
  const [issued] = await rest(`/rest/v1/drive_reports?drive_id=eq.${driveId}&select=report_id,sha256`);
  assert.match(issued.report_id, /^FC-DR-\d{8}-[0-9A-F]{8}$/);
  const id = issued.report_id;
  assert.deepEqual(pdfsOnVolume(), [`${id} Contact Sheet.pdf`, `${id}.pdf`]);
  assert.equal(run("sha256sum", [join(vol.mount, `${id}.pdf`)]).split(" ")[0], issued.sha256);
  run("qpdf", ["--check", join(vol.mount, `${id} Contact Sheet.pdf`)]);
  const html = readFileSync(join(vol.mount, `${id}.html`), "utf8");
  assert.ok(!html.includes(ODD_NAME), "the odd name is escaped in the HTML sheet");
  const csv = readFileSync(join(vol.mount, `${id}.csv`), "utf8");
  assert.ok(csv.includes("A001C001_DF.mov") && csv.includes("\r\n"), csv.slice(0, 400));
  for (const n of [`${id} Contact Sheet.pdf`, `${id}.html`, `${id}.csv`]) rmSync(join(vol.mount, n));

  // This window has no opener (headless): it asks the shell, then says so and names the file.
  await library.getByTestId("report-result").getByRole("button", { name: "View report" }).click();
  const said = library.getByTestId("report-result").getByRole("alert");
  await said.waitFor();
  assert.equal(await said.textContent(), `This window cannot open files or folders; the file is at ${join(vol.mount, `${issued.report_id}.pdf`)}.`);
  const opened = stack.library.commands.filter((c) => c.cmd === "plugin:opener|open_path").map((c) => c.args.path);
  assert.deepEqual(opened, [join(vol.mount, `${issued.report_id}.pdf`)]);
  await library.getByTestId("report-result").getByRole("button", { name: "Dismiss" }).click();
  await library.getByTestId("report-result").waitFor({ state: "detached" });
  rmSync(join(vol.mount, `${issued.report_id}.pdf`));
});

test("built here when issue-report is unreachable: the local id, sha256 of the file, a PDF qpdf and poppler accept", { skip }, async () => {
  await library.route("**/functions/v1/issue-report", (r) => r.abort());
  try {
    await generate({ notes: "Delivery to insurer" });
    const lines = await resultLines();
    assert.equal(lines[1], "✓ Report PDF on drive", lines.join(" | "));
    assert.match(lines[2], /^Not certified: /);
  } finally {
    await library.unroute("**/functions/v1/issue-report");
  }
  const [name] = pdfsOnVolume();
  assert.match(name, /^FC-DR-\d{8}-\d{6}-Day_3_A001_B-cam\.pdf$/);
  const file = join(vol.mount, name);
  const [job] = await jobs(library);
  assert.equal(job.outcome.outcome.sha256, run("sha256sum", [file]).split(" ")[0]);
  assert.equal(job.outcome.outcome.certified, false);
  run("qpdf", ["--check", file]);
  const info = run("pdfinfo", [file]);
  assert.match(info, /Page size:\s+595\.2\d x 841\.8\d pts \(A4\)/);
  const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
  assert.ok(pages >= 2, info);
  const fonts = run("pdffonts", [file]).split("\n").slice(2).filter(Boolean);
  assert.equal(fonts.length, 4, fonts.join("\n"));
  assert.ok(fonts.every((l) => /Plex/.test(l) && /\byes\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+$/.test(l.trim()) && / yes /.test(l)), fonts.join("\n"));
  const text = run("pdftotext", ["-layout", file, "-"]);
  for (const want of [LABEL, "Page 2", "Delivery to insurer"]) assert.ok(text.includes(want), `${want} in\n${text.slice(0, 2000)}`);
  run("pdftoppm", ["-png", "-r", "50", "-f", "1", "-l", "1", file, join(work, "page")]);
  assert.ok(readdirSync(work).some((n) => /^page-0*1\.png$/.test(n)));
  await library.getByTestId("report-result").getByRole("button", { name: "Dismiss" }).click();
  rmSync(file);
});

test("notes over 2,000 characters: no PDF, the service's refusal", { skip }, async () => {
  await generate({ notes: "n".repeat(2001) });
  const lines = await resultLines();
  assert.equal(lines[1], "PDF write failed: Notes can be at most 2,000 characters.", lines.join(" | "));
  assert.deepEqual(pdfsOnVolume(), []);
  await library.getByTestId("report-result").getByRole("button", { name: "View drive" }).click();
});

test("behind a running task: one queued report without its password, run by the popover when the task ends", { skip }, async () => {
  // Another task holds the channel: a holder of another drive with a fresh heartbeat.
  const hold = () => library.evaluate(() => {
    localStorage.setItem("fc.activeScanToken", "other-window");
    localStorage.setItem("fc.activeScanBeat", String(Date.now()));
    localStorage.setItem("fc.activeScanLabel", "Snapshot");
    localStorage.setItem("fc.activeScan", "another-drive");
  });
  await hold();
  await generate({ share: "queued-secret" });
  const notice = "Report queued: Snapshot is still running. This report will start on its own as soon as that finishes.";
  await until("the queued notice", async () => {
    for (const p of [library, main]) if ((await p.locator(".fc-toast-text").allTextContents()).some((t) => t.includes(notice))) return true;
    return false;
  }, 15_000);
  await library.evaluate(() => localStorage.setItem("fc.activeScanBeat", String(Date.now())));
  await generate({ share: "queued-secret" });
  const queue = await library.evaluate(() => localStorage.getItem("fc_verify_queue"));
  const items = JSON.parse(queue).filter((i) => i.kind === "report");
  assert.equal(items.length, 1, queue);
  assert.equal(items[0].when, "now");
  assert.ok(!queue.includes("queued-secret"), "no password in the queue");

  await library.evaluate(() => ["fc.activeScan", "fc.activeScanToken", "fc.activeScanBeat", "fc.activeScanLabel"]
    .forEach((k) => localStorage.removeItem(k)));
  await until("the popover to run the queued report", async () => (await jobs(main)).some((j) => j.driveId === driveId));
  const [job] = (await jobs(main)).filter((j) => j.driveId === driveId);
  assert.equal(job.outcome.kind, "ok", JSON.stringify(job));
  assert.match(job.outcome.outcome.shareUrl ?? "", /\/s\/[0-9a-f]{64}$/, JSON.stringify(job.outcome.outcome.errors));
  assert.equal(JSON.parse(await library.evaluate(() => localStorage.getItem("fc_verify_queue") ?? "[]")).filter((i) => i.kind === "report").length, 0);
  const open = await fetch(job.outcome.outcome.shareUrl, { method: "POST", body: new URLSearchParams({ password: "queued-secret" }) });
  assert.equal(open.status, 200);
  for (const n of pdfsOnVolume()) rmSync(join(vol.mount, n));
  await main.evaluate(() => localStorage.removeItem("fc.reportJobs"));
});

test("share links: made with a password, opened only with it, badged revoked and expired, gone after Delete", { skip }, async () => {
  await library.reload();
  await library.waitForFunction(() => window.fcShell !== undefined);
  await openReports(driveId);
  const card = library.getByTestId("share-links");
  for (const row of await rest(`/rest/v1/snapshot_shares?drive_id=eq.${driveId}&select=id`)) {
    await serviceCall(stack.hosted, "DELETE", `/rest/v1/snapshot_shares?id=eq.${row.id}`);
  }
  await library.reload();
  await library.waitForFunction(() => window.fcShell !== undefined);
  await openReports(driveId);
  await card.getByRole("button", { name: "Create share link" }).click();
  const pw = card.getByLabel("Share link password");
  await pw.fill("abc");
  assert.equal(await card.getByRole("button", { name: "Create link" }).isDisabled(), true);
  await card.getByText("Password must be at least 4 characters.").waitFor();
  await pw.fill("open-sesame");
  await card.getByLabel("Expires").selectOption({ label: "Never" });
  await card.getByRole("button", { name: "Create link" }).click();
  const link = (await card.getByTestId("share-created").locator("code").textContent()).trim();
  assert.ok(link.startsWith(`${stack.hosted.url}/s/`), link);
  const post = (password) => fetch(link, { method: "POST", body: new URLSearchParams({ password }) });
  assert.equal((await post("wrong")).status, 403);
  const opened = await post("open-sesame");
  assert.equal(opened.status, 200);
  const page = await opened.text();
  assert.ok(page.includes("it&#39;s &#34;a&#34; &#60;b&#62; &#38; c.mov") || page.includes("B001"), page.slice(0, 500));

  await library.reload();
  await library.waitForFunction(() => window.fcShell !== undefined);
  await openReports(driveId);
  const row = card.getByTestId("share-row");
  await until("the link listed with a view", async () => /active/.test(await row.textContent()) && /1 view\b/.test(await row.textContent()));
  assert.ok(!/expires/.test(await row.textContent()), "a link made with Never shows no expiry");

  const [share] = await rest(`/rest/v1/snapshot_shares?drive_id=eq.${driveId}&select=id,drive_scan_id,token`);
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/snapshot_shares?id=eq.${share.id}`, { revoked_at: new Date().toISOString() });
  assert.equal((await post("open-sesame")).status, 410);
  await serviceCall(stack.hosted, "PATCH", `/rest/v1/snapshot_shares?id=eq.${share.id}`, { revoked_at: null, expires_at: new Date(Date.now() - 60_000).toISOString() });
  assert.equal((await post("open-sesame")).status, 410);
  await library.reload();
  await library.waitForFunction(() => window.fcShell !== undefined);
  await openReports(driveId);
  await until("the expired badge", async () => /expired/.test(await card.getByTestId("share-row").textContent()));
  await card.getByTestId("share-row").getByRole("button", { name: "Delete" }).click();
  await card.getByTestId("share-row").waitFor({ state: "detached" });
  assert.equal((await post("open-sesame")).status, 404);
});
