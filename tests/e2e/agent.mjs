// Starts the agent headless in temporary app folders and a browser to open its pages.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const binDir = process.env.FC_BIN_DIR ?? resolve(here, "../../build/bin");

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

// Runs the agent; resolves once it printed the addresses of both pages. `extraEnv` adds
// settings of the agent (FC_OAUTH_PORTS, ...).
export async function startAgent({ extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "fc-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
    ...extraEnv,
  };
  const child = spawn(join(binDir, "fennel-crag"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const pages = await new Promise((resolvePages, reject) => {
    const timer = setTimeout(() => reject(new Error("the agent printed no page addresses:\n" + out)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      const found = Object.fromEntries(
        [...out.matchAll(/fennel-crag: (\w+) page at (\S+)/g)].map((m) => [m[1], m[2]]),
      );
      if (found.main && found.library) {
        clearTimeout(timer);
        resolvePages(found);
      }
    });
    child.stderr.on("data", (d) => (out += d));
    child.on("exit", (code) => reject(new Error(`the agent exited with ${code}:\n${out}`)));
  });
  const exited = new Promise((r) => child.once("exit", (code) => r(code)));
  return {
    pages,
    home,
    exited,
    output: () => out,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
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
    ],
  });
  return {
    context,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
