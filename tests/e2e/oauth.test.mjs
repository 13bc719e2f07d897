// The loopback end of a provider sign-in: the popover page starts the listener, Chromium signs
// in on the hosted stand-in's provider page, which redirects to http://localhost:<port>, and
// the page receives one "oauth://callback" whose code the test exchanges with its PKCE verifier.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { startAgent, startBrowser } from "./agent.mjs";

const here = new URL(".", import.meta.url).pathname;
const SEEDED_EMAIL = "test@fennelcrag.test";

let agent;
let browser;
let hosted;

// A port that nothing used a moment ago.
function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// The hosted stand-in on a free port; resolves with {url, anonKey, stop}.
async function startHosted() {
  const dir = mkdtempSync(join(tmpdir(), "fc-e2e-hosted-"));
  const info = join(dir, "info.json");
  const child = spawn(resolve(here, "../../hosted/run"), [], {
    env: { ...process.env, FC_HOSTED_PORT: "0", FC_HOSTED_INFO_FILE: info, FC_HOSTED_STATE_DIR: dir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const deadline = Date.now() + 90000;
  while (!existsSync(info)) {
    if (child.exitCode !== null) throw new Error(`the hosted stand-in exited:\n${out}`);
    if (Date.now() > deadline) throw new Error(`the hosted stand-in did not start:\n${out}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const { url, anonKey } = JSON.parse(readFileSync(info, "utf8"));
  return {
    url,
    anonKey,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

before(async () => {
  const ports = [await freePort(), await freePort(), await freePort()];
  [agent, hosted, browser] = await Promise.all([
    startAgent({ extraEnv: { FC_OAUTH_PORTS: ports.join(",") } }),
    startHosted(),
    startBrowser(),
  ]);
});

after(async () => {
  await browser?.stop();
  await agent?.stop();
  await hosted?.stop();
});

test("a provider sign-in reaches the page as one oauth://callback with a code that signs in", async () => {
  const main = await browser.context.newPage();
  await main.goto(agent.pages.main);
  await main.waitForFunction(() => window.fcShell !== undefined);
  const state = randomBytes(16).toString("hex");
  const port = await main.evaluate(async (st) => {
    window.__callbacks = [];
    const p = await window.fcShell.invoke("oauth_listen", { state: st });
    await window.fcShell.listen("oauth://callback", (e) => window.__callbacks.push(e.payload));
    return p;
  }, state);
  assert.equal(typeof port, "number");

  const verifier = randomBytes(32).toString("base64url");
  const challenge = createHash("sha256").update(verifier).digest("base64url");
  const authorize = new URL(`${hosted.url}/auth/v1/authorize`);
  authorize.searchParams.set("provider", "google");
  authorize.searchParams.set("code_challenge", challenge);
  authorize.searchParams.set("code_challenge_method", "s256");
  authorize.searchParams.set("redirect_to", `http://localhost:${port}`);
  const signIn = await browser.context.newPage();
  await signIn.goto(authorize.toString());
  await signIn.getByLabel("E-mail").fill(SEEDED_EMAIL);
  await signIn.getByRole("button", { name: "Continue" }).click();
  await signIn.getByRole("heading", { name: "You're signed in." }).waitFor();
  assert.equal(await signIn.title(), "Fennel Crag");

  await main.waitForFunction(() => window.__callbacks.length > 0);
  await main.waitForTimeout(300);
  const callbacks = await main.evaluate(() => window.__callbacks);
  assert.equal(callbacks.length, 1);
  assert.deepEqual(Object.keys(callbacks[0]), ["code", "error"]);
  assert.equal(callbacks[0].error, null);
  assert.match(callbacks[0].code, /^[0-9a-f-]{36}$/);

  const token = await fetch(`${hosted.url}/auth/v1/token?grant_type=pkce`, {
    method: "POST",
    headers: { apikey: hosted.anonKey, "content-type": "application/json" },
    body: JSON.stringify({ auth_code: callbacks[0].code, code_verifier: verifier }),
  });
  assert.equal(token.status, 200);
  const session = await token.json();
  assert.equal(session.user.email, SEEDED_EMAIL);
  assert.ok(session.access_token);

  // The listener has ended: the port refuses.
  await assert.rejects(fetch(`http://127.0.0.1:${port}/?code=again`));
  await signIn.close();
  await main.close();
});
