// Catalogue imports end to end, signed in as the seeded user: a DiskCatalogMaker package the user
// picked, read from the route's file (a disk named like an existing drive is an unselected duplicate; a disk
// whose sizes pass what the service stores leaves no drive behind), a CSV of drives with a title
// above its headers, the File menu's entry and files dropped onto the window (through the
// headless shell's test routes), and, as root, a loop-mounted volume holding an imported disk's
// files that the popover offers to link.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { binDir, canLoopMount, loopVolume, repoDir, seedUser, serviceCall, startStack, until } from "./agent.mjs";
import { checkDialogLooks, lookProblems } from "./looks.mjs";

let work, stack, library, main, me, vol;
const rest = (method, path, body) => serviceCall(stack.hosted, method, path, body);

/** The catalogue writer of the pages' tests, compiled for Node beside the pages' packages. */
async function catalogWriter() {
  const ts = (await import(pathToFileURL(join(repoDir, "web/node_modules/typescript/lib/typescript.js")).href)).default;
  const src = join(repoDir, "web/src/library/imports/dcmBuilder.ts");
  const out = join(repoDir, "web/node_modules/.fc-e2e/dcmBuilder.mjs");
  mkdirSync(join(out, ".."), { recursive: true });
  const { readFileSync } = await import("node:fs");
  const js = ts.transpileModule(readFileSync(src, "utf8"), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  writeFileSync(out, js);
  return import(pathToFileURL(out).href);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "fc-e2e-imports-"));
  const volumes = join(work, "Volumes");
  mkdirSync(volumes);
  if (canLoopMount) {
    vol = loopVolume(volumes, "CARDB", 32);
    mkdirSync(join(vol.mount, "A001"));
    for (let i = 0; i < 4; i++) writeFileSync(join(vol.mount, "A001", `c${i}.mov`), Buffer.alloc(1000 + i, i));
  }
  stack = await startStack({ volumesRoot: volumes, hostedEnv: { FC_HOSTED_DATA_DIR: join(work, "db") } });
  library = stack.library.page;
  main = stack.main.page;
  [me] = await rest("GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(seedUser().email)}&select=id`);
});

after(async () => {
  await stack?.stop();
  vol?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a DiskCatalogMaker package imports its new disks, keeps duplicates back and leaves nothing of a refused one", async () => {
  const { buildCatalog } = await catalogWriter();
  await rest("POST", "/rest/v1/hard_drives", { label: "footage a", customer_id: me.id });
  const big = 2n ** 63n + 5n;
  const cat = buildCatalog([
    { name: " Footage A ", items: [{ path: "x.mov", size: 10 }] },
    { name: "CARDB", catalogued: Date.UTC(2023, 0, 2), items: [0, 1, 2, 3].map((i) => ({ path: `A001/c${i}.mov`, size: 1000 + i })) },
    { name: "Huge", items: [{ path: "h.bin", size: big }] },
  ], [{ fs: "hfs" }, { fs: "exfat" }]);
  const pkg = join(stack.agent.home, "Shoot.dcmd");
  mkdirSync(pkg);
  writeFileSync(join(pkg, "Catalog.dcm"), cat);
  // Not picked by the user: the agent does not hand it to the page.
  assert.match(
    await library.evaluate((p) => window.fcShell.invoke("read_binary_file", { path: p }).then(() => "read", (e) => String(e)), join(pkg, "Catalog.dcm")),
    /Refusing to write outside a mounted volume, the app's folders or a place you chose\./,
  );
  await pick(pkg);

  await library.evaluate((p) => { location.hash = `#/import?file=${encodeURIComponent(p)}`; }, pkg + "/");
  const preview = library.getByTestId("import-preview");
  await preview.waitFor().catch(async (e) => {
    console.log("# view:", await library.getByTestId("view-import").textContent().catch(() => "none"), stack.library.problems);
    throw e;
  });
  assert.match(await preview.textContent(), /Shoot\.dcmd.*3 disks · 6 files/);
  const rows = preview.getByTestId("import-row");
  assert.equal(await rows.count(), 3);
  assert.match(await rows.nth(0).textContent(), /Already in Fennel Crag · 1 file/);
  assert.equal(await rows.nth(0).locator("input[type=checkbox]").isChecked(), false);
  assert.match(await rows.nth(1).textContent(), /4 files · Cataloged Jan 2, 2023/);
  await checkStepLooks("import-catalog-preview");
  await preview.getByRole("button", { name: "Import 2 drives" }).click();

  const results = library.getByTestId("import-results");
  await results.waitFor();
  assert.match(await results.textContent(), /1 drive imported/);
  const failed = results.getByTestId("import-result").nth(1);
  assert.match(await failed.textContent(), /^Huge /);
  await checkStepLooks("import-catalog-results");

  const [card] = await rest("GET", "/rest/v1/hard_drives?label=eq.CARDB&select=id,volume_uuid,customer_id,capacity_gb");
  assert.deepEqual([card.customer_id, card.volume_uuid, card.capacity_gb], [me.id, null, 250]);
  const [scan] = await rest("GET", `/rest/v1/drive_scans?drive_id=eq.${card.id}&select=scan_label,source,verification_status,file_count,scanned_at,device_metadata,file_tree`);
  assert.deepEqual(
    [scan.scan_label, scan.source, scan.verification_status, scan.file_count, Date.parse(scan.scanned_at), scan.device_metadata],
    ["Imported from DiskCatalogMaker", "import", "indexed", 4, Date.UTC(2023, 0, 2), { filesystem: "exfat", source: "diskcatalogmaker" }],
  );
  assert.equal(scan.file_tree.children[0].name, "A001");
  assert.deepEqual(await rest("GET", "/rest/v1/hard_drives?label=eq.Huge&select=id"), []);
});

