// Both pages against the headless agent: commands from each page, the capability's refusal,
// an event emitted by one page arriving in the other, and a link handed over by a second launch.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { execFileSync } from "node:child_process";
import { binDir, startAgent, startBrowser } from "./agent.mjs";

let agent;
let browser;
let main;
let library;

async function openPage(url) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => window.fcShell !== undefined);
  return { page, problems };
}

before(async () => {
  agent = await startAgent();
  browser = await startBrowser();
  main = await openPage(agent.pages.main);
  library = await openPage(agent.pages.library);
});

after(async () => {
  await browser?.stop();
  await agent?.stop();
});

test("both pages load their frame and reach the shell", async () => {
  await main.page.getByTestId("popover-signed-out").waitFor();
  await library.page.getByTestId("lib-shell").waitFor();
  for (const { page, problems } of [main, library]) {
    assert.equal(await page.evaluate(() => window.fcShell.invoke("plugin:app|version")), "1.0.37");
    assert.deepEqual(problems, []);
  }
  assert.equal(await main.page.evaluate(() => window.fcShell.currentWindowLabel()), "main");
  assert.equal(await library.page.evaluate(() => window.fcShell.currentWindowLabel()), "library");
});

test("each page calls app commands", async () => {
  assert.equal(await main.page.evaluate(() => window.fcShell.invoke("notification_permission")), "notBundled");
  assert.equal(await library.page.evaluate(() => window.fcShell.invoke("dev_hash_delay", { ms: 250 })), null);
  const failure = (page, cmd, args) =>
    page.evaluate(
      ([c, a]) => window.fcShell.invoke(c, a).then(() => "resolved", (e) => window.fcShell.errorText(e)),
      [cmd, args],
    );
  assert.equal(await library.page.evaluate(() => window.fcShell.invoke("plugin:app|version")), "1.0.37");
  assert.equal(await failure(main.page, "quit_app "), "Command quit_app  not found");
  assert.equal(
    await failure(library.page, "dev_hash_delay", { ms: -1 }),
    "invalid args `ms` for command `dev_hash_delay`: invalid value: integer `-1`, expected u64",
  );
  assert.equal(
    await failure(main.page, "request_notification_permission"),
    "not a bundled app — Notification Center is unavailable",
  );
});

test("the capability refuses what a window may not call", async () => {
  const refusal = (page, cmd, args = {}) =>
    page.evaluate(
      ([c, a]) => window.fcShell.invoke(c, a).then(() => "resolved", (e) => window.fcShell.errorText(e)),
      [cmd, args],
    );
  for (const { page } of [main, library]) {
    assert.equal(await refusal(page, "plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
  }
  assert.equal(
    await refusal(main.page, "plugin:opener|open_path", { path: "/tmp/FC-DR-1.pdf" }),
    "Command plugin:opener|open_path not allowed by ACL",
  );
  assert.equal(await refusal(library.page, "plugin:opener|open_path", { path: "/tmp/FC-DR-1.pdf" }), "resolved");
  assert.equal(await refusal(main.page, "plugin:window|set_size", { value: { width: 380, height: 400 } }), "resolved");
});

test("an event emitted by one page reaches the other", async () => {
  await main.page.evaluate(async () => {
    window.__got = [];
    await window.fcShell.listen("agent://scan-started", (e) => window.__got.push(e.payload));
  });
  await library.page.evaluate(() => window.fcShell.emit("agent://scan-started", { driveId: "d1" }));
  await main.page.waitForFunction(() => window.__got.length > 0);
  assert.deepEqual(await main.page.evaluate(() => window.__got), [{ driveId: "d1" }]);
});

test("a link given to a second copy of the program reaches the running agent's pages", async () => {
  await main.page.evaluate(async () => {
    window.__links = [];
    await window.fcShell.listen("deep-link://new-url", (e) => window.__links.push(e.payload));
  });
  const env = {
    ...process.env,
    HOME: agent.home,
    XDG_DATA_HOME: join(agent.home, "data"),
    XDG_STATE_HOME: join(agent.home, "state"),
    XDG_CACHE_HOME: join(agent.home, "cache"),
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  };
  // Ends with 0 once the running agent took the link (execFileSync throws on any other status).
  execFileSync(join(binDir, "fennel-crag"), ["fennelcrag://open/drive?id=7"], { env });
  await main.page.waitForFunction(() => window.__links.length > 0);
  assert.deepEqual(await main.page.evaluate(() => window.__links), [["fennelcrag://open/drive?id=7"]]);
});

test("the content security policy keeps pages to their own origin", async () => {
  const outcome = await main.page.evaluate(() =>
    fetch("http://127.0.0.2:9/").then(
      () => "fetched",
      () => "refused",
    ),
  );
  assert.equal(outcome, "refused");
  const violated = await main.page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
        fetch("http://127.0.0.2:9/").catch(() => {});
        setTimeout(() => resolve("none"), 2000);
      }),
  );
  assert.equal(violated, "connect-src");
});

test("the updater's restart goes through while Quit was not chosen", async () => {
  const before = agent.output().match(/ page at /g).length;
  void main.page.evaluate(() => window.fcShell.invoke("plugin:process|restart").catch(() => {}));
  const deadline = Date.now() + 60000;
  while (agent.output().match(/ page at /g).length < before + 2) {
    assert.ok(Date.now() < deadline, "the agent did not come back:\n" + agent.output());
    await new Promise((r) => setTimeout(r, 50));
  }
  const fresh = Object.fromEntries(
    [...agent.output().matchAll(/fennel-crag: (\w+) page at (\S+)/g)].slice(before).map((m) => [m[1], m[2]]),
  );
  assert.notEqual(fresh.main, agent.pages.main);
  await main.page.close();
  await library.page.close();
  main = await openPage(fresh.main);
  library = await openPage(fresh.library);
  assert.equal(await library.page.evaluate(() => window.fcShell.invoke("plugin:app|version")), "1.0.37");
});

test("exit requests are refused until Quit, which ends the agent with 0 and clears the crash marker", async () => {
  const data = join(agent.home, "data", "co.fennelcrag.agent");
  const logs = join(agent.home, "state", "co.fennelcrag.agent", "logs");
  assert.equal(await main.page.evaluate(() => window.fcShell.invoke("plugin:process|exit", { code: 0 })), null);
  // Still running, and the one-time notice's marker was written.
  assert.equal(await library.page.evaluate(() => window.fcShell.invoke("plugin:app|version")), "1.0.37");
  assert.equal(readFileSync(join(data, "cmdq-notice-shown"), "utf8"), "1");

  mkdirSync(logs, { recursive: true });
  writeFileSync(join(logs, "last-panic.json"), "{}");
  void main.page.evaluate(() => window.fcShell.invoke("quit_app").catch(() => {}));
  assert.equal(await agent.exited, 0);
  assert.equal(existsSync(join(logs, "last-panic.json")), false);
  assert.match(readFileSync(join(logs, "fennel-crag.log"), "utf8"), /\]\[desktop_lib\]\[INFO\] Fennel Crag 1\.0\.37 starting\n/);
});
