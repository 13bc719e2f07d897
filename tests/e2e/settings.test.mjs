// The library's settings page, signed in as the seeded account: every control writes the
// settings record and announces it in the library window; the popover hears the change through
// the storage notice; "1 hour idle" stores the number 60; a reload shows what was stored.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { dismiss, startStack } from "./agent.mjs";
import { checkDialogLooks } from "./looks.mjs";

let stack;
let main;
let library;

before(async () => {
  stack = await startStack();
  main = stack.main.page;
  library = stack.library.page;
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.getByTestId("view-settings").waitFor();
  await main.evaluate(() => {
    window.__notices = [];
    addEventListener("storage", (e) => e.key === "fc_agent_settings" && window.__notices.push(e.newValue));
  });
  await library.evaluate(() => {
    window.__changed = 0;
    addEventListener("fc:settings-changed", () => window.__changed++);
  });
});

after(async () => {
  await stack?.stop();
});

async function until(fn) {
  const t0 = Date.now();
  while (!fn()) {
    if (Date.now() - t0 > 10000) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 50));
  }
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("fc_agent_settings") ?? "{}"));

test("each control writes the record, announces it here and reaches the popover", async () => {
  const view = library.getByTestId("view-settings");
  const switches = [
    ["Notifications", "notify", false],
    ["Capture stills after each snapshot", "captureThumbnails", true],
    ["Verify queued drives overnight", "overnightVerify", false],
    ["Verify every copy by reading it back", "readBackAlways", true],
  ];
  let changes = 0;
  for (const [label, key, value] of switches) {
    await view.getByRole("switch", { name: label }).click();
    changes++;
    assert.equal((await stored(library))[key], value, label);
    assert.equal(await library.evaluate(() => window.__changed), changes, `${label} announced once`);
    await main.waitForFunction((n) => window.__notices.length >= n, changes);
    assert.equal(JSON.parse(await main.evaluate(() => window.__notices.at(-1)))[key], value);
  }
  // The idle choice is disabled while overnight verification is off.
  assert.equal(await view.getByLabel("Start after").isDisabled(), true);
  await view.getByRole("switch", { name: "Verify queued drives overnight" }).click();
  await view.getByLabel("Start after").selectOption({ label: "1 hour idle" });
  await view.getByLabel("Snapshot drives automatically").selectOption({ label: "Weekly" });
  const record = await stored(library);
  assert.equal(record.idleThresholdMin, 60);
  assert.equal(record.defaultCadence, "weekly");
  assert.equal(await library.evaluate(() => window.__changed), changes + 3);
});

test("a reload shows what was stored", async () => {
  await library.reload();
  const view = library.getByTestId("view-settings");
  await view.waitFor();
  assert.equal(await view.getByRole("switch", { name: "Notifications" }).getAttribute("aria-checked"), "false");
  assert.equal(await view.getByRole("switch", { name: "Capture stills after each snapshot" }).getAttribute("aria-checked"), "true");
  assert.equal(await view.getByLabel("Start after").inputValue(), "60");
  assert.equal(await view.getByLabel("Snapshot drives automatically").inputValue(), "weekly");
});

test("launch at login follows the autostart entry the popover's first start made", async () => {
  const view = library.getByTestId("view-settings");
  const sw = view.getByRole("switch", { name: "Launch at login" });
  const entry = join(stack.agent.home, "config/autostart/co.fennelcrag.agent.desktop");
  await library.waitForFunction(() => !document.querySelector('[aria-label="Launch at login"]')?.disabled);
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  assert.ok(existsSync(entry));
  await sw.click();
  await library.waitForFunction(() => document.querySelector('[aria-label="Launch at login"]')?.getAttribute("aria-checked") === "false");
  await until(() => !existsSync(entry));
  await sw.click();
  await library.waitForFunction(() => document.querySelector('[aria-label="Launch at login"]')?.getAttribute("aria-checked") === "true");
  await until(() => existsSync(entry));
  assert.equal(await view.getByRole("alert").count(), 0);
});

test("the account section shows the signed-in e-mail, and About the version", async () => {
  const view = library.getByTestId("view-settings");
  assert.equal(await view.getByTestId("settings-email").textContent(), "test@fennelcrag.test");
  await library.waitForFunction(() => document.querySelector('[data-testid="settings-version"]')?.textContent === "Fennel Crag 1.0.37");
  await view.getByRole("button", { name: "Acknowledgements" }).click();
  await library.getByTestId("acknowledgements").waitFor();
  await checkDialogLooks(library, "acknowledgements", '[data-testid="acknowledgements"]');
  // A press outside the dialog closes it.
  await dismiss(library, library.getByTestId("acknowledgements"));
});

test("Remove in the LUTs list deletes that library file only, though both saved looks share an id", async () => {
  const cube = "LUT_3D_SIZE 2\n" + "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  const imported = [];
  for (const name of ["Warm.cube", "Cool.cube"]) {
    const src = join(stack.agent.home, name);
    writeFileSync(src, cube);
    const route = stack.agent.pages.library.replace(/[^/]*$/, "test/dialogs");
    assert.equal((await fetch(route, { method: "POST", body: JSON.stringify([src]) })).status, 200);
    assert.equal(await library.evaluate(() => window.fcShell.invoke("plugin:dialog|open", { options: {} })), src);
    const lut = await library.evaluate((f) => window.fcShell.invoke("import_lut", { src: f }), src);
    imported.push({ id: "lut-0-40-Look", path: lut.path, sourcePath: src, name, colorMode: "direct" });
  }
  await library.evaluate((list) => {
    localStorage.setItem("fc.savedLuts", JSON.stringify(list));
    location.hash = "#/";
  }, imported);
  await library.getByTestId("view-settings").waitFor({ state: "detached" });
  await library.evaluate(() => (location.hash = "#/settings"));
  const section = library.locator('[data-section="LUTs"]');
  await section.waitFor();
  const file = (p) => p.slice(p.lastIndexOf("/") + 1);
  // One list on the page, its tooltips naming the library files.
  const removes = library.getByRole("button", { name: "Remove", exact: true });
  assert.deepEqual(await removes.evaluateAll((bs) => bs.map((b) => b.title)),
    imported.map((l) => `Remove ${file(l.path)}. Your original .cube is untouched.`));
  await section.getByRole("button", { name: "Remove", exact: true }).first().click();
  await section.filter({ hasNotText: "Warm" }).waitFor();
  assert.equal(existsSync(imported[0].path), false);
  assert.equal(existsSync(imported[1].path), true);
  const left = await library.evaluate(() => JSON.parse(localStorage.getItem("fc.savedLuts")));
  assert.deepEqual(left.map((l) => l.path), [imported[1].path]);
  assert.match(await section.textContent(), /Cool/);
});
