// The browser tests' harness: the local hosted stand-in (hosted/run) on the port the pages were
// built for, with a fresh database; the agent headless in temporary app folders; Debian's
// Chromium to open its pages; and sign-in as the stand-in's seeded account.
import { spawn, execFileSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const repoDir = resolve(here, "../..");
export const binDir = process.env.FC_BIN_DIR ?? resolve(repoDir, "build/bin");
/** The settings the pages were built with (cmake/deps/config.cmake). */
export const hostedEnvFile = process.env.FC_HOSTED_ENV_FILE ?? resolve(binDir, "../hosted-local.env");

/** The seeded account of the stand-in: {email, password, full_name, ...}. */
export function seedUser() {
  return JSON.parse(readFileSync(join(repoDir, "hosted/seed/seed.json"), "utf8")).users[0];
}

/** NAME=value lines of the build's hosted settings. */
export function builtHostedSettings() {
  if (!existsSync(hostedEnvFile)) throw new Error(`no ${hostedEnvFile}: build the agent first (scripts/build)`);
  const out = {};
  for (const line of readFileSync(hostedEnvFile, "utf8").split("\n")) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  if (out.FC_HOSTED_TARGET !== "local") throw new Error("the pages were not built for the local stand-in (FC_HOSTED_TARGET)");
  return out;
}

/**
 * The longest any wait of the browser tests waits for its event or state before it fails; only
 * a broken case waits this long, so it leaves room for a machine busy with other work.
 * FC_E2E_WAIT_MS changes it.
 */
export const WAIT_MS = Number(process.env.FC_E2E_WAIT_MS) || 300_000;

/** The CPU time a process has used so far (clock ticks); null once it is gone. */
function cpuTicks(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
  } catch {
    return null;
  }
}

/**
 * Waits until `fn` answers a true value (answering it) while the child starts: for as long as
 * the child keeps working (its CPU time rises), however long a busy machine makes that take.
 * Throws once the child exits, or when it used no CPU for WAIT_MS (it hangs).
 */
