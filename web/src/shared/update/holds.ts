// Long work that does not take the one-task lock (a stills capture, a catalogue import) holds
// automatic installs off while it runs, seen from both windows: each hold is a label with a
// heartbeat in page storage, and a hold whose window went away stops counting after HOLD_STALE_MS.
import { realClock, type Clock } from "../frame/clock";
import { readKey, removeKey, writeKey } from "../frame/storage";

export const HOLDS_KEY = "fc.updateHolds";
export const HOLD_BEAT_MS = 5_000;
export const HOLD_STALE_MS = 25_000;

type Holds = Record<string, { label: string; at: number }>;

function readHolds(): Holds {
  try {
    const v: unknown = JSON.parse(readKey(HOLDS_KEY) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Holds) : {};
  } catch {
    return {};
  }
}

function writeHolds(h: Holds): void {
  if (Object.keys(h).length === 0) removeKey(HOLDS_KEY);
  else writeKey(HOLDS_KEY, JSON.stringify(h));
}

let holdSeq = 0;

/** Holds automatic installs off until the answered release is called. */
export function holdUpdates(label: string, clock: Clock = realClock): () => void {
  const id = `${clock.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}-${++holdSeq}`;
  const beat = () => writeHolds({ ...readHolds(), [id]: { label, at: clock.now() } });
  let handle: unknown = null;
  let released = false;
  const schedule = () => {
    handle = clock.setTimeout(() => {
      if (released) return;
      beat();
      schedule();
    }, HOLD_BEAT_MS);
  };
  beat();
  schedule();
  return () => {
    if (released) return;
    released = true;
    clock.clearTimeout(handle);
    const h = readHolds();
    delete h[id];
    writeHolds(h);
  };
}

/** Runs the work while holding automatic installs off. */
export async function whileHoldingUpdates<T>(label: string, work: () => Promise<T>): Promise<T> {
  const release = holdUpdates(label);
  try {
    return await work();
  } finally {
    release();
  }
}

/** The label of a live hold, or null. */
export function heldBy(clock: Clock = realClock): string | null {
  const now = clock.now();
  for (const h of Object.values(readHolds())) {
    if (h && typeof h.label === "string" && typeof h.at === "number" && Math.abs(now - h.at) <= HOLD_STALE_MS) return h.label;
  }
  return null;
}
