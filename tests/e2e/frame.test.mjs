// The frame of both pages against the headless agent: a toast handed from the popover to the
// library (open, and opening later), the popover's run measure shown by the library, the
// library's routes. Screenshots of both pages at their window sizes go to output/.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { LIBRARY_SIZE, openPage as openAgentPage, startAgent, startBrowser } from "./agent.mjs";

const out = join(new URL(".", import.meta.url).pathname, "output");
let agent;
let browser;
let main;
let library;

const openPage = (url, viewport) => openAgentPage(browser, url, viewport);


before(async () => {
  mkdirSync(out, { recursive: true });
  agent = await startAgent();
  browser = await startBrowser();
  main = await openPage(agent.pages.main, { width: 400, height: 400 });
  library = await openPage(agent.pages.library, LIBRARY_SIZE);
  await library.page.getByTestId("lib-shell").waitFor();
  await main.page.getByTestId("popover-signed-out").waitFor();
});

after(async () => {
  await browser?.stop();
  await agent?.stop();
});

const toastTexts = (page) => page.locator(".fc-toast-text").allTextContents();

test("a toast queued for the library from the popover appears in the open library", async () => {
  const text = "<b>Backup</b> of A001 finished";
  await main.page.evaluate((t) => window.fcFrame.queueToastForWindow("library", t, "success"), text);
  await library.page.locator(".fc-toast-text", { hasText: "A001 finished" }).waitFor();
  // Shown as text, never as markup, and consumed: the pending record is gone.
  assert.deepEqual(await toastTexts(library.page), [text]);
  assert.equal(await library.page.locator(".fc-toast b").count(), 0);
  // The record may reach the library's storage after the event; either way it is consumed.
  await library.page.waitForFunction(() => localStorage.getItem("fc.pendingToast") === null);
  await main.page.waitForFunction(() => localStorage.getItem("fc.pendingToast") === null);
  assert.deepEqual(await toastTexts(main.page), []);
});

test("a toast queued while the library is closed is shown once when it opens", async () => {
  await library.page.close();
  await main.page.evaluate(() => window.fcFrame.queueToastForWindow("library", "Verified while you were away", "info"));
  library = await openPage(agent.pages.library, LIBRARY_SIZE);
  await library.page.locator(".fc-toast-text", { hasText: "Verified while you were away" }).waitFor();
  assert.equal(await library.page.evaluate(() => localStorage.getItem("fc.pendingToast")), null);
  assert.deepEqual(await toastTexts(library.page), ["Verified while you were away"]);
});

test("the run measure of the popover is shown by the library", async () => {
  await library.page.getByTestId("lib-shell").waitFor();
  await main.page.evaluate(async () => {
    await window.fcShell.emit("agent://scan-started", { driveId: "d1", phases: ["walk", "save"], deep: false, prev: { files: 100, bytes: 0 } });
    await window.fcShell.emit("snapshot://progress", { phase: "walk", files: 50, bytes: 1000 });
  });
  const status = library.page.getByTestId("run-status");
  await status.waitFor();
  await library.page.waitForFunction(() => document.querySelector('[data-testid="run-status"]')?.textContent?.includes("Indexing… 50"));
  // walk weighs 3 of 4: half the previous scan's files is round(1.5 / 4 * 100) = 38 %.
  assert.equal(await status.textContent(), "38%Indexing… 50");
  await library.page.screenshot({ path: join(out, "library-running.png") });
  await main.page.evaluate(() => window.fcShell.emit("agent://scan-done", { driveId: "d1" }));
  await status.waitFor({ state: "detached" });
});

test("the library routes render their frame", async () => {
  const shell = library.page.getByTestId("lib-shell");
  const cases = [
    ["#/drive/abc/custody", "details", "custody"],
    ["#/drive/abc/nope", "details", "files"],
    ["#/drive/abc/stills?sel=x", "stills", "files"],
    ["#/scan/bogus", "overview", "files"],
    ["#/import/whatever?file=a.cdm", "import", "files"],
    ["#/local/vol%201?path=%2FUsers", "local", "files"],
    ["#/settings", "settings", "files"],
    ["", "overview", "files"],
  ];
  for (const [hash, view, tab] of cases) {
    await library.page.evaluate((h) => (window.location.hash = h), hash);
    await library.page.waitForFunction(([v, t]) => {
      const el = document.querySelector('[data-testid="lib-shell"]');
      return el?.getAttribute("data-view") === v && el?.getAttribute("data-tab") === t;
    }, [view, tab]);
    assert.equal(await shell.getAttribute("data-view"), view, hash);
  }
  // The native side navigates with "library://navigate"; every spelling lands on settings.
  for (const payload of ["settings", "/settings", "#/settings"]) {
    await library.page.evaluate(() => (window.location.hash = "#/home"));
    await main.page.evaluate((p) => window.fcShell.emit("library://navigate", p), payload);
    await library.page.waitForFunction(() => window.location.hash === "#/settings");
  }
  assert.equal(await shell.getAttribute("data-view"), "settings");
  assert.equal(await library.page.evaluate(() => document.documentElement.dataset.chrome), "gradient");
});

test("page errors reach the app log once, with their tokens redacted", async () => {
  await main.page.evaluate(() => {
    for (let i = 0; i < 1000; i++) console.error("sign-in failed for Bearer abc.def-123 with", { refresh_token: "r3fr3sh" });
  });
  await library.page.evaluate(() => console.warn("library view slow"));
  const log = join(agent.home, "state", "co.fennelcrag.agent", "logs", "fennel-crag.log");
  const deadline = Date.now() + 5000;
  const wanted = [
    '[popover] sign-in failed for Bearer [redacted] with {"refresh_token":"[redacted]"}',
    "[library] library view slow",
  ];
  let text = "";
  while (!wanted.every((w) => text.includes(w))) {
    assert.ok(Date.now() < deadline, "the forwarded lines did not reach the log:\n" + text);
    await new Promise((r) => setTimeout(r, 50));
    text = readFileSync(log, "utf8");
  }
  assert.equal(text.split(wanted[0]).length - 1, 1);
  assert.doesNotMatch(text, /r3fr3sh|abc\.def-123/);
});

test("screenshots of both pages at their window sizes", async () => {
  await library.page.evaluate(() => (window.location.hash = "#/"));
  await library.page.screenshot({ path: join(out, "library.png") });
  const size = await main.page.evaluate(() => window.fcShell.invoke("plugin:window|inner_size"));
  assert.equal(size.width, 400);
  assert.ok(size.height >= 160 && size.height <= 720, JSON.stringify(size));
  await main.page.setViewportSize({ width: size.width, height: size.height });
  await main.page.screenshot({ path: join(out, "popover.png") });
  for (const { problems } of [main, library]) assert.deepEqual(problems, []);
});
