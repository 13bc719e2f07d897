// The minimum-version gate with the stand-in's "mac_min_version" row, the popover on
// Playwright's clock so that the 15-minute watch runs on demand: "0.0.0" requires nothing;
// "1.0.38" requires an update, starting an update run at each check and warning once per start
// of the main view; with the row removed the answer stays yes; "1.0.37" gives no at the next
// check.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { serviceCall, startStack } from "./agent.mjs";

let stack;
let main;
const WATCH_MS = 900_000;

const count = (cmd) => stack.main.commands.filter((c) => c.cmd === cmd).length;
const checks = () => count("plugin:updater|check");
const warnings = () => count("focused_window");

async function setRow(value) {
  if (value === null) {
    await serviceCall(stack.hosted, "DELETE", "/rest/v1/app_settings?key=eq.mac_min_version");
    return;
  }
  await serviceCall(stack.hosted, "POST", "/rest/v1/app_settings?on_conflict=key", { key: "mac_min_version", value }, {
    Prefer: "resolution=merge-duplicates,return=representation",
  });
}

// One watch period; waits for the gate's read of the row and, when an update run starts, for
// that run to end (its check fails here: no update service is reachable).
async function nextCheck({ runs }) {
  const before = checks();
  await main.evaluate(() => localStorage.removeItem("fc.updaterError"));
  const reads = stack.gateReads;
  await main.clock.runFor(WATCH_MS);
  const t0 = Date.now();
  while (stack.gateReads === reads && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50));
  assert.ok(stack.gateReads > reads, "the watch read the row");
  // This build has no update channel: a run is seen by its check, which stores no error.
  if (runs) while (checks() === before) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 1000));
  return checks() - before;
}

before(async () => {
  stack = await startStack({ signIn: false, popoverClock: true });
  main = stack.main.page;
  stack.gateReads = 0;
  // A read counts once its answer arrived; the page then sets the next period's timer.
  main.on("requestfinished", (r) => {
    if (r.url().includes("/rest/v1/app_settings")) setTimeout(() => stack.gateReads++, 500);
  });
  await setRow("0.0.0");
  const { signInThroughPopover } = await import("./agent.mjs");
  await signInThroughPopover(main);
  await main.getByTestId("popover").waitFor();
  // The view's start: one update run and the first gate check.
  while (checks() === 0) await new Promise((r) => setTimeout(r, 50));
  const t0 = Date.now();
  while (stack.gateReads === 0 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50));
});

after(async () => {
  await stack?.stop();
});

test("0.0.0 requires nothing: no further run, no warning", async () => {
  assert.equal(checks(), 1);
  assert.equal(await nextCheck({ runs: false }), 0);
  assert.equal(warnings(), 0);
});

test("1.0.38 requires an update: a run at every check, one warning per start of the view", async () => {
  await setRow("1.0.38");
  assert.equal(await nextCheck({ runs: true }), 1);
  assert.equal(warnings(), 1);
  assert.equal(await nextCheck({ runs: true }), 1);
  assert.equal(warnings(), 1);
  // A build without an update channel keeps no failure for the settings page.
  assert.equal(await main.evaluate(() => localStorage.getItem("fc.updaterError")), null);
});

test("with the row removed the answer stays yes; 1.0.37 gives no at the next check", async () => {
  await setRow(null);
  assert.equal(await nextCheck({ runs: true }), 1);
  await setRow("1.0.37");
  assert.equal(await nextCheck({ runs: false }), 0);
  assert.equal(await nextCheck({ runs: false }), 0);
  assert.equal(warnings(), 1);
});
