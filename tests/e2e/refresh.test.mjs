// With a short token lifetime only the popover refreshes the session; the library, which never
// refreshes, uses the new session it hears of.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startStack, until, WAIT_MS } from "./agent.mjs";

let stack;
const refreshes = { main: 0, library: 0 };
const libraryTokens = [];

before(async () => {
  // 120 s: the popover's client refreshes at its first 30 s tick after sign-in; a reader's own
  // margin (90 s) is reached only 30 s after a token was issued.
  stack = await startStack({ signIn: false, hostedEnv: { FC_HOSTED_JWT_EXPIRY: "120" } });
  for (const [name, page] of [["main", stack.main.page], ["library", stack.library.page]]) {
    page.on("request", (r) => {
      if (r.url().includes("/auth/v1/token") && r.url().includes("grant_type=refresh_token")) refreshes[name]++;
      const auth = r.headers().authorization;
      if (name === "library" && r.url().includes("/rest/v1/") && auth) libraryTokens.push(auth.replace(/^Bearer /, ""));
    });
  }
  const { signInThroughPopover } = await import("./agent.mjs");
  await signInThroughPopover(stack.main.page);
  await stack.main.page.getByTestId("popover").waitFor();
  await stack.library.page.locator(".lib-rail").waitFor();
});

after(async () => {
  await stack?.stop();
});

const storedToken = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("fc.hosted.auth") ?? "{}").access_token ?? null);

test("the popover refreshes, the library does not and uses the new token", { timeout: 3 * WAIT_MS }, async () => {
  const first = await storedToken(stack.main.page);
  assert.ok(first);
  await until("the popover's refreshed session", async () => (await storedToken(stack.main.page)) !== first).catch(() => {});
  const second = await storedToken(stack.main.page);
  assert.notEqual(second, first, "the popover refreshed the session");
  assert.ok(refreshes.main >= 1);
  // The library reads with the new session: the settings page reads the profile.
  libraryTokens.length = 0;
  await stack.library.page.evaluate(() => (window.location.hash = "#/settings"));
  await stack.library.page.getByTestId("view-settings").waitFor();
  await until("the library's read", () => libraryTokens.length > 0).catch(() => {});
  assert.ok(libraryTokens.length > 0, "the library read from the service");
  assert.ok(libraryTokens.every((t) => t !== first), "the library never used the old token after the refresh");
  assert.equal(refreshes.library, 0, "the library never refreshed");
});