/**
 * The look checks of the import step on show, as the route list of looks.test.mjs runs them: axe
 * and layout in both schemes at 1280×800, the layout again at 1024×700.
 */
async function checkStepLooks(name) {
  const before = library.viewportSize();
  const problems = [];
  for (const [i, size] of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }].entries()) {
    await library.setViewportSize(size);
    const found = await lookProblems(library, name, { scope: '[data-testid="view-import"]', axe: i === 0, suffix: i === 0 ? "" : `-${size.width}` });
    problems.push(...found.map((p) => `${size.width}×${size.height} ${p}`));
  }
  if (before) await library.setViewportSize(before);
  assert.deepEqual(problems, [], name);
}

/**
 * The user picks `path` in an open dialog of the library window, as the import's Choose button
 * has them do: the agent lets the pages read what the user picked, and nothing else of the home
 * folder.
 */
async function pick(path) {
  await libraryHook("dialogs", [path]);
  assert.equal(await library.evaluate(() => window.fcShell.invoke("plugin:dialog|open", { options: {} })), path);
}

/** Posts to one of the library window's test routes (the desktop's drags and menu bar). */
async function libraryHook(route, body) {
  const res = await fetch(stack.agent.pages.library.replace(/[^/]*$/, "test/" + route), { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200, `test/${route} answered ${res.status}`);
}

test("the File menu's import entry opens the catalogue tab, which reads a package dropped onto the window", async () => {
  const { buildCatalog } = await catalogWriter();
  const pkg = join(stack.agent.home, "Dropped Shoot.dcmd");
  mkdirSync(pkg);
  writeFileSync(join(pkg, "Catalog.dcm"), buildCatalog([{ name: "Dropped", items: [{ path: "d.mov", size: 5 }] }], [{ fs: "hfs" }]));
  await library.evaluate(() => { location.hash = "#/"; });
  await libraryHook("menu", "app:import-catalog");
  const pick = library.getByTestId("import-pick");
  await pick.waitFor();
  assert.equal(await library.evaluate(() => location.hash), "#/import");
  const zone = pick.getByRole("button", { name: /Drop a DiskCatalogMaker catalog/ });
  await libraryHook("drag", { kind: "over", x: 40, y: 40 });
  await until("the drop zone to light up", async () => (await zone.getAttribute("data-over")) === "true");
  await libraryHook("drag", { kind: "leave" });
  await until("the drop zone to go dark", async () => (await zone.getAttribute("data-over")) === null);
  // The first local path is read; a web address in the same drop is no file.
  await libraryHook("drag", { kind: "drop", uris: `https://example.com/x.dcmd\r\n${pathToFileURL(pkg).href}/\r\nfile:///elsewhere.dcm\r\n` });
  const preview = library.getByTestId("import-preview");
  await preview.waitFor();
  assert.match(await preview.textContent(), /Dropped Shoot\.dcmd.*1 disk · 1 file/);
});

test("a file dropped onto the Add drive dialog opens the tab of its kind; another kind does nothing", async () => {
  const csv = join(stack.agent.home, "dropped drives.csv");
  writeFileSync(csv, "Drive Name,Size (TB)\nDropped 1,2\n");
  await library.evaluate(() => { location.hash = "#/"; });
  await library.getByRole("button", { name: "+ Add drive" }).click();
  const dialog = library.getByTestId("add-drive");
  await dialog.waitFor();
  await checkDialogLooks(library, "add-drive", '[data-testid="add-drive"]');
  await libraryHook("drag", { kind: "drop", uris: pathToFileURL(join(stack.agent.home, "notes.txt")).href });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await library.evaluate(() => location.hash), "#/");
  await libraryHook("drag", { kind: "drop", uris: pathToFileURL(csv).href });
  await library.getByTestId("import-map").waitFor();
  assert.equal(await library.evaluate(() => decodeURIComponent(location.hash)), `#/import/sheet?file=${csv}`);
});

