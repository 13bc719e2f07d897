// The task channel: the one-drive-task-at-a-time lock both pages share through local storage,
// with the holder's heartbeat and the rule that clears a channel whose holder went away.
import { LocalEvent, fireLocal, onLocal } from "../frame/events";
import { readKey, removeKey, writeKey } from "../frame/storage";

export const CHANNEL_KEYS = {
  owner: "fc.activeScan",
  deep: "fc.activeScanDeep",
  label: "fc.activeScanLabel",
  kind: "fc.activeScanKind",
  beat: "fc.activeScanBeat",
  token: "fc.activeScanToken",
} as const;
export const BEAT_MS = 5_000;
export const STALE_MS = 25_000;

export type TaskKind = "snapshot" | "deep" | "local" | "mhl" | "copy" | "report";

let token: string | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let now: () => number = () => Date.now();

/** Replaces the clock (tests); answers the restore. */
export function setChannelClock(fn: () => number): () => void {
  const before = now;
  now = fn;
  return () => {
    now = before;
  };
}

function newToken(): string {
  const rand = Math.floor(Math.random() * 36 ** 8)
    .toString(36)
    .padStart(8, "0")
    .slice(-8);
  return now().toString(36) + "-" + rand;
}

function stopBeat(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

function clearKeys(): void {
  for (const k of Object.values(CHANNEL_KEYS)) removeKey(k);
}

function holdsIt(): boolean {
  if (timer === null || token === null) return false;
  let stored: string | null;
  try {
    stored = globalThis.localStorage.getItem(CHANNEL_KEYS.token);
  } catch {
    return true;
  }
  return stored === token;
}

/**
 * The owner key of the running task, or null. A beat missing, 0, more than 25 s old, or more
 * than 25 s ahead of this clock (a clock set back) marks the channel stale: it is cleared.
 */
export function taskChannelHolder(): string | null {
  const owner = readKey(CHANNEL_KEYS.owner);
  if (owner === null) return null;
  if (holdsIt()) return owner;
  const beat = Number(readKey(CHANNEL_KEYS.beat) ?? "0") || 0;
  const age = now() - beat;
  if (beat === 0 || age > STALE_MS || age < -STALE_MS) {
    stopBeat();
    token = null;
    clearKeys();
    fireLocal(LocalEvent.taskChannelChanged);
    fireLocal(LocalEvent.taskChannelFree);
    return null;
  }
  return owner;
}

export function takeTaskChannel(key: string, opts: { deep?: boolean; label?: string; kind?: TaskKind } = {}): boolean {
  if (taskChannelHolder() !== null) return false;
  token = newToken();
  // The owner key goes last: the other page learns of the task from its storage event and may
  // see each write as it lands, so everything the owner stands for (the beat above all, without
  // which the channel counts as abandoned) is there before it.
  stopBeat();
  writeKey(CHANNEL_KEYS.token, token);
  writeKey(CHANNEL_KEYS.beat, String(now()));
  writeKey(CHANNEL_KEYS.deep, opts.deep ? "1" : "0");
  writeKey(CHANNEL_KEYS.label, opts.label || (opts.deep ? "Deep Verify" : "A snapshot"));
  if (opts.kind) writeKey(CHANNEL_KEYS.kind, opts.kind);
  else removeKey(CHANNEL_KEYS.kind);
  writeKey(CHANNEL_KEYS.owner, key);
  timer = setInterval(() => {
    if (token === null || readKey(CHANNEL_KEYS.token) !== token) {
      stopBeat();
      return;
    }
    writeKey(CHANNEL_KEYS.beat, String(now()));
  }, BEAT_MS);
  fireLocal(LocalEvent.taskChannelChanged);
  return true;
}

export function releaseTaskChannel(): void {
  stopBeat();
  token = null;
  clearKeys();
  fireLocal(LocalEvent.taskChannelChanged);
  fireLocal(LocalEvent.taskChannelFree);
}

/** When the channel was taken, from its token (the taker's clock, base 36); null when unknown. */
function takenAt(): number | null {
  const t = readKey(CHANNEL_KEYS.token);
  if (!t) return null;
  const ms = parseInt(t.split("-")[0] ?? "", 36);
  return Number.isFinite(ms) && ms > 0 ? ms : null;
}

/**
 * Releases a channel that was taken before `runStart`, the start of this run of the agent's
 * background page: its holder belongs to an earlier run (ended by a crash or a kill) and no task
 * of it runs any more. A page of that run still beating stops when it sees the token gone.
 * Answers true when a channel was released.
 */
export function releaseEarlierRunChannel(runStart: number): boolean {
  if (readKey(CHANNEL_KEYS.owner) === null || holdsIt()) return false;
  const at = takenAt();
  if (at !== null && at >= runStart) return false;
  releaseTaskChannel();
  return true;
}

/**
 * Applies the stale rule on time: while another page holds the channel, looks again every
 * beat, so an abandoned channel is cleared (and its "free" event fired) within 25 s of its last
 * beat, even when nobody asks for it. Answers the stop.
 */
export function watchStaleChannel(every: number = BEAT_MS): () => void {
  const t = setInterval(() => {
    if (readKey(CHANNEL_KEYS.owner) !== null && !holdsIt()) taskChannelHolder();
  }, every);
  return () => clearInterval(t);
}

export function blockedByLabel(): string {
  return readKey(CHANNEL_KEYS.label) || "Another task";
}
export function taskChannelKind(): string | null {
  return readKey(CHANNEL_KEYS.kind);
}
export function taskChannelDeep(): boolean {
  return readKey(CHANNEL_KEYS.deep) === "1";
}

export async function runExclusive<T>(
  opts: { driveId: string; deep?: boolean; label?: string; kind?: TaskKind },
  work: () => Promise<T>,
): Promise<{ ran: false; blockedBy: string } | { ran: true; value: T }> {
  if (!takeTaskChannel(opts.driveId, opts)) return { ran: false, blockedBy: blockedByLabel() };
  try {
    return { ran: true, value: await work() };
  } finally {
    releaseTaskChannel();
  }
}

export function onTaskChannelChange(callback: () => void): () => void {
  const storage = (e: StorageEvent) => {
    if (e.key === CHANNEL_KEYS.owner || e.key === null) callback();
  };
  if (typeof window !== "undefined") window.addEventListener("storage", storage);
  const off = onLocal(LocalEvent.taskChannelChanged, callback);
  return () => {
    if (typeof window !== "undefined") window.removeEventListener("storage", storage);
    off();
  };
}

export function onTaskChannelFree(callback: () => void): () => void {
  return onTaskChannelChange(() => {
    if (taskChannelHolder() === null) callback();
  });
}
