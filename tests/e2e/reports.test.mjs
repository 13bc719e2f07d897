// Problem reports and the crash offer, signed in as the seeded account against the real agent
// and stand-in: what reaches "support_tickets" carries none of the secrets planted in the log
// and in a reported error text, and a real crash of the agent is offered once after a restart.
import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import {
  LIBRARY_SIZE, POPOVER_SIZE, openPage, passwordToken, seedUser, serviceCall, signInThroughPopover, startAgent, startBrowser,
  startHosted, startStack,
} from "./agent.mjs";

/** Work undone when the test ends, last first. */
function cleanupsOf(t) {
  const list = [];
  t.after(async () => {
    for (const c of list.reverse()) await c().catch(() => {});
  });
  return list;
}

function logFiles(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...logFiles(p));
    else if (e.name.endsWith(".log")) out.push(p);
  }
  return out;
}

function freePort() {
  return new Promise((r) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

const lastTicket = async (hosted) =>
  (await serviceCall(hosted, "GET", "/rest/v1/support_tickets?select=number,body&order=number.desc&limit=1"))[0] ?? null;

async function addDrive(hosted, label) {
  const { email, password } = seedUser();
  const { access_token } = await passwordToken(hosted, email, password);
  const res = await fetch(`${hosted.url}/rest/v1/hard_drives`, {
    method: "POST",
    headers: { apikey: hosted.anonKey, Authorization: `Bearer ${access_token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ label }),
  });
  assert.ok(res.ok, `drive insert: ${res.status} ${await res.text()}`);
}

test("a reported error and the log reach the ticket redacted, the message as typed", async (t) => {
  const cleanups = cleanupsOf(t);
  const volumes = mkdtempSync(join(tmpdir(), "fc-e2e-vols-"));
  cleanups.push(async () => rmSync(volumes, { recursive: true, force: true }));
  const stack = await startStack({ volumesRoot: volumes });
  cleanups.push(() => stack.stop());
  const library = stack.library.page;
  await addDrive(stack.hosted, "Blue Shoot 7");
  const ctx = await library.evaluate(() => window.fcShell.invoke("report_context"));
  assert.equal(Object.keys(ctx).at(-1), "volumesRoot");

  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhYmMxMjMifQ.c2lnbmF0dXJlLXBhcnQ";
  const secrets = [
    jwt, "Bearer opaqueBearerValue123", "sk_live_51HxyzSecretKey", "pk_test_PublishableKey9", "cus_AbCdEfGh12", "pi_3MtwBwLkdIwHu7ix",
    "R3fr3shOpaqueToken", "jo.smith@example.com", "second+tag@mail.example.org", "Blue Shoot 7", "Projects/a/b.mov", "Clip Folder",
  ];
  const planted = [
    `auth ${jwt}`,
    "Authorization: Bearer opaqueBearerValue123",
    "keys sk_live_51HxyzSecretKey pk_test_PublishableKey9",
    "customer cus_AbCdEfGh12 payment pi_3MtwBwLkdIwHu7ix",
    '{"refresh_token":"R3fr3shOpaqueToken"}',
    "mail jo.smith@example.com and second+tag@mail.example.org",
    `open ${ctx.volumesRoot.replace(/\/$/, "")}/Blue Shoot 7/Clip Folder/A001.mov: no such file`,
    `read ${ctx.home}/Projects/a/b.mov failed`,
    "drive Blue Shoot 7 mounted",
  ];
  if (ctx.user.length >= 3) {
    planted.push(`user ${ctx.user} signed in`);
  }
  const [log] = logFiles(stack.agent.home).sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  assert.ok(log, "the agent writes a log file");
  appendFileSync(log, "\n" + planted.join("\n") + "\n");

  const errText = `Copy failed for ${ctx.home}/Projects/a/b.mov (token ${jwt}, mail jo.smith@example.com)`;
  await library.evaluate((report) => window.fcShell.emit("agent://toast", { target: "library", message: "Copy failed", tone: "error", report }), errText);
  await library.getByRole("button", { name: "Report" }).click();
  const view = library.getByTestId("view-report");
  await view.getByTestId("report-error-text").waitFor();
  const typed = "My own words: jo.smith@example.com  ";
  await view.getByPlaceholder("What happened?").fill(typed);
  await view.getByRole("button", { name: "See what's sent" }).click();
  const shown = JSON.parse(await view.getByTestId("report-payload").textContent());

  const request = library.waitForRequest((r) => r.url().endsWith("/functions/v1/support-create-ticket"));
  await view.getByRole("button", { name: "Send", exact: true }).click();
  assert.equal((await request).postData(), JSON.stringify(shown), "what was shown is what was posted");
  await view.getByTestId("report-sent").waitFor();
  const ticket = await lastTicket(stack.hosted);
  assert.match(await view.getByTestId("report-sent").textContent(), new RegExp(`Sent · #FC-0*${ticket.number}`));
  assert.deepEqual(ticket.body, shown, "what was shown is what was stored");
  const stored = JSON.stringify(ticket.body);
  assert.equal(ticket.body.source, "desktop_report");
  assert.ok(ticket.body.message.startsWith(typed.trim() + "\n\nError shown: "), ticket.body.message);
  const redactedPart = JSON.stringify({ ...ticket.body, message: ticket.body.message.slice(typed.trim().length) });
  for (const s of [...secrets, ctx.home + "/"]) assert.ok(!redactedPart.includes(s), `${s} is not sent`);
  if (ctx.user.length >= 3) assert.ok(!ticket.body.diagnostics.log.includes(`user ${ctx.user} `));
  for (const p of ["[token]", "Bearer [token]", "[key]", "[id]", "[email]", "/[drive]/[…]/[file].mov: no such file", "~/[folder]/[…]", "drive [drive] mounted", '"refresh_token":"[token]"'])
    assert.ok(stored.includes(JSON.stringify(p).slice(1, -1)), `${p} is in the body`);

  // An oversized report: the stand-in's refusal shows and the message stays.
  await library.evaluate(() => (window.location.hash = "#/settings"));
  await library.evaluate(() => (window.location.hash = "#/report"));
  const again = library.getByTestId("view-report");
  const big = "x".repeat(2_000_000);
  await again.getByPlaceholder("What happened?").fill(big);
  await again.getByRole("button", { name: "Send", exact: true }).click();
  await again.getByRole("alert").filter({ hasText: "larger than 1024 KiB" }).waitFor();
  assert.equal((await again.getByPlaceholder("What happened?").inputValue()).length, big.length);
});

test("a real crash is offered once after the restart, and only to a profile that saw the agent before", async (t) => {
  const cleanups = cleanupsOf(t);
  const hosted = await startHosted();
  cleanups.push(() => hosted.stop());
  const home = mkdtempSync(join(tmpdir(), "fc-e2e-crash-"));
  cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
  mkdirSync(join(home, "state"), { recursive: true });
  const env = { FC_HEADLESS_PORT: String(await freePort()) };
  const first = await startAgent({ home, env });
  cleanups.push(() => first.stop());
  const browser = await startBrowser();
  cleanups.push(() => browser.stop());
  const { page: main } = await openPage(browser, first.pages.main, POPOVER_SIZE);
  await signInThroughPopover(main);
  await main.getByTestId("popover").waitFor();
  // The first lookup of this profile marks everything before now as seen.
  await main.waitForFunction(() => localStorage.getItem("fc.crashSeenAt") !== null);
  await new Promise((r) => setTimeout(r, 20));

  process.kill(first.pid, "SIGSEGV");
  await first.exited;
  const second = await startAgent({ home, env });
  cleanups.push(() => second.stop());

  // A fresh profile with that crash on disk: no banner, and its seen time is set.
  const fresh = await startBrowser();
  cleanups.push(() => fresh.stop());
  const { page: other } = await openPage(fresh, second.pages.main, POPOVER_SIZE);
  await signInThroughPopover(other);
  await other.getByTestId("popover").waitFor();
  await other.waitForFunction(() => localStorage.getItem("fc.crashSeenAt") !== null);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await other.getByTestId("crash-banner").count(), 0);
  await fresh.stop();

  await main.goto(second.pages.main);
  const { page: library } = await openPage(browser, second.pages.library, LIBRARY_SIZE);
  const banner = main.getByTestId("crash-banner");
  await banner.waitFor();
  assert.match(await banner.textContent(), /Fennel Crag quit unexpectedly/);
  await banner.getByRole("button", { name: "Send Report" }).click();
  const view = library.getByTestId("view-report");
  await view.getByTestId("report-crash").waitFor();
  assert.match(await library.evaluate(() => location.hash), /^#\/report\?crash=1/);
  assert.match(await view.getByTestId("report-crash").textContent(), /^Fennel Crag quit unexpectedly · /);
  await view.getByPlaceholder("What were you doing?").waitFor();
  const request = library.waitForRequest((r) => r.url().endsWith("/functions/v1/support-create-ticket"));
  await view.getByRole("button", { name: "Send", exact: true }).click();
  const posted = JSON.parse((await request).postData());
  assert.deepEqual(Object.keys(posted), ["subject", "message", "source", "diagnostics"]);
  assert.deepEqual(Object.keys(posted.diagnostics), ["app", "os", "arch", "features", "log", "crash"]);
  await view.getByTestId("report-sent").waitFor();
  const ticket = await lastTicket(hosted);
  assert.match(await view.getByTestId("report-sent").textContent(), new RegExp(`#FC-0*${ticket.number}`));
  assert.equal(ticket.body.source, "desktop_crash");
  assert.equal(ticket.body.message, "Sent from the crash report.");
  assert.equal(ticket.body.subject, "Fennel Crag quit unexpectedly");
  assert.deepEqual(ticket.body, posted);

  await second.stop();
  const third = await startAgent({ home, env });
  cleanups.push(() => third.stop());
  await main.goto(third.pages.main);
  await main.getByTestId("popover").waitFor();
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await main.getByTestId("crash-banner").count(), 0, "the next start offers nothing");
});
