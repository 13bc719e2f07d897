// The updater flow over the shell's updater plugin: the automatic run of the popover (at start,
// every 6 hours and whenever the gate says an update is required), the manual check of the
// settings page, one run at a time across both windows (a heartbeat lock in page storage), the
// last failure's text, and the hand-over across the restart.
import { realClock, type Clock } from "../frame/clock";
import { notifyUser, askNotificationPermission } from "../frame/notifier";
import { webAppHost } from "../frame/site";
import { readKey, removeKey, writeKey } from "../frame/storage";
import { queueToastForWindow } from "../frame/toasts";
import { invoke } from "../shell";
import { blockedByLabel, taskChannelHolder } from "../scans/channel";
import { heldBy } from "./holds";

export const LOCK_KEY = "fc.updaterRunningBeat";
export const ERROR_KEY = "fc.updaterError";
export const REOPEN_KEY = "fc.updateReopenLibrary";
export const LAST_VERSION_KEY = "fc.lastLaunchedVersion";
export const LIBRARY_ROUTE_KEY = "fc.libraryRoute";

export const BEAT_MS = 30_000;
export const STALE_MS = 90_000;
export const RETRY_MS = 900_000;
export const PERIOD_MS = 21_600_000;
export const HANDOVER_MS = 600_000;
export const IDLE_S = 300;

export interface UpdaterDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  clock: Clock;
  /** The running drive task's label ("Another task" when it has none), or null. */
  runningTask: () => string | null;
  /** The calling window's label. */
  windowLabel: () => string;
  log: { info: (...a: unknown[]) => void; error: (...a: unknown[]) => void };
}

/** The drive task that holds the one-task lock in either window (its label), or null. */
export const channelTask = (): string | null => (taskChannelHolder() !== null ? blockedByLabel() : null);

function windowLabelOf(): string {
  const path = typeof location !== "undefined" ? location.pathname : "";
  return /library\.html$/.test(path) ? "library" : "main";
}

export const defaultUpdaterDeps: UpdaterDeps = {
  invoke: (cmd, args) => invoke(cmd, args),
  clock: realClock,
  runningTask: () => {
    try {
      return channelTask() ?? heldBy();
    } catch {
      return null;
    }
  },
  windowLabel: windowLabelOf,
  log: { info: (...a) => console.info(...a), error: (...a) => console.error(...a) },
};

/** The text of a failure: an error's message, a text as it is, else JSON or its plain form. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    const j = JSON.stringify(e);
    if (j !== undefined) return j;
  } catch {
    // fall through
  }
  return String(e);
}

// ---- the run lock ----

export interface HeldLock {
  release(): void;
}

/** Takes the lock unless a heartbeat younger than 90 s (and not ahead of now by more) holds it. */
export function takeUpdaterLock(clock: Clock = realClock): HeldLock | null {
  const now = clock.now();
  const beat = Number(readKey(LOCK_KEY) ?? "0");
  if (Number.isFinite(beat) && beat !== 0 && Math.abs(now - beat) < STALE_MS) return null;
  writeKey(LOCK_KEY, String(now));
  let timer: unknown;
  let held = true;
  const refresh = () => {
    if (!held) return;
    writeKey(LOCK_KEY, String(clock.now()));
    timer = clock.setTimeout(refresh, BEAT_MS);
  };
  timer = clock.setTimeout(refresh, BEAT_MS);
  return {
    release() {
      if (!held) return;
      held = false;
      clock.clearTimeout(timer);
      removeKey(LOCK_KEY);
    },
  };
}

// ---- reasons to wait ----

/** Why an automatic installation waits: a running drive task, someone at the keyboard, or null. */
export async function deferralReason(deps: UpdaterDeps = defaultUpdaterDeps): Promise<string | null> {
  const task = deps.runningTask();
  if (task !== null) return task || "Another task";
  try {
    const idle = await deps.invoke("idle_seconds");
    if (typeof idle === "number" && Number.isFinite(idle) && idle < IDLE_S) return "someone using this Mac";
  } catch {
    // a failed idle query counts as nobody using the Mac
  }
  return null;
}

// ---- the automatic run ----

let installedWaitingRestart = false;
let retryTimer: unknown = undefined;

/** Tests: forget this page's updater state. */
export function resetUpdaterForTests(): void {
  installedWaitingRestart = false;
  retryTimer = undefined;
}

function scheduleRetry(deps: UpdaterDeps): void {
  if (retryTimer !== undefined) return;
  retryTimer = deps.clock.setTimeout(() => {
    retryTimer = undefined;
    void autoUpdate(deps);
  }, RETRY_MS);
}

function libraryRoute(): string {
  return readKey(LIBRARY_ROUTE_KEY) || "/";
}

async function restartWithHandOver(deps: UpdaterDeps): Promise<void> {
  const onScreen = await deps.invoke("library_on_screen").catch(() => false);
  if (onScreen === true) writeKey(REOPEN_KEY, JSON.stringify({ route: libraryRoute(), at: deps.clock.now() }));
  await deps.invoke("plugin:process|restart");
}

/** The native check's answer for a build made without an update channel (a local build). */
export const NO_CHANNEL = "This build has no update channel.";
/** What the About section and the log say of such a build, once. */
export const NO_CHANNEL_TEXT = "This build has no update channel, so it does not update itself: a new build replaces it.";
const isNoChannel = (e: unknown) => failureText(e).includes(NO_CHANNEL);
let saidNoChannel = false;