test("a CSV with a title above its headers creates its drives", async () => {
  const csv = join(stack.agent.home, "drives.csv");
  writeFileSync(csv, "Drive inventory\n\nDrive Name,Size (TB),S/N,Type\nShuttle 1,2,SN-100,SSD\n,1,5,\n");
  await pick(csv);
  await library.evaluate((p) => { location.hash = `#/import/sheet?file=${encodeURIComponent(p)}`; }, csv);
  const map = library.getByTestId("import-map");
  await map.waitFor();
  assert.match(await map.textContent(), /2 drives detected/);
  await map.getByRole("button", { name: "Continue" }).click();
  const review = library.getByTestId("import-review");
  await review.waitFor();
  assert.match(await review.getByTestId("import-row").nth(1).textContent(), /Drive #2.*No label — will be named automatically/);
  await review.getByRole("button", { name: "Import 2 drives" }).click();
  await library.getByTestId("import-results").filter({ hasText: "2 drives imported" }).waitFor();
  const [drive] = await rest("GET", "/rest/v1/hard_drives?manufacturer_serial=eq.SN-100&select=label,capacity_gb,media_kind,status");
  assert.deepEqual(drive, { label: "Shuttle 1", capacity_gb: 2000, media_kind: "drive", status: "local" });
  assert.equal((await rest("GET", "/rest/v1/hard_drives?label=eq.Drive%20%232&select=id")).length, 1);
});

test("a CSV updates a drive by its serial with a custody event, places a new one, and fails only a serial two drives share", async () => {
  const [vault] = await rest("POST", "/rest/v1/locations", { name: "Vault", user_id: me.id });
  const [old] = await rest("POST", "/rest/v1/hard_drives", { label: "Old name", manufacturer_serial: "SN-UPD", customer_id: me.id });
  for (const label of ["Twin A", "Twin B"]) await rest("POST", "/rest/v1/hard_drives", { label, manufacturer_serial: "sn-two", customer_id: me.id });
  const csv = join(stack.agent.home, "update.csv");
  writeFileSync(csv, "Name,Serial,Location\nPlaced,SN-NEW,vault\nRenamed,sn-upd,Vault\nTwin,SN-TWO,\n");
  await pick(csv);
  // The drives already there answer late: the mapping waits for them before the rows are checked
  // against their serials.
  let answer;
  const held = new Promise((r) => { answer = r; });
  const serials = (url) => url.pathname.endsWith("/rest/v1/hard_drives") && url.searchParams.get("select") === "manufacturer_serial";
  await library.route(serials, async (route) => { await held; await route.continue(); });
  await library.evaluate((p) => { location.hash = `#/import/sheet?file=${encodeURIComponent(p)}`; }, csv);
  const map = library.getByTestId("import-map");
  await map.getByTestId("import-lists-loading").waitFor();
  const proceed = map.getByRole("button", { name: "Continue" });
  assert.equal(await proceed.isDisabled(), true);
  answer();
  await map.getByTestId("import-lists-loading").waitFor({ state: "detached" });
  await library.unroute(serials);
  await checkStepLooks("import-sheet-map");
  await proceed.click();
  const review = library.getByTestId("import-review");
  const rows = review.getByTestId("import-row");
  await rows.nth(2).waitFor();
  assert.equal(await rows.getByRole("button", { name: "Skip" }).count(), 2);
  await checkStepLooks("import-sheet-review");
  // The way back stands before the import button on the footer's line, not stretched across the view.
  const [back, go] = await Promise.all(["Back", "Import 1 drive"].map((name) => review.getByRole("button", { name }).boundingBox()));
  assert.ok(Math.abs(back.y - go.y) < 2 && back.x + back.width < go.x && back.width < 200, JSON.stringify({ back, go }));
  for (const i of [1, 2]) await rows.nth(i).getByRole("button", { name: "Skip" }).click();
  await review.getByRole("button", { name: "Import 3 drives" }).click();
  const results = library.getByTestId("import-results");
  await results.filter({ hasText: "2 drives imported" }).waitFor();
  assert.match(await results.textContent(), /Row 3: 2 drives share that serial, so none was updated/);
  await checkStepLooks("import-sheet-results");

  const [placed] = await rest("GET", "/rest/v1/hard_drives?manufacturer_serial=eq.SN-NEW&select=id,location_id");
  assert.equal(placed.location_id, vault.id);
  const history = await rest("GET", `/rest/v1/location_history?drive_id=eq.${placed.id}&select=location_name_snapshot`);
  assert.deepEqual(history, [{ location_name_snapshot: "Vault" }]);
  const [renamed] = await rest("GET", `/rest/v1/hard_drives?id=eq.${old.id}&select=label,manufacturer_serial,location_id`);
  assert.deepEqual(renamed, { label: "Renamed", manufacturer_serial: "SN-UPD", location_id: vault.id });
  const events = await rest("GET", `/rest/v1/drive_custody_events?drive_id=eq.${old.id}&select=event_type,description,metadata`);
  assert.equal(events.length, 1);
  assert.equal(events[0].event_type, "details_edited");
  assert.match(events[0].description, /^Drive details updated via spreadsheet import by /);
  assert.deepEqual(events[0].metadata.updated_fields.sort(), ["label", "location_id"]);
  const twins = await rest("GET", "/rest/v1/hard_drives?manufacturer_serial=eq.sn-two&select=label&order=label");
  assert.deepEqual(twins.map((t) => t.label), ["Twin A", "Twin B"]);
});

test("a NeoFinder catalogue imports with its stills, then reads as imported; a folder without catalogues says so", async () => {
  const nf = join(stack.agent.home, "nf");
  mkdirSync(nf);
  execFileSync(join(binDir, "seed_neofinder"), [nf]);
  await pick(nf);
  const open = async (p) => {
    await library.evaluate((f) => { location.hash = `#/import/neofinder?file=${encodeURIComponent(f)}`; }, p);
  };
  await open(join(nf, "shoot.neofinder7"));
  const preview = library.getByTestId("import-preview");
  await preview.waitFor();
  await preview.getByRole("heading", { name: "Import from NeoFinder" }).waitFor();
  const row = preview.getByTestId("import-row");
  assert.equal(await row.getAttribute("data-kind"), "new");
  assert.match(await preview.textContent(), /~\/nf\/shoot\.neofinder7.*1 catalog · 2 files/);
  assert.match(await preview.textContent(), /Bring thumbnails 2 stills/);
  await checkStepLooks("import-neofinder-preview");
  await preview.getByRole("button", { name: "Import 1 catalog" }).click();
  const results = library.getByTestId("import-results");
  await results.filter({ hasText: "1 catalog imported" }).waitFor();

  const [drive] = await rest("GET", "/rest/v1/hard_drives?label=eq.Shoot%20disk&select=id");
  const [scan] = await rest("GET", `/rest/v1/drive_scans?drive_id=eq.${drive.id}&select=id,scan_label,source,device_metadata,clip_meta`);
  assert.equal(scan.scan_label, "Imported from NeoFinder");
  assert.equal(scan.device_metadata.neofinder_catalog_uuid, "9A0B-11");
  const captures = await library.evaluate((id) => window.fcShell.invoke("list_drive_captures", { driveId: id }), drive.id);
  assert.equal(captures.length, 1);
  assert.ok(captures[0].clips.every((c) => c.origin === "neofinder"), JSON.stringify(captures[0].clips));

  await library.evaluate(() => { location.hash = "#/"; });
  await library.getByTestId("view-import").waitFor({ state: "detached" });
  await open(join(nf, "shoot.neofinder7"));
  await preview.waitFor();
  assert.equal(await preview.getByTestId("import-row").getAttribute("data-kind"), "current");
  assert.match(await preview.getByTestId("import-row").textContent(), /Imported · Drive · 2 files/);

  const empty = join(stack.agent.home, "empty-folder");
  mkdirSync(empty);
  await pick(empty);
  await open(empty);
  await library.getByTestId("import-pick").filter({ hasText: "No NeoFinder catalogs there." }).waitFor();
});

test("the popover offers to link the plugged-in volume that holds an imported disk", { skip: canLoopMount ? false : "needs root to loop-mount a volume" }, async () => {
  await main.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  const row = main.locator(`.pop-drive[data-mount="${vol.mount}"]`);
  await row.filter({ hasText: "Matches CARDB" }).waitFor();
  await row.getByRole("button", { name: "Link" }).click();
  const linked = await until("the record to hold the volume's UUID", async () => {
    const [r] = await rest("GET", "/rest/v1/hard_drives?label=eq.CARDB&select=volume_uuid");
    return r.volume_uuid === vol.uuid;
  }, 30_000);
  assert.equal(linked, true);
});
