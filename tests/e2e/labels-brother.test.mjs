// Drive labels on a Brother QL-700 over USB end to end: the headless agent runs inside a umockdev
// testbed (fc-umockdev-brother) holding the printer described by usb-brother-ql700.umockdev,
// whose ioctl handler answers every status request with the roll named in a file of the test's
// and records each write. With DK-1201 (29 x 90 mm die-cut) loaded the designer on
// #/labels?drive=<id> picks DK-1201 and moves past the format step by itself (and stays there
// when the step bar leads back to it); "Print 2 labels" puts two whole raster jobs on the wire
// whose lines, mirrored onto the head, are the page's black pixels. With a 62 mm continuous roll
// nothing is picked and DK-2113 prints 696 x 1063 in the wide layout, and a remote DK-1201 job
// fails with the roll's sentence and prints nothing. The heartbeat lists the Brother printer
// before the DYMO LabelWriter of a loopback DYMO Connect.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { binDir, repoDir, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

const helper = join(binDir, "fc-umockdev-brother");
const skip = existsSync(helper) ? false : `${helper} is not built (install libumockdev-dev and rebuild)`;
const fixtures = join(repoDir, "tests/fixtures/labels");
const DYMO_PRINTER = "DYMO LabelWriter 450";

let work, rollFile, writesDir, dymo, stack, library, userId, driveId;

/** The bytes of a raster fixture: hex bytes, `XX*N` for N repeats, `#` comments. */
function hexFixture(name) {
  const out = [];
  for (const line of readFileSync(join(fixtures, name), "utf8").split("\n")) {
    for (const tok of line.replace(/#.*/, "").trim().split(/\s+/).filter(Boolean)) {
      const [b, n = "1"] = tok.split("*");
      for (let i = 0; i < Number(n); i++) out.push(parseInt(b, 16));
    }
  }
  return Buffer.from(out);
}

/** Sets the roll the printer reports: "29 90" (die-cut), "62 0" (continuous). */
const loadRoll = (text) => writeFileSync(rollFile, text + "\n");

/** Every raster job written so far, in order (status requests left out). */
function jobsOnWire() {
  return readdirSync(writesDir).filter((f) => f.endsWith(".bin")).sort()
    .map((f) => readFileSync(join(writesDir, f)))
    .filter((b) => b.subarray(0, 4).equals(Buffer.from([0x1b, 0x69, 0x61, 0x01])));
}

/** A loopback DYMO Connect with one ready LabelWriter (status and printer list only). */
function startFakeDymo() {
  const list = `<Printers><LabelWriterPrinter><Name>${DYMO_PRINTER}</Name><ModelName>${DYMO_PRINTER}</ModelName>` +
    "<IsConnected>True</IsConnected><IsLocal>True</IsLocal></LabelWriterPrinter></Printers>";
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path.endsWith("/StatusConnected")) return res.end("true");
    if (path.endsWith("/GetPrinters")) return res.end(list);
    res.statusCode = 404;
    res.end();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const rest = (path) => serviceCall(stack.hosted, "GET", path);
const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));

/** The PNG of the page's last print_label command. */
function lastPrintedPng() {
  const sent = stack.library.commands.filter((c) => c.cmd === "print_label");
  assert.ok(sent.length, "the page sent no print_label");
  // The page sends the picture's bytes as base64 text.
  const png = sent.at(-1).args.png;
  return typeof png === "string" ? Buffer.from(png, "base64") : Buffer.from(png);
}

/** Width, height and the black pixels ("1") row by row of a PNG, decoded by the page. */
const pngBits = (png) => library.evaluate(async (data) => {
  const bmp = await createImageBitmap(new Blob([new Uint8Array(data)], { type: "image/png" }));
  const c = new OffscreenCanvas(bmp.width, bmp.height);
  const g = c.getContext("2d");
  g.drawImage(bmp, 0, 0);
  const px = g.getImageData(0, 0, bmp.width, bmp.height).data;
  let bits = "";
  for (let i = 0; i < px.length; i += 4) bits += 0.2126 * px[i] + 0.7152 * px[i + 1] + 0.0722 * px[i + 2] < 70 ? "1" : "0";
  return { width: bmp.width, height: bmp.height, bits };
}, [...png]);