async function checkForUpdate(deps: UpdaterDeps): Promise<unknown> {
  const update = await deps.invoke("plugin:updater|check", {});
  removeKey(ERROR_KEY);
  return update ?? null;
}

async function install(deps: UpdaterDeps, update: unknown): Promise<void> {
  const rid = update && typeof update === "object" ? (update as { rid?: unknown }).rid : undefined;
  await deps.invoke("plugin:updater|download_and_install", { onEvent: null, rid, update });
}

/** One automatic update run; never throws. */
export async function autoUpdate(deps: UpdaterDeps = defaultUpdaterDeps): Promise<void> {
  const lock = takeUpdaterLock(deps.clock);
  if (!lock) {
    scheduleRetry(deps);
    return;
  }
  try {
    if (installedWaitingRestart) {
      if (deps.runningTask() !== null) scheduleRetry(deps);
      else await restartWithHandOver(deps);
      return;
    }
    const update = await checkForUpdate(deps);
    if (!update) return;
    const reason = await deferralReason(deps);
    if (reason !== null) {
      deps.log.info(`Auto-update deferred: ${reason}. Trying again in 15 minutes.`);
      scheduleRetry(deps);
      return;
    }
    await install(deps, update);
    installedWaitingRestart = true;
    if (deps.runningTask() !== null) {
      scheduleRetry(deps);
      return;
    }
    await restartWithHandOver(deps);
  } catch (e) {
    if (isNoChannel(e)) {
      removeKey(ERROR_KEY);
      if (!saidNoChannel) deps.log.info(NO_CHANNEL_TEXT);
      saidNoChannel = true;
      return;
    }
    writeKey(ERROR_KEY, failureText(e));
    deps.log.error("Auto-update FAILED — this build may not be able to receive fixes:", e);
  } finally {
    lock.release();
  }
}

/** Starts an automatic run every 6 hours; answers the stop. */
export function startPeriodicUpdater(deps: UpdaterDeps = defaultUpdaterDeps): () => void {
  let timer: unknown;
  let stopped = false;
  const tick = () => {
    if (stopped) return;
    void autoUpdate(deps);
    timer = deps.clock.setTimeout(tick, PERIOD_MS);
  };
  timer = deps.clock.setTimeout(tick, PERIOD_MS);
  return () => {
    stopped = true;
    deps.clock.clearTimeout(timer);
  };
}

// ---- the manual check ----

/** The About section's check; answers the sentence to show. Never throws. */
export async function manualUpdateCheck(deps: UpdaterDeps = defaultUpdaterDeps): Promise<string> {
  const lock = takeUpdaterLock(deps.clock);
  if (!lock) return "Already checking…";
  try {
    const update = await checkForUpdate(deps);
    if (!update) return "You're up to date.";
    const task = deps.runningTask();
    if (task !== null) return `An update is ready. It will install once ${task || "Another task"} finishes.`;
    await install(deps, update);
    if (deps.runningTask() !== null) return "Update installed — it will apply after your current task.";
    if (deps.windowLabel() === "library") {
      const hash = typeof location !== "undefined" ? location.hash.replace(/^#/, "") : "";
      writeKey(REOPEN_KEY, JSON.stringify({ route: hash || "/", at: deps.clock.now() }));
    }
    await deps.invoke("plugin:process|restart");
    return "Updating…";
  } catch (e) {
    if (isNoChannel(e)) {
      removeKey(ERROR_KEY);
      return NO_CHANNEL_TEXT;
    }
    const text = failureText(e);
    writeKey(ERROR_KEY, text);
    return `Couldn't check for updates. This copy may not be able to update itself. Reinstall from ${webAppHost()} if this keeps happening. (${text})`;
  } finally {
    lock.release();
  }
}

export function lastUpdaterError(): string | null {
  return readKey(ERROR_KEY);
}

// ---- the library's route and the post-update notice ----

/** Keeps "fc.libraryRoute" on the library's current route; called once by the library page. */
export function trackLibraryRoute(): () => void {
  const write = () => writeKey(LIBRARY_ROUTE_KEY, location.hash.replace(/^#/, "") || "/");
  write();
  window.addEventListener("hashchange", write);
  return () => window.removeEventListener("hashchange", write);
}

/** At the popover's start: announces a changed version, reopening the library where it was. */
export async function postUpdateNotice(deps: UpdaterDeps = defaultUpdaterDeps): Promise<void> {
  try {
    const version = String(await deps.invoke("plugin:app|version"));
    const before = readKey(LAST_VERSION_KEY);
    writeKey(LAST_VERSION_KEY, version);
    if (before === null || before === version) return;
    const reopen = readKey(REOPEN_KEY);
    removeKey(REOPEN_KEY);
    let hand: { route?: unknown; at?: unknown } | null = null;
    try {
      hand = reopen ? JSON.parse(reopen) : null;
    } catch {
      hand = null;
    }
    if (hand && typeof hand.route === "string" && typeof hand.at === "number" && deps.clock.now() - hand.at <= HANDOVER_MS) {
      await deps.invoke("open_library", { route: hand.route });
      queueToastForWindow("library", `Fennel Crag updated to ${version}`, "success");
      return;
    }
    await askNotificationPermission();
    await notifyUser({
      level: "important",
      tone: "success",
      title: "Fennel Crag updated",
      body: `You're now on version ${version}.`,
      toast: `Fennel Crag updated to ${version}`,
    });
  } catch {
    // swallowed
  }
}
