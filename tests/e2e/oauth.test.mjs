// The loopback end of a provider sign-in: the popover page starts the listener, Chromium signs
// in on the hosted stand-in's provider page, which redirects to http://localhost:<port>, and
// the page receives one "oauth://callback" whose code the test exchanges with its PKCE verifier.
// The redirect address carries the attempt's state; a request without it never ends the attempt.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { after, before, test } from "node:test";
import { createServer } from "node:net";
import { seedUser, startStack } from "./agent.mjs";

let stack;

// A port the system handed out a moment ago (the listener's probes skip one taken since).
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

before(async () => {
  const ports = [await freePort(), await freePort(), await freePort()];
  stack = await startStack({ signIn: false, agentEnv: { FC_OAUTH_PORTS: ports.join(",") } });
});

after(async () => {
  await stack?.stop();
});

test("a provider sign-in reaches the page as one oauth://callback with a code that signs in", async () => {
  const main = stack.main.page;
  const hosted = stack.hosted;
  const state = randomBytes(16).toString("hex");
  const port = await main.evaluate(async (st) => {
    window.__callbacks = [];
    const p = await window.fcShell.invoke("oauth_listen", { state: st });
    await window.fcShell.listen("oauth://callback", (e) => window.__callbacks.push(e.payload));
    return p;
  }, state);
  assert.equal(typeof port, "number");

  // Another web page makes the browser call the listener without the attempt's state: turned
  // away, the attempt keeps waiting.
  const other = await stack.browser.context.newPage();
  await other.goto(`${hosted.url}/`).catch(() => {});
  const loaded = await other.evaluate(
    (p) =>
      new Promise((done) => {
        const img = new Image();
        img.onload = () => done("load");
        img.onerror = () => done("error");
        img.src = `http://localhost:${p}/?error=x`;
      }),
    port,
  );
  assert.equal(loaded, "error");
  await other.close();
  assert.deepEqual(await main.evaluate(() => window.__callbacks), []);

  const verifier = randomBytes(32).toString("base64url");
  const challenge = createHash("sha256").update(verifier).digest("base64url");
  const authorize = new URL(`${hosted.url}/auth/v1/authorize`);
  authorize.searchParams.set("provider", "google");
  authorize.searchParams.set("code_challenge", challenge);
  authorize.searchParams.set("code_challenge_method", "s256");
  authorize.searchParams.set("redirect_to", `http://localhost:${port}/?state=${state}`);
  const signIn = await stack.browser.context.newPage();
  await signIn.goto(authorize.toString());
  await signIn.getByLabel("E-mail").fill(seedUser().email);
  // The seed account has a password, so the provider page asks for it.
  await signIn.getByLabel("Password").fill(process.env.FC_HOSTED_SEED_PASSWORD ?? seedUser().password);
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
  assert.equal(session.user.email, seedUser().email);
  assert.ok(session.access_token);

  // The listener has ended: the port refuses.
  await assert.rejects(fetch(`http://127.0.0.1:${port}/?code=again`));
  await signIn.close();
});
