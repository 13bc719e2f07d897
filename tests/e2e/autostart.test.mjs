// Start at login from the pages: the popover's first start turns it on once (the XDG autostart
// entry appears), and a later start leaves the user's choice alone.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, POPOVER_SIZE, startStack, until } from "./agent.mjs";

let stack;

before(async () => {
  stack = await startStack({ signIn: false });
});

after(async () => {
  await stack?.stop();
});

const entry = () => join(stack.agent.home, "config/autostart/co.fennelcrag.agent.desktop");


test("the popover's first start turns start at login on, once", async () => {
  const main = stack.main;
  await until("the marker", () => main.page.evaluate(() => localStorage.getItem("fc_autostart_defaulted_v2") === "1"));
  assert.ok(existsSync(entry()), "no autostart entry after the first start");
  assert.match(readFileSync(entry(), "utf8"), /^Exec=.*fennel-crag$/m);
  assert.deepEqual(
    main.commands.filter((c) => c.cmd === "set_login_item").map((c) => c.args),
    [{ enabled: true }],
  );
  assert.equal(await main.page.evaluate(() => window.fcShell.invoke("login_item_enabled")), true);

  // The user switches it off; the next start of the popover keeps it off.
  await main.page.evaluate(() => window.fcShell.invoke("set_login_item", { enabled: false }));
  assert.equal(existsSync(entry()), false);
  const again = await openPage(stack.browser, stack.agent.pages.main, POPOVER_SIZE);
  await again.page.waitForTimeout(1500);
  assert.deepEqual(again.commands.filter((c) => c.cmd === "set_login_item"), []);
  assert.equal(existsSync(entry()), false);
  assert.deepEqual(again.problems, []);
  await again.page.close();
});
