// The page side of bench/custody/chain.mjs: the real chain read and the panel's pure work.
import { initHosted, signInWithPassword } from "../../web/src/shared/hosted";
import { fetchCustodyChain, HIDDEN_TYPES, sortChain, type CustodyEvent } from "../../web/src/shared/custody/chain";
import { buildRows, filterRows, peopleOf, tabCounts } from "../../web/src/library/custody/chainView";

let cached: CustodyEvent[] = [];

const memory = new Map<string, string>();
const storage = { getItem: (k: string) => memory.get(k) ?? null, setItem: (k: string, v: string) => void memory.set(k, v), removeItem: (k: string) => void memory.delete(k) };

export async function start(url: string, anonKey: string, email: string, password: string, transport?: unknown) {
  initHosted({ page: "library", settings: { url, anonKey }, storage, transport });
  await signInWithPassword(email, password);
}

export async function read(driveId: string) {
  const t0 = performance.now();
  cached = await fetchCustodyChain(driveId, "newest");
  return { ms: performance.now() - t0, rows: cached.length };
}

export function load(events: CustodyEvent[]) {
  cached = events;
}
export const events = () => cached;

/** A hash of everything the panel's pure part answers for the loaded chain, to compare builds. */
export function digest() {
  const sorted = sortChain(cached.filter((e) => !HIDDEN_TYPES.has(e.event_type)));
  const rows = buildRows(sorted, "BENCH");
  const text = JSON.stringify([
    rows.map((r) => [r.event.id, r.sentence, r.haystack, r.people]), tabCounts(rows), peopleOf(rows.map((r) => r.event)),
    filterRows(rows, { tab: "custody", person: null, search: "" }).length, filterRows(rows, { tab: "all", person: null, search: "person 1 sh" }).map((r) => r.event.id),
  ]);
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return `${text.length}:${(h >>> 0).toString(16)}`;
}

export function work() {
  const t0 = performance.now();
  const sorted = sortChain(cached.filter((e) => !HIDDEN_TYPES.has(e.event_type)));
  const tSort = performance.now();
  const rows = buildRows(sorted, "BENCH");
  const tRows = performance.now();
  tabCounts(rows);
  peopleOf(rows.map((r) => r.event));
  filterRows(rows, { tab: "custody", person: null, search: "" });
  const build = performance.now() - t0;
  (globalThis as { fcParts?: unknown }).fcParts = { sort: tSort - t0, rows: tRows - tSort, rest: performance.now() - tRows };
  const t1 = performance.now();
  filterRows(rows, { tab: "custody", person: null, search: "person 1 sh" });
  return { build, key: performance.now() - t1 };
}