/**
 * Checks one job against the page's picture: 241 + 93 bytes a row, the header of `fixture` with
 * the picture's row count, and every line holding the row's black pixels mirrored onto the head
 * (pixel x at head position offset + width - 1 - x, nothing outside).
 */
function assertJobIsPicture(job, pic, fixture, offset) {
  assert.equal(job.length, 241 + 93 * pic.height);
  const golden = hexFixture(fixture);
  const header = Buffer.from(golden.subarray(0, 240));
  header.writeUInt32LE(pic.height, 217);
  assert.deepEqual(job.subarray(0, 240), header, "header and print information");
  assert.equal(job.at(-1), 0x1a);
  let mismatches = 0;
  for (let y = 0; y < pic.height; y++) {
    const line = job.subarray(240 + 93 * y, 240 + 93 * (y + 1));
    assert.deepEqual([...line.subarray(0, 3)], [0x67, 0x00, 0x5a], `raster line ${y}`);
    const want = Buffer.alloc(90);
    for (let x = 0; x < pic.width; x++) {
      if (pic.bits[y * pic.width + x] !== "1") continue;
      const p = offset + pic.width - 1 - x;
      want[p >> 3] |= 0x80 >> (p & 7);
    }
    if (!want.equals(line.subarray(3))) mismatches++;
  }
  assert.equal(mismatches, 0, `${mismatches} of ${pic.height} raster lines differ from the picture`);
  assert.ok(pic.bits.includes("1"), "the picture is blank");
}

