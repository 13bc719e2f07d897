// Sign-in against the real stand-in and the headless agent, both windows open: the seeded
// account signs in from the popover and both windows follow; a wrong password shows the
// stand-in's message; an enrolled authenticator asks both windows for a code; a missing consent
// row shows the terms gate in the popover only; signing out in the library's settings returns
// the popover to the sign-in view and clears the account's keys and tree cache.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { enrolFactor, passwordToken, seedUser, serviceCall, signInThroughPopover, startStack, totpCode, until } from "./agent.mjs";

let stack;
let main;
let library;
const user = seedUser();

before(async () => {
  stack = await startStack({ signIn: false });
  main = stack.main.page;
  library = stack.library.page;
});

after(async () => {
  await stack?.stop();
});

async function signOutFromLibrary() {
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.getByTestId("view-settings").getByRole("button", { name: "Sign out" }).click();
  await main.getByTestId("sign-in-view").waitFor();
  await library.getByText("Sign in from the menu-bar popover to open your library.").waitFor();
}

test("a wrong password shows the stand-in's own message", async () => {
  const res = await fetch(`${stack.hosted.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: stack.hosted.anonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email: user.email, password: "not-the-password" }),
  });
  const refusal = await res.json();
  assert.equal(refusal.error_code ?? refusal.code, "invalid_credentials");
  const expected = refusal.msg ?? refusal.error_description ?? refusal.message;
  assert.ok(expected, "the stand-in refused the wrong password with a message");
  await signInThroughPopover(main, { email: user.email, password: "not-the-password" });
  const alert = main.getByTestId("sign-in-view").getByRole("alert");
  await alert.waitFor();
  assert.equal(await alert.textContent(), expected);
});

test("the seeded account signs in from the popover and both windows follow", async () => {
  await main.reload();
  await signInThroughPopover(main);
  await main.getByTestId("popover").waitFor();
  await library.locator(".lib-rail").waitFor();
  assert.equal(await library.locator(".lib-signedout").count(), 0);
  const owner = await main.evaluate(() => localStorage.getItem("fc.cacheOwner"));
  assert.match(owner ?? "", /^[0-9a-f-]{36}$/);
  assert.deepEqual(stack.main.problems, []);
  assert.deepEqual(stack.library.problems, []);
});

test("signing out in the library's settings returns the popover to sign-in and clears the account", async () => {
  await main.evaluate(() => {
    localStorage.setItem("fc_verify_queue", "[]");
    localStorage.setItem("fc.reportJobs", "[]");
  });
  await signOutFromLibrary();
  await main.waitForFunction(() => localStorage.getItem("fc.cacheOwner") === null);
  for (const key of ["fc_verify_queue", "fc.reportJobs"]) assert.equal(await main.evaluate((k) => localStorage.getItem(k), key), null);
  const later = () => [...stack.main.commands, ...stack.library.commands];
  // The icon and the tree cache: the popover sets "signedout"; one of the windows clears the cache.
  await until("the signed-out icon, the cleared cache and the adopted scans", () =>
    later().some((c) => c.cmd === "set_tray_icon" && c.args?.key === "signedout") &&
    later().some((c) => c.cmd === "tree_cache_clear") &&
    later().some((c) => c.cmd === "queue_adopt_owner")).catch(() => {});
  assert.ok(later().some((c) => c.cmd === "set_tray_icon" && c.args?.key === "signedout"), "the popover set the signed-out icon");
  assert.ok(later().some((c) => c.cmd === "tree_cache_clear"), "the tree cache was cleared");
  assert.ok(later().some((c) => c.cmd === "queue_adopt_owner" && typeof c.args?.uid === "string"), "ownerless queued scans went to the signed-out user");
});

test("with an authenticator enrolled both windows ask for the code; a wrong one is refused, the right one passes", async () => {
  const factor = await enrolFactor(stack.hosted);
  try {
    await signInThroughPopover(main);
    await main.getByTestId("two-factor-view").waitFor();
    await library.getByTestId("library-two-factor").waitFor();
    assert.match(await main.getByTestId("two-factor-view").textContent(), new RegExp(`for ${user.email.replace(".", "\\.")}\\.`));
    const field = main.getByLabel("Authentication code");
    const good = totpCode(factor.secret);
    const wrong = good === "000000" ? "111111" : "000000";
    await field.fill(wrong);
    const alert = main.getByTestId("two-factor-view").getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.textContent(), /^That code did not work\. /);
    assert.equal(await field.inputValue(), "");
    await field.fill(totpCode(factor.secret));
    await main.getByTestId("popover").waitFor();
    await library.locator(".lib-rail").waitFor();
  } finally {
    await factor.remove().catch(() => {});
  }
  await signOutFromLibrary();
});

test("without a consent row the popover shows the terms gate and agreeing records one", async () => {
  const token = await passwordToken(stack.hosted, user.email, user.password);
  const uid = token.user.id;
  await serviceCall(stack.hosted, "DELETE", `/rest/v1/tos_consents?user_id=eq.${uid}`);
  await signInThroughPopover(main);
  const gate = main.getByTestId("terms-gate");
  await gate.waitFor();
  // The library applies no terms gate.
  await library.locator(".lib-rail").waitFor();
  const agree = gate.getByRole("button", { name: "Agree and continue" });
  assert.equal(await agree.isDisabled(), true);
  await gate.getByRole("checkbox").check();
  await agree.click();
  await main.getByTestId("popover").waitFor();
  const rows = await serviceCall(stack.hosted, "GET", `/rest/v1/tos_consents?user_id=eq.${uid}&select=tos_version`);
  assert.deepEqual(rows, [{ tos_version: "3.6" }]);
});