async function whileWorking(child, what, fn) {
  let ticks = cpuTicks(child.pid);
  let since = Date.now();
  for (;;) {
    const v = await Promise.resolve().then(fn).catch(() => null);
    if (v) return v;
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${what}: it exited with ${child.exitCode ?? child.signalCode}`);
    const now = cpuTicks(child.pid);
    if (now !== ticks) {
      ticks = now;
      since = Date.now();
    } else if (Date.now() - since > WAIT_MS) {
      throw new Error(`timed out waiting for ${what}: it did no work for ${WAIT_MS / 1000} s`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

function portFree(port) {
  return new Promise((r) => {
    const s = createServer();
    s.once("error", () => r(false));
    s.listen({ port, host: "127.0.0.1", exclusive: true }, () => s.close(() => r(true)));
  });
}

/**
 * Starts the stand-in as the built pages expect it: their port and signing secret, a fresh
 * database folder. `env` adds settings (FC_HOSTED_JWT_EXPIRY, ...). Answers {url, anonKey,
 * serviceKey, output(), stop()}; only the test holds the service key. Test files run at once
 * each run in a network namespace of their own (scripts/test.d/30-e2e.sh), so each has the
 * built port to itself.
 */
export async function startHosted({ env: extra = {} } = {}) {
  const built = builtHostedSettings();
  const port = Number(built.FC_HOSTED_PORT);
  // A stand-in this file stopped a moment ago may still be closing.
  await until(`port ${port} of the built pages' stand-in to be free`, () => portFree(port));
  const dir = mkdtempSync(join(tmpdir(), "fc-e2e-hosted-"));
  const infoFile = join(dir, "info.json");
  const env = {
    ...process.env,
    FC_HOSTED_PORT: String(port),
    FC_HOSTED_STATE_DIR: built.FC_HOSTED_STATE_DIR,
    FC_HOSTED_DATA_DIR: join(dir, "db"),
    FC_HOSTED_INFO_FILE: infoFile,
    ...extra,
  };
  delete env.FC_HOSTED_JWT_SECRET;
  const child = spawn(join(repoDir, "hosted/run"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => child.once("exit", r));
  // The stand-in writes its info file once it listens, after it made its database afresh.
  const info = await whileWorking(child, "the hosted stand-in to listen", () =>
    existsSync(infoFile) && JSON.parse(readFileSync(infoFile, "utf8")),
  ).catch(async (e) => {
    child.kill("SIGTERM");
    await exited;
    throw new Error(`${e.message}:\n${out}`);
  });
  if (info.url !== built.VITE_FC_HOSTED_URL || info.anonKey !== built.VITE_FC_HOSTED_KEY)
    throw new Error("the stand-in does not match the built pages (address or key)");
  return {
    ...info,
    output: () => out,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Calls the stand-in with the service key: `rest("GET", "/rest/v1/...")`. */
export async function serviceCall(hosted, method, path, body, headers = {}) {
  const res = await fetch(hosted.url + path, {
    method,
    headers: {
      apikey: hosted.serviceKey,
      Authorization: `Bearer ${hosted.serviceKey}`,
      "Content-Type": "application/json",
      Prefer: "return=representation",
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/** The current TOTP code (RFC 6238: HMAC-SHA1, 30 s, 6 digits) of a base32 secret. */
export function totpCode(secret, atMs = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  const bytes = [];
  for (const ch of secret.replace(/=+$/, "").toUpperCase()) {
    value = (value << 5) | alphabet.indexOf(ch);
    bits += 5;
    if (bits >= 8) {
      bytes.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(Math.floor(atMs / 30000)));
  const mac = createHmac("sha1", Buffer.from(bytes)).update(msg).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

/**
 * Enrols and verifies a TOTP factor for the account over the stand-in's interface; answers
 * {secret, remove()}.
 */
export async function enrolFactor(hosted, { email, password } = seedUser()) {
  const tok = await passwordToken(hosted, email, password);
  const call = async (method, path, body, token = tok.access_token) => {
    const res = await fetch(hosted.url + path, {
      method,
      headers: { apikey: hosted.anonKey, Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const out = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(out)}`);
    return out;
  };
  const f = await call("POST", "/auth/v1/factors", { factor_type: "totp", friendly_name: "e2e" });
  const ch = await call("POST", `/auth/v1/factors/${f.id}/challenge`, {});
  const verified = await call("POST", `/auth/v1/factors/${f.id}/verify`, { challenge_id: ch.id, code: totpCode(f.totp.secret) });
  return {
    id: f.id,
    secret: f.totp.secret,
    remove: () => call("DELETE", `/auth/v1/factors/${f.id}`, undefined, verified.access_token),
  };
}

/** One REST call to the stand-in as a signed-in user (a token of `passwordToken`); answers the JSON body. */
export async function callAs(hosted, tok, method, path, body) {
  const res = await fetch(hosted.url + path, {
    method,
    headers: { apikey: hosted.anonKey, Authorization: `Bearer ${tok.access_token}`, "Content-Type": "application/json", Prefer: "return=representation" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/** Signs in over the stand-in's own interface (not the pages): {access_token, user, ...}. */
export async function passwordToken(hosted, email, password) {
  const res = await fetch(`${hosted.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: hosted.anonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`password sign-in: ${res.status} ${JSON.stringify(body)}`);
  return body;
}

function findChromium() {
  if (process.env.FC_CHROMIUM) return process.env.FC_CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("no Chromium on PATH (set FC_CHROMIUM)");
}

/** The environment of a headless agent whose app folders live under `home`. */
export function agentEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  };
}

// Runs the agent; resolves once it printed the addresses of both pages. `volumesRoot` stands in
// for the folder of mounted volumes; `env` adds settings.
// With `home` the agent runs in that folder, which stop() leaves in place (a restart reuses it).
// With `wrap` (an argv) the agent runs as that program's last argument, e.g. inside a device
// testbed; the wrapper must pass SIGTERM on. `program` runs the agent from another path (a link to
// the built one that an update may replace).
export async function startAgent({ volumesRoot, env: extra = {}, home: given, wrap = [], program = join(binDir, "fennel-crag") } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), "fc-e2e-"));
  const env = {
    ...agentEnv(home),
    ...(volumesRoot ? { FC_VOLUMES_ROOT: volumesRoot } : {}),
    ...extra,
  };
  const argv = [...wrap, program];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => child.once("exit", (code) => r(code)));
  const pageAddresses = () => {
    const found = Object.fromEntries([...out.matchAll(/fennel-crag: (\w+) page at (\S+)/g)].map((m) => [m[1], m[2]]));
    return found.main && found.library ? found : null;
  };
  // A wrapper (a device testbed) works on the agent's behalf: the agent's start is waited for
  // by the output alone then.
  const wrapped = () => pageAddresses() || (child.exitCode !== null ? { exitCode: child.exitCode } : null);
  const pages = await (wrap.length ? until("the agent's page addresses", wrapped) : whileWorking(child, "the agent's page addresses", pageAddresses))
    .catch(async (e) => {
      // An agent that never came up is ended, so that nothing of it outlives the file.
      child.kill("SIGKILL");
      await exited;
      if (!given) rmSync(home, { recursive: true, force: true });
      throw new Error(`${e.message}:\n${out}`);
    });
  if (pages.exitCode !== undefined) throw new Error(`the agent exited with ${pages.exitCode}:\n${out}`);
  return {
    pages,
    home,
    pid: child.pid,
    exited,
    output: () => out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      if (!given) rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Debian's Chromium with a fresh profile; every wait of its pages' locators and actions fails after WAIT_MS. */
export async function startBrowser({ args: extraArgs = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "fc-e2e-profile-"));
  const isRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !isRoot,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(isRoot ? ["--no-sandbox"] : []),
      ...extraArgs,
    ],
  });
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens one of the agent's pages and waits until its shell and frame answer. */
// `commands` collects the {cmd, args} of every command the page sent over the agent's channel.
// With `clock` the page runs on Playwright's clock (installed before its scripts).
export async function openPage(browser, url, viewport, { clock = false } = {}) {
  const page = await browser.context.newPage();
  if (clock) await page.clock.install();
  const problems = [];
  const commands = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(typeof f.payload === "string" ? f.payload : "");
        if (m && typeof m.cmd === "string") commands.push({ cmd: m.cmd, args: m.args });
      } catch {
        // not a command
      }
    }),
  );
  await page.setViewportSize(viewport);
  await page.goto(url);
  await page.waitForFunction(() => window.fcShell !== undefined && window.fcFrame !== undefined);
  // Subscriptions are made at start; wait until the page's listeners answer.
  await page.evaluate(() => window.fcShell.currentWindowLabel());
  return { page, problems, commands };
}

export const POPOVER_SIZE = { width: 400, height: 640 };
export const LIBRARY_SIZE = { width: 1200, height: 880 };

/** Signs in through the popover's sign-in view; answers once the main popover shows. */
export async function signInThroughPopover(page, { email, password } = seedUser()) {
  const view = page.getByTestId("sign-in-view");
  await view.waitFor();
  await view.getByLabel("Email").fill(email);
  await view.getByLabel("Password").fill(password);
  await view.getByRole("button", { name: "Sign In" }).click();
}

/**
 * After a sign-in of `email`: the main view shows while the consent answer loads and the terms
 * gate replaces it when the account has not agreed, so a user without a consent row waits for the
 * gate and agrees; either way this returns once the popover's main view stands.
 */
export async function passTermsGate(hosted, page, email) {
  const [profile] = await serviceCall(hosted, "GET", `/rest/v1/profiles?email=eq.${encodeURIComponent(email)}&select=id`);
  const agreed = profile && (await serviceCall(hosted, "GET", `/rest/v1/tos_consents?user_id=eq.${profile.id}&select=tos_version`)).length > 0;
  if (!agreed) {
    const gate = page.getByTestId("terms-gate");
    await gate.waitFor();
    await gate.getByRole("checkbox").check();
    await gate.locator("button.acct-primary").click();
    await gate.waitFor({ state: "detached" });
  }
  await page.getByTestId("popover").waitFor();
}

// The agent builds its library window (hidden) a moment after it starts; the page at its address
// can load before that, and its calls on its own window (show, focus) then find no window. Waits
// until the window answers.
async function libraryWindowBuilt(page) {
  await until("the agent's library window", () =>
    page.evaluate(() => window.fcShell.invoke("plugin:window|is_visible", {}).then(() => true, () => false)).catch(() => false),
  );
}

/**
 * The whole stand: the stand-in, the agent, a browser with both pages open; with `signIn` the
 * seeded account is signed in through the popover and both pages show their signed-in views.
 * Answers {hosted, agent, browser, main, library, stop()}.
 */
export async function startStack({ signIn = true, volumesRoot, hostedEnv, agentEnv, agentWrap, agentProgram, browserArgs, popoverClock = false, libraryClock = false } = {}) {
  const stack = {};
  stack.stop = async () => {
    await stack.browser?.stop().catch(() => {});
    await stack.agent?.stop().catch(() => {});
    await stack.hosted?.stop().catch(() => {});
  };
  try {
    stack.hosted = await startHosted({ env: hostedEnv });
    stack.agent = await startAgent({ volumesRoot, env: agentEnv, wrap: agentWrap, program: agentProgram });
    stack.browser = await startBrowser({ args: browserArgs });
    stack.main = await openPage(stack.browser, stack.agent.pages.main, POPOVER_SIZE, { clock: popoverClock });
    stack.library = await openPage(stack.browser, stack.agent.pages.library, LIBRARY_SIZE, { clock: libraryClock });
    await libraryWindowBuilt(stack.library.page);
    if (signIn) {
      await signInThroughPopover(stack.main.page);
      await stack.main.page.getByTestId("popover").waitFor();
      await stack.library.page.locator(".lib-rail").waitFor();
    }
    return stack;
  } catch (e) {
    await stack.stop();
    throw e;
  }
}

/** A TCP port on 127.0.0.1 that nothing listens on now (for FC_HEADLESS_PORT). */
export function freeLocalPort() {
  return new Promise((r) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

/**
 * The stack's agent dies as in a crash (SIGKILL) and a new run starts in the same home with
 * `env` (which must hold the FC_HEADLESS_PORT the stack was started with, so that the pages keep
 * their origin and their storage); both pages are loaded again from the new run and answer. The
 * new run's stop() removes that home, as the first run's would have.
 */
export async function killAndRestartAgent(stack, { volumesRoot, env }) {
  if (!env?.FC_HEADLESS_PORT) throw new Error("a restart keeps the pages only on a fixed FC_HEADLESS_PORT");
  try {
    process.kill(stack.agent.pid, "SIGKILL");
  } catch {
    // killed already, by the test
  }
  await stack.agent.exited;
  const home = stack.agent.home;
  const agent = await startAgent({ home, volumesRoot, env });
  const stop = agent.stop;
  agent.stop = async () => {
    await stop();
    rmSync(home, { recursive: true, force: true });
  };
  stack.agent = agent;
  for (const [p, url] of [[stack.main.page, agent.pages.main], [stack.library.page, agent.pages.library]]) {
    await p.goto(url);
    await p.waitForFunction(() => window.fcShell !== undefined && window.fcFrame !== undefined);
    await p.evaluate(() => window.fcShell.currentWindowLabel());
  }
  await libraryWindowBuilt(stack.library.page);
  await stack.main.page.getByTestId("popover").waitFor();
}

/** Signs a user up in the stand-in; with FC_HOSTED_AUTOCONFIRM the account is confirmed at once. */
export async function signUpUser(hosted, { email, password, name }) {
  const res = await fetch(`${hosted.url}/auth/v1/signup`, {
    method: "POST", headers: { apikey: hosted.anonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password, data: { full_name: name } }),
  });
  if (res.status !== 200) throw new Error(`sign-up of ${email} answered ${res.status}: ${await res.text()}`);
}

/**
 * A second agent beside a stack, on the same stand-in and browser, with its popover and library
 * pages open (not signed in); the stack's stop() stops it too. Answers {agent, main, library}
 * (as openPage answers them) with their pages as {pop, page}.
 */
export async function addSecondAgent(stack) {
  const agent = await startAgent();
  const stop = stack.stop;
  stack.stop = async () => { await agent.stop().catch(() => {}); await stop(); };
  const main = await openPage(stack.browser, agent.pages.main, POPOVER_SIZE);
  const library = await openPage(stack.browser, agent.pages.library, LIBRARY_SIZE);
  await libraryWindowBuilt(library.page);
  return { agent, main, library, pop: main.page, page: library.page };
}

/** Connects two users in the stand-in: the first asks by the second's e-mail, the second accepts. */
export async function connectUsers(hosted, fromTok, toTok, toEmail) {
  const req = await callAs(hosted, fromTok, "POST", "/rest/v1/rpc/send_connection_request", { p_invitee_email: toEmail, p_team_id: null });
  await callAs(hosted, toTok, "POST", "/rest/v1/rpc/respond_connection_request", { p_connection_id: req.connection_id, p_accept: true, p_team_id: null });
}

/** A drive record of the seeded user for a mounted volume, told to the library page; answers {userId, driveId}. */
export async function addSeededDrive(stack, label, volumeUuid) {
  const { email, password } = seedUser();
  const userId = (await passwordToken(stack.hosted, email, password)).user.id;
  const [row] = await serviceCall(stack.hosted, "POST", "/rest/v1/hard_drives", {
    customer_id: userId, media_kind: "drive", label, volume_uuid: volumeUuid, drive_crag_id: "", status: "local", custom_fields: {},
  });
  await stack.library.page.evaluate(() => window.fcShell.emit("agent://records-changed", {}));
  return { userId, driveId: row.id };
}

/** Whether this run may loop-mount volumes (root only). */
export const canLoopMount = process.getuid?.() === 0;

/**
 * Makes an empty ext4 volume of `sizeMiB` labelled `label` and mounts it at `<volumesDir>/<label>`
 * (its image lies beside `volumesDir`); with `fs` "exfat" an exFAT volume mounted through FUSE
 * (exfat-fuse). Answers {mount, uuid, device, remove()}; remove() unmounts and frees the loop
 * device, and may be called more than once.
 */
export function loopVolume(volumesDir, label, sizeMiB = 64, { fs = "ext4" } = {}) {
  const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
  const image = join(volumesDir, "..", `${label}.img`);
  const mount = join(volumesDir, label);
  run("truncate", ["-s", `${sizeMiB}M`, image]);
  if (fs === "exfat") run("mkfs.exfat", ["-L", label, image]);
  else run("mkfs.ext4", ["-q", "-F", "-E", "nodiscard", "-L", label, image]);
  const uuid = run("blkid", ["-s", "UUID", "-o", "value", image]);
  const device = run("losetup", ["-f", "--show", image]);
  mkdirSync(mount, { recursive: true });
  if (fs === "exfat") run("mount.exfat-fuse", [device, mount]);
  else run("mount", ["-t", "ext4", device, mount]);
  rmSync(join(mount, "lost+found"), { recursive: true, force: true });
  let removed = false;
  return {
    mount, uuid, device, image,
    remove() {
      if (removed) return;
      removed = true;
      try { run("umount", ["-l", mount]); } catch { /* not mounted */ }
      try { run("losetup", ["-d", device]); } catch { /* gone */ }
    },
  };
}

/** Answers the next dialogs of a window of the stack (the test build's route of the headless shell). */
export async function answerDialogs(stack, window, answers) {
  const res = await fetch(stack.agent.pages[window].replace(/[^/]*$/, "test/dialogs"), { method: "POST", body: JSON.stringify(answers) });
  if (res.status !== 200) throw new Error("the agent was built without its test hooks");
}

/**
 * What a page shows, for a failure's message: its address, whether it holds a stored session
 * (and until when), what its loading views wait for (their data-waiting), and the start of its text.
 */
export async function pageState(page) {
  const held = await page
    .evaluate(() => {
      const s = JSON.parse(localStorage.getItem("fc.hosted.auth") || "null");
      return s ? `a session of ${s.user?.email} until ${new Date(s.expires_at * 1000).toISOString()}` : "no session";
    })
    .catch((e) => `unreadable (${e.message})`);
  const text = await page.locator("body").innerText({ timeout: 5000 }).catch(() => "?");
  const waiting = await page.locator("[data-waiting]").evaluateAll((l) => l.map((e) => e.dataset.waiting).join(", ")).catch(() => "");
  return `${page.url()}: ${held}${waiting ? `; waiting for: ${waiting}` : ""}; it shows: ${text.replace(/\s+/g, " ").slice(0, 1200)}`;
}

/** `locator.waitFor()`, failing with what the page shows. */
export async function shown(page, locator, options) {
  try {
    await locator.waitFor(options);
  } catch (e) {
    e.message += `\n${await pageState(page)}`;
    throw e;
  }
}

/**
 * Closes an open dialog or menu (`layer`) with a press outside it (the page's top-left corner) or,
 * with `key`, that key, and waits for it to go. A layer starts listening for both only once it has
 * drawn, so on a busy machine a press that lands in that moment is lost; the press is made again
 * while the layer still stands open.
 */
export async function dismiss(page, layer, { key, timeout = WAIT_MS } = {}) {
  const t0 = Date.now();
  for (;;) {
    if (key) await page.keyboard.press(key);
    else await page.mouse.click(5, 5);
    const deadline = Date.now() + 3_000;
    let open = true;
    while (open && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      open = (await layer.getAttribute("data-state", { timeout: 500 }).catch(() => null)) === "open";
    }
    if (!open) break;
    if (Date.now() - t0 > timeout) throw new Error("the dialog stayed open after presses to close it");
  }
  await layer.waitFor({ state: "detached", timeout });
}

/** Waits until no drive task holds the task channel, which the pages share through their storage. */
export const taskChannelFree = (page) =>
  until("the task channel to be free", () => page.evaluate(() => localStorage.getItem("fc.activeScan") === null));

/**
 * Polls `fn` (which may be async and may throw) every 300 ms until it answers a true value, and
 * answers that value; throws "timed out waiting for <what>" after `timeout` ms (WAIT_MS unless
 * given), calling `debug` first when FC_E2E_DEBUG is set.
 */
export async function until(what, fn, timeout = WAIT_MS, debug) {
  const t0 = Date.now();
  for (;;) {
    const v = await Promise.resolve().then(fn).catch(() => null);
    if (v) return v;
    if (Date.now() - t0 > timeout) {
      if (process.env.FC_E2E_DEBUG && debug) debug();
      throw new Error("timed out waiting for " + what);
    }
    await new Promise((r) => setTimeout(r, 300));
  }
}