async function openDesigner() {
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.evaluate((id) => (window.location.hash = `#/labels?drive=${id}`), driveId);
  return library.getByTestId("view-labels");
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "fc-e2e-brother-"));
  rollFile = join(work, "roll");
  writesDir = join(work, "writes");
  mkdirSync(writesDir);
  loadRoll("29 90");
  dymo = await startFakeDymo();
  stack = await startStack({
    agentWrap: [helper, join(fixtures, "usb-brother-ql700.umockdev"), rollFile, writesDir, "--"],
    agentEnv: { FC_DYMO_CONNECT_URL: `http://127.0.0.1:${dymo.address().port}/DYMO/DLS/Printing` },
    hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") },
  });
  library = stack.library.page;
  [{ id: userId }] = await rest(`/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
  [{ id: driveId }] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives",
    { label: "SHOOT 01", customer_id: userId, brand: "LaCie", capacity_gb: 2000 });
});

after(async () => {
  await stack?.stop();
  dymo?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("with DK-1201 loaded the designer picks it and prints two raster jobs of the page's picture", { skip }, async () => {
  const view = await openDesigner();
  // The roll is read on the format step, DK-1201 chosen and the step passed by itself.
  await view.getByRole("heading", { name: /^Brother DK-1201 · / }).waitFor();

  // Led back by the step bar, the format step stays, through further printer readings.
  await view.getByRole("navigation", { name: "Steps" }).getByRole("button", { name: "Choose format" }).click();
  await view.getByRole("heading", { name: "Print Method" }).waitFor();
  await library.waitForTimeout(5_000);
  assert.equal(await view.getByRole("heading", { name: "Print Method" }).count(), 1, "the format step was left");
  assert.equal(await view.getByRole("button", { name: /Brother DK-1201/ }).getAttribute("aria-pressed"), "true");

  await view.getByRole("button", { name: "Design Label" }).click();
  await view.locator("div", { hasText: /^Copies per drive/ }).getByRole("button", { name: "+" }).click();
  await view.getByRole("button", { name: "Review & Generate" }).click();
  const before = jobsOnWire().length;
  await view.getByRole("button", { name: "Print 2 labels" }).click();
  await view.getByText("Printed 2 labels.").waitFor();

  const jobs = jobsOnWire().slice(before);
  assert.equal(jobs.length, 2, "raster jobs on the wire");
  assert.ok(jobs[1].equals(jobs[0]), "the two copies differ");
  const pic = await pngBits(lastPrintedPng());
  assert.deepEqual([pic.width, pic.height], [306, 991]);
  assertJobIsPicture(jobs[0], pic, "roll-29x90.hex", 6);

  const rows = await until("the label job row", async () => {
    const r = await rest(`/rest/v1/label_jobs?owner_id=eq.${userId}&select=format_id,label_count`);
    return r.length ? r : null;
  }, 20_000);
  assert.deepEqual(rows, [{ format_id: "brother_dk1201", label_count: 2 }]);
});

test("the heartbeat lists the Brother printer, then the LabelWriter", { skip }, async () => {
  const agents = await until("the heartbeat's label printers", async () => {
    const r = await rest(`/rest/v1/desktop_agents?user_id=eq.${userId}&select=label_printers`);
    return r.find((a) => Array.isArray(a.label_printers) && a.label_printers.length >= 2);
  }, 90_000);
  assert.deepEqual(agents.label_printers, [
    { vendor: "brother", model: "QL-700", widthMm: 29, lengthMm: 90 },
    { vendor: "dymo", model: DYMO_PRINTER },
  ]);
});

test("with a 62 mm continuous roll nothing is picked and DK-2113 prints 696 x 1063 in the wide layout", { skip }, async () => {
  loadRoll("62 0");
  const view = await openDesigner();
  await view.getByText("QL-700 · 62 mm continuous roll").waitFor();
  await library.waitForTimeout(1_000);
  assert.equal(await view.getByRole("heading", { name: "Print Method" }).count(), 1, "the format step was left");
  assert.equal(await view.locator('.labels-format[aria-pressed="true"]').count(), 0, "a format was picked");

  await view.getByRole("tab", { name: "Brother" }).click();
  await view.getByRole("button", { name: /Brother DK-2113/ }).click();
  await view.getByRole("button", { name: "Review & Generate" }).click();
  const before = jobsOnWire().length;
  await view.getByRole("button", { name: "Print 1 label" }).click();
  await view.getByText("Printed 1 label.").waitFor();

  const jobs = jobsOnWire().slice(before);
  assert.equal(jobs.length, 1, "raster jobs on the wire");
  const pic = await pngBits(lastPrintedPng());
  assert.deepEqual([pic.width, pic.height], [696, 1063]);
  assertJobIsPicture(jobs[0], pic, "roll-62x0.hex", 12);
  // The wide layout's bar along the label's top edge is the raster's right edge, the length of
  // the label; a strip layout would put its bar across the first rows instead.
  const column = (x) => Array.from({ length: pic.height }, (_, y) => pic.bits[y * pic.width + x]).join("");
  assert.ok(!column(pic.width - 3).includes("0"), "no bar along the label's top edge");
  assert.ok(pic.bits.slice(2 * pic.width, 3 * pic.width).includes("0"), "a strip bar across the first rows");
});

test("a remote DK-1201 job on the 62 mm roll fails with the roll's sentence and prints nothing", { skip }, async () => {
  loadRoll("62 0");
  const before = jobsOnWire().length;
  const [{ id }] = await serviceCall(stack.hosted, "POST", "/rest/v1/desktop_jobs",
    { owner_id: userId, action: "print_labels", drive_id: driveId, params: { format_id: "brother_dk1201", copies: 1 } });
  const job = await until("the job to end", async () => {
    const [j] = await rest(`/rest/v1/desktop_jobs?id=eq.${id}&select=status,error`);
    return j.status === "succeeded" || j.status === "failed" ? j : null;
  }, 120_000);
  assert.deepEqual(job, { status: "failed", error: "The roll loaded is 62 x 0 mm, which does not fit Brother DK-1201." });
  assert.equal(jobsOnWire().length, before, "a job went on the wire");
  const rows = await rest(`/rest/v1/label_jobs?owner_id=eq.${userId}&select=format_id`);
  assert.deepEqual(rows.map((r) => r.format_id).sort(), ["brother_dk1201", "brother_dk2113"]);
});
