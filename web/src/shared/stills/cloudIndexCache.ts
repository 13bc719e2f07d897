// The in-memory cache of cloud stills indexes per drive; entries are kept 300 s.
import { realClock, type Clock } from "../frame/clock";

const LIFETIME_MS = 300_000;
const entries = new Map<string, { at: number; value: unknown }>();

export function getCloudIndex<T>(driveId: string, clock: Clock = realClock): T | undefined {
  const e = entries.get(driveId);
  if (!e) return undefined;
  if (clock.now() - e.at >= LIFETIME_MS) {
    entries.delete(driveId);
    return undefined;
  }
  return e.value as T;
}

export function putCloudIndex(driveId: string, value: unknown, clock: Clock = realClock): void {
  entries.set(driveId, { at: clock.now(), value });
}

/** Forgets one drive's index (after an upload changed its manifest). */
export function dropCloudIndex(driveId: string): void {
  entries.delete(driveId);
}

/** Empties the cache (an account switch). */
export function clearCloudIndexCache(): void {
  entries.clear();
}
