// Drive labels on a DYMO LabelWriter end to end: the headless agent talks to a loopback fake of
// DYMO Connect (FC_DYMO_CONNECT_URL) that answers its status and printer list and records every
// PrintLabel form. The designer on #/labels?drive=<id> prints a DYMO 30252 label: one PrintLabel
// for the printer with the 30252 document (xmllint accepts it) around a 1050 x 338 black-and-white
// PNG, "Printed 1 label." and one label_jobs row. A "print_labels" job inserted for the account
// prints through the same printer with its copies held to 1..99, and the heartbeat lists the
// LabelWriter. With DYMO Connect gone the review step says "Start DYMO Connect" and offers the PDF.
// Clicking the drive name on the preview opens an editor over it: Escape keeps the name, Control
// and Return commit it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { repoDir, seedUser, serviceCall, startStack, until as poll } from "./agent.mjs";

const PRINTER = "DYMO LabelWriter 450";
const PRINTERS_XML = `<Printers><LabelWriterPrinter><Name>${PRINTER}</Name><ModelName>${PRINTER}</ModelName>` +
  "<IsConnected>True</IsConnected><IsLocal>True</IsLocal></LabelWriterPrinter></Printers>";
// The 30252 document around its image (the fixture the document builder's own tests use).
const DOC_30252 = (png) => readFileSync(join(repoDir, "tests/fixtures/labels/dymo-30252.xml"), "utf8").trimEnd()
  .replace("<Image>IMAGE</Image>", `<Image>${png}</Image>`);

let work, dymo, stack, library, userId, driveId;
const prints = [];

/** The fake service: its three paths under /DYMO/DLS/Printing, every PrintLabel form kept. */
function startFakeDymo() {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const path = new URL(req.url, "http://x").pathname.replace(/^\/DYMO\/DLS\/Printing/, "");
      if (path === "/StatusConnected") return res.end("true");
      if (path === "/GetPrinters") return res.end(PRINTERS_XML);
      if (path === "/PrintLabel" && req.method === "POST") {
        prints.push(Object.fromEntries(new URLSearchParams(body)));
        return res.end("true");
      }
      res.statusCode = 404;
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const rest = (path) => serviceCall(stack.hosted, "GET", path);
const until = (what, fn, timeout) => poll(what, fn, timeout, () =>
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-3000)));

/** Width, height, and whether every pixel is pure black or white, of a base64 PNG (read by the page). */
const pngFacts = (b64) => library.evaluate(async (data) => {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const blob = new Blob([bytes], { type: "image/png" });
  const bmp = await createImageBitmap(blob);
  const c = new OffscreenCanvas(bmp.width, bmp.height);
  const g = c.getContext("2d");
  g.drawImage(bmp, 0, 0);
  const px = g.getImageData(0, 0, bmp.width, bmp.height).data;
  let mono = true, black = 0;
  for (let i = 0; i < px.length; i += 4) {
    const v = px[i];
    if ((v !== 0 && v !== 255) || px[i + 1] !== v || px[i + 2] !== v) mono = false;
    if (v === 0) black++;
  }
  return { width: bmp.width, height: bmp.height, mono, black };
}, b64);

