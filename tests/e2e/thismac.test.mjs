// This Mac end to end: the agent's home folder holds a generated tree (known sizes, a hidden
// folder); the popover row reads "Not scanned yet"; "Snapshot" in the library's local view runs
// the scan in the popover, which announces it complete; the view then shows the map, its search
// answers from the stored scan and "Largest" lists the biggest file first. A second scan over a
// large tree is stopped mid-walk: no notice, "agent://local-scan-done", the earlier scan stays.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startStack, until as poll } from "./agent.mjs";

let stack;
let main;
let library;
let home;

before(async () => {
  stack = await startStack();
  main = stack.main.page;
  library = stack.library.page;
  home = stack.agent.home;
  mkdirSync(join(home, "Footage", "Day1"), { recursive: true });
  mkdirSync(join(home, ".hidden"), { recursive: true });
  writeFileSync(join(home, "Footage", "Day1", "biggest.mov"), Buffer.alloc(3_000_000, 1));
  writeFileSync(join(home, "Footage", "Day1", "second.mov"), Buffer.alloc(1_000_000, 2));
  writeFileSync(join(home, "Footage", "notes.txt"), "call sheet\n");
  writeFileSync(join(home, ".hidden", "secret.bin"), Buffer.alloc(20_000, 3));
});

after(async () => {
  await stack?.stop();
});

const until = (what, fn, timeout) => poll(what, fn, timeout, () => {
  console.log(JSON.stringify(stack.main.commands.slice(-30)).slice(0, 4000));
  console.log(stack.main.problems, stack.library.problems, stack.agent.output().slice(-2000));
});

test("a This Mac scan runs from the library, maps the home folder and is searched", async () => {
  const row = main.getByTestId("thismac-row");
  await row.waitFor();
  assert.equal(await row.getByTestId("thismac-meta").textContent(), "Not scanned yet");
  assert.equal(await row.locator("button.pop-thismac-open").count(), 0, "no scan: the row is not a button");
  // No external drive, but the This Mac row is listed: nothing asks to plug one in.
  const empty = main.getByTestId("drive-list").getByText("No external drives connected.");
  await empty.waitFor();
  assert.equal(await main.getByTestId("drive-list").getByText("Plug one in to begin.").count(), 0);

  await library.getByTestId("rail-thismac").click();
  const view = library.getByTestId("view-local");
  await view.waitFor();
  const hash = decodeURIComponent(await library.evaluate(() => location.hash));
  assert.equal(hash, `#/local/local?path=${home}`);
  await view.getByText("No disk scan yet. Snapshot now to map what's using space.").waitFor();
  assert.equal(await view.getByTestId("local-line").textContent(), "Not scanned yet");

  // The user presses Snapshot in the library window, which has the focus: the end is told as a
  // toast in the focused window (the headless shell shows and focuses a window only when asked).
  await library.evaluate(async () => {
    await window.fcShell.invoke("plugin:window|show", {});
    await window.fcShell.invoke("plugin:window|set_focus", {});
  });
  await view.getByRole("button", { name: "Snapshot" }).click();
  const told = async () => {
    const t = await library.evaluate(() => document.body.innerText).catch(() => "");
    return /This Mac — disk scan complete|This Mac · [\d,]+ files|scan failed/.exec(t)?.[0] ?? null;
  };
  const text = await until("the scan's end told", told);
  assert.doesNotMatch(text, /scan failed/);
  await until("the view shows the new scan", async () => /^Scanned just now/.test((await view.getByTestId("local-line").textContent()) ?? ""));
  await view.getByTestId("space-map").waitFor();
  await until("the popover row reads the scan's time", async () => (await row.getByTestId("thismac-meta").textContent()) === "just now");

  await view.getByPlaceholder("Search files…").fill("second");
  await until("the map's search answers from the stored scan", async () => {
    const t = await view.getByTestId("space-map-matches").textContent().catch(() => "");
    return /^1 match · 1 MB$/.test(t ?? "");
  });
  assert.ok(stack.library.commands.some((c) => c.cmd === "search_local_scan" && c.args?.query === "second"));
  await view.getByPlaceholder("Search files…").fill("");

  await view.getByRole("tab", { name: "Largest" }).click();
  const names = await view.getByTestId("space-map-largest").locator(".sm-name").allTextContents();
  assert.deepEqual(names.slice(0, 2), ["biggest.mov", "second.mov"]);
  assert.ok(names.includes("secret.bin"), "the hidden folder is walked");
  assert.deepEqual(stack.library.problems, []);
});

test("stopping a scan mid-walk gives no notice and keeps the previous scan", async () => {
  const many = join(home, "Many");
  for (let d = 0; d < 100; d++) {
    mkdirSync(join(many, "d" + d), { recursive: true });
    for (let f = 0; f < 1000; f++) writeFileSync(join(many, "d" + d, `f${f}.dat`), "");
  }
  const view = library.getByTestId("view-local");
  const before = await view.getByTestId("local-line").textContent();
  await library.evaluate(() => {
    window.__doneEvents = [];
    void window.fcShell.listen("agent://local-scan-done", (e) => window.__doneEvents.push(e.payload));
  });
  const toastsBefore = await main.getByText("This Mac — disk scan complete").count();
  await view.getByRole("button", { name: "Snapshot" }).click();
  await view.getByRole("button", { name: "Stop" }).click();
  await until("the scan ends", async () => (await library.evaluate(() => window.__doneEvents.length)) === 1);
  assert.deepEqual(await library.evaluate(() => window.__doneEvents[0]), { volumeKey: "local" });
  await until("the view keeps the previous scan", async () => (await view.getByTestId("local-line").textContent()) === before);
  assert.equal(await main.getByText("This Mac — disk scan complete").count(), toastsBefore);
  assert.equal(await main.getByText("This Mac — disk scan failed").count(), 0);
});
