// The stand-in and the agent started as scripts/run starts them (scripts/start): the seeded
// account signs in from the printed popover address and the library shows its views; the
// stand-in's database outlives a restart and is made afresh when its schema changes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { agentEnv, builtHostedSettings, LIBRARY_SIZE, openPage, POPOVER_SIZE, repoDir, serviceCall, signInThroughPopover, startBrowser, WAIT_MS } from "./agent.mjs";

let work;
let state;
let browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "fc-e2e-run-"));
  state = join(work, "hosted-state");
  mkdirSync(state);
  copyFileSync(join(builtHostedSettings().FC_HOSTED_STATE_DIR, "jwt-secret"), join(state, "jwt-secret"));
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function start() {
  const home = join(work, "home");
  const info = join(work, "info.json");
  rmSync(info, { force: true });
  const child = spawn(join(repoDir, "scripts/start"), [], {
    env: {
      ...agentEnv(home),
      FC_HOSTED_STATE_DIR: state,
      FC_HOSTED_INFO_FILE: info,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const pages = await new Promise((resolve, reject) => {
    // The stand-in makes its database first: on a busy machine that takes a while.
    const timer = setTimeout(() => reject(new Error("scripts/start printed no page addresses:\n" + out)), WAIT_MS);
    const seen = (d) => {
      out += d;
      const found = Object.fromEntries([...out.matchAll(/fennel-crag: (\w+) page at (\S+)/g)].map((m) => [m[1], m[2]]));
      if (found.main && found.library) {
        clearTimeout(timer);
        resolve(found);
      }
    };
    child.stdout.on("data", seen);
    child.stderr.on("data", seen);
    child.on("exit", (code) => reject(new Error(`scripts/start exited with ${code}:\n${out}`)));
  });
  assert.match(out, /sign in with the account in hosted\/seed\/seed\.json/);
  const hosted = JSON.parse(readFileSync(info, "utf8"));
  return {
    pages,
    hosted,
    async stop() {
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

const marker = (hosted) => serviceCall(hosted, "GET", "/rest/v1/app_settings?key=eq.e2e_marker&select=key");

test("signing in from the printed popover address opens the main popover and the library", async () => {
  const run = await start();
  try {
    const main = await openPage(browser, run.pages.main, POPOVER_SIZE);
    const library = await openPage(browser, run.pages.library, LIBRARY_SIZE);
    await signInThroughPopover(main.page);
    await main.page.getByTestId("popover").waitFor();
    await library.page.locator(".lib-rail").waitFor();
    await serviceCall(run.hosted, "POST", "/rest/v1/app_settings", { key: "e2e_marker", value: true });
    await main.page.close();
    await library.page.close();
  } finally {
    await run.stop();
  }
});

test("the stand-in's database outlives a restart and is made afresh for a new schema", async () => {
  let run = await start();
  try {
    assert.deepEqual(await marker(run.hosted), [{ key: "e2e_marker" }]);
  } finally {
    await run.stop();
  }
  assert.ok(existsSync(join(state, "db.schema")));
  writeFileSync(join(state, "db.schema"), "an older schema\n");
  run = await start();
  try {
    assert.deepEqual(await marker(run.hosted), []);
  } finally {
    await run.stop();
  }
});