before(async () => {
  work = mkdtempSync(join(tmpdir(), "fc-e2e-labels-"));
  dymo = await startFakeDymo();
  const url = `http://127.0.0.1:${dymo.address().port}/DYMO/DLS/Printing`;
  stack = await startStack({ agentEnv: { FC_DYMO_CONNECT_URL: url }, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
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

/** Opens the designer for the drive and walks to the review step of DYMO 30252. */
async function reviewDymo30252() {
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.evaluate((id) => (window.location.hash = `#/labels?drive=${id}`), driveId);
  const view = library.getByTestId("view-labels");
  await view.getByRole("heading", { name: "Print Method" }).waitFor();
  await view.getByRole("tab", { name: "DYMO" }).click();
  await view.getByRole("button", { name: /DYMO 30252/ }).click();
  await view.getByRole("button", { name: "Review & Generate" }).click();
  return view;
}

test("the designer prints a DYMO 30252 label through DYMO Connect", async () => {
  const view = await reviewDymo30252();
  await view.getByRole("button", { name: "Print 1 label" }).click();
  await view.getByText("Printed 1 label.").waitFor();
  assert.equal(prints.length, 1);
  const form = prints[0];
  assert.equal(form.printerName, PRINTER);
  const image = /<Image>([^<]*)<\/Image>/.exec(form.labelXml)?.[1];
  assert.ok(image, form.labelXml.slice(0, 400));
  assert.equal(form.labelXml, DOC_30252(image));
  const file = join(work, "label.xml");
  writeFileSync(file, form.labelXml);
  execFileSync("xmllint", ["--noout", file]);
  const facts = await pngFacts(image);
  assert.deepEqual({ width: facts.width, height: facts.height, mono: facts.mono }, { width: 1050, height: 338, mono: true });
  assert.ok(facts.black > 1000, `only ${facts.black} black pixels`);

  const jobs = await until("the label job row", async () => {
    const rows = await rest(`/rest/v1/label_jobs?owner_id=eq.${userId}&select=format_id,label_count`);
    return rows.length ? rows : null;
  }, 20_000);
  assert.deepEqual(jobs, [{ format_id: "dymo_30252", label_count: 1 }]);
});

test("a history job reprints its batch; a team context lists the team's drives and records its jobs for the team", async () => {
  const view = library.getByTestId("view-labels");
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.evaluate(() => (window.location.hash = "#/labels"));
  await view.getByText("Print history (1)").click();
  await view.getByRole("button", { name: /^DYMO 30252 · 1 labels · SHOOT 01 · / }).click();
  await view.getByRole("button", { name: "Print 1 label" }).waitFor();

  const [team] = await rest("/rest/v1/teams?name=eq.Test%20Team&select=id");
  await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", { label: "TEAM 07", customer_id: userId, team_id: team.id });
  const setContext = (id) => library.evaluate((v) => {
    if (v) localStorage.setItem("fc.library.context", v); else localStorage.removeItem("fc.library.context");
    return window.fcShell.emit("agent://context-changed", {});
  }, id);
  await setContext(team.id);
  try {
    await library.evaluate(() => (window.location.hash = "#/settings"));
    await library.evaluate(() => (window.location.hash = "#/labels"));
    await view.locator(".labels-context").getByText("Test Team").waitFor();
    await view.getByText(/TEAM 07/).waitFor();
    assert.equal(await view.getByText(/SHOOT 01/).count(), 0, "a personal drive is listed in the team context");
    assert.equal(await view.getByText(/Print history/).count(), 0, "the personal history shows in the team context");
    await view.locator(".labels-drives").getByRole("checkbox").first().check();
    await view.getByRole("button", { name: "Choose Format" }).click();
    await view.getByRole("tab", { name: "DYMO" }).click();
    await view.getByRole("button", { name: /DYMO 30252/ }).click();
    await view.getByRole("button", { name: "Review & Generate" }).click();
    await view.getByRole("button", { name: "Print 1 label" }).click();
    await view.getByText("Printed 1 label.").waitFor();
    const rows = await until("the team's label job", async () => {
      const r = await rest(`/rest/v1/label_jobs?team_id=eq.${team.id}&select=label_count,drive_snapshots`);
      return r.length ? r : null;
    }, 20_000);
    assert.deepEqual(rows.map((r) => [r.label_count, r.drive_snapshots.map((d) => d.label)]), [[1, ["TEAM 07"]]]);
  } finally {
    await setContext(null);
  }
});

test("print_labels jobs print on the LabelWriter with their copies held to 1..99", async () => {
  const agents = await until("the heartbeat's label printers", async () => {
    const rows = await rest(`/rest/v1/desktop_agents?user_id=eq.${userId}&select=label_printers`);
    return rows.some((r) => Array.isArray(r.label_printers) && r.label_printers.length) ? rows : null;
  }, 90_000);
  assert.deepEqual(agents.find((r) => r.label_printers?.length).label_printers, [{ vendor: "dymo", model: PRINTER }]);

  for (const [copies, want] of [[2, 2], [0, 1], [500, 99]]) {
    const before = prints.length;
    const [{ id }] = await serviceCall(stack.hosted, "POST", "/rest/v1/desktop_jobs",
      { owner_id: userId, action: "print_labels", drive_id: driveId, params: { format_id: "dymo_30252", copies } });
    const job = await until(`job with ${copies} copies to end`, async () => {
      const [j] = await rest(`/rest/v1/desktop_jobs?id=eq.${id}&select=status,error,result`);
      return j.status === "succeeded" || j.status === "failed" ? j : null;
    }, 120_000);
    assert.equal(job.status, "succeeded", job.error ?? "");
    assert.equal(job.result?.printed, want);
    assert.equal(prints.length - before, want, `${copies} copies`);
    assert.ok(prints.slice(before).every((p) => p.printerName === PRINTER));
  }
});

test("with DYMO Connect gone the review step asks for it and offers the PDF", async () => {
  await new Promise((r) => dymo.close(r));
  const view = await reviewDymo30252();
  await view.getByText("Start DYMO Connect").first().waitFor();
  await view.getByRole("button", { name: "Save 1 label as PDF" }).waitFor();
});

test("without a file chooser, Save as PDF says so and names the path it would write", async () => {
  const view = await reviewDymo30252();
  await view.getByRole("button", { name: "Save 1 label as PDF" }).click();
  const alert = view.getByRole("alert").filter({ hasText: "file chooser" });
  await alert.waitFor();
  assert.match(await alert.textContent(), /This window has no file chooser, so nothing was saved; it would be saved as \/\S+\/fennel-crag-labels-\d{4}-\d\d-\d\d\.pdf\./);
});

test("clicking the drive name on the preview edits it in place", async () => {
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.evaluate((id) => (window.location.hash = `#/labels?drive=${id}`), driveId);
  const view = library.getByTestId("view-labels");
  await view.getByRole("button", { name: /DYMO 30252/ }).click();
  const preview = view.getByTestId("label-preview");
  const name = preview.locator('[data-label-field="driveName"]');
  await name.first().waitFor();
  assert.match(await name.first().textContent(), /SHOOT 01/);

  await name.first().click();
  const editor = preview.getByLabel("Edit the label text");
  assert.equal(await editor.inputValue(), "SHOOT 01");
  await editor.fill("THROWN AWAY");
  await editor.press("Escape");
  await editor.waitFor({ state: "detached" });
  assert.match(await name.first().textContent(), /SHOOT 01/);

  await name.first().click();
  await editor.fill("RENAMED");
  await editor.press("Enter");  // a new line: the drive name commits with Control held
  assert.equal(await editor.inputValue(), "RENAMED\n");
  await editor.fill("RENAMED");
  await editor.press("Control+Enter");
  await editor.waitFor({ state: "detached" });
  await until("the preview to show the new name", async () => /RENAMED/.test((await preview.textContent()) ?? ""));
});

test("Print QR label opens the designer with the drive; one design section is open at a time; the review names its PDF and what will print", async () => {
  await library.evaluate((id) => (window.location.hash = `#/drive/${id}/overview`), driveId);
  await library.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  await library.locator(`[data-drive="${driveId}"]`).waitFor();
  await library.getByRole("button", { name: "More" }).click();
  const item = library.getByRole("menuitem", { name: "Print QR label" });
  assert.equal(await item.getAttribute("title"), "Open DE Vevide with this drive selected");
  await item.click();
  const view = library.getByTestId("view-labels");
  await view.getByRole("heading", { name: "Print Method" }).waitFor();
  assert.equal(await library.evaluate(() => location.hash), `#/labels?drive=${driveId}`);
  await view.getByRole("tab", { name: "PDF Sheets" }).click();
  await view.getByRole("button", { name: /Avery 5160/ }).click();
  const open = () => Promise.all(["style", "content"].map((s) => view.locator(`details[data-section="${s}"]`).evaluate((d) => d.open)));
  assert.deepEqual(await open(), [true, false]);
  await view.locator('details[data-section="content"] > summary').click();
  assert.deepEqual(await open(), [false, true]);
  await view.locator('details[data-section="style"] > summary').click();
  assert.deepEqual(await open(), [true, false]);
  await view.getByText(/^Copies per drive/).getByRole("button", { name: "+" }).click();
  await view.getByRole("button", { name: "Review & Generate" }).click();
  const pdf = view.getByTestId("pdf-section");
  await pdf.getByRole("heading", { name: "Sheet PDF" }).waitFor();
  assert.equal(await pdf.locator("p").textContent(), "Saves a US Letter sheet for Avery 5160 labels. Print on a laser or inkjet at 100% / Actual Size.");
  assert.equal(await view.getByRole("heading", { name: /^What will print/ }).textContent(), "What will print 1 label, ×2 each");
  await view.getByTestId("what-will-print").getByText("SHOOT 01 ×2").waitFor();
});
