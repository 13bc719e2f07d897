// The chain panel's pure part: each event's sentence and search text, the tab counts, the
// people named in the chain, and the filters.
import { categoryOf, effectiveTime, type CustodyEvent, type PersonSnapshot } from "../../shared/custody/chain";
import { eventSentence } from "../../shared/custody/sentences";

export type ChainTab = "custody" | "loans" | "returns" | "location" | "backups" | "all";
export const TAB_NAMES: Record<ChainTab, string> = { custody: "Custody", loans: "Loans", returns: "Returns", location: "Locations", backups: "Backups", all: "All" };

export interface ChainRow { event: CustodyEvent; sentence: string; haystack: string; people: string[] }

const US_DATE = new Intl.DateTimeFormat("en-US", { month: "long", day: "numeric", year: "numeric" });
const byDay = new Map<number, string>();
/** The local day written out in American English ("March 1, 2026"), formatted once per day. */
const usDate = (iso: string) => {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const day = d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
  let text = byDay.get(day);
  if (text === undefined) {
    text = US_DATE.format(d);
    byDay.set(day, text);
  }
  return text;
};

export interface Person { key: string; name: string; count: number; acted: boolean }

function keysOf(events: readonly CustodyEvent[]) {
  const byEmail = new Map<string, string>();
  for (const e of events) {
    for (const [id, snap] of [[e.actor_id, e.actor_snapshot], [e.recipient_id, e.recipient_snapshot]] as [string | null, PersonSnapshot | null][]) {
      const mail = snap?.email?.trim().toLowerCase();
      if (id && mail && !byEmail.has(mail)) byEmail.set(mail, id);
    }
  }
  return (id: string | null, snap: PersonSnapshot | null): string | null => {
    if (id) return id;
    const mail = snap?.email?.trim().toLowerCase();
    if (mail) return byEmail.get(mail) ?? `email:${mail}`;
    const name = snap?.full_name?.trim().toLowerCase();
    return name ? `name:${name}` : null;
  };
}

export function buildRows(sorted: readonly CustodyEvent[], driveName: string | null): ChainRow[] {
  const key = keysOf(sorted);
  return sorted.map((e) => {
    const sentence = eventSentence(e, { driveName });
    const t = effectiveTime(e);
    const haystack = [sentence, e.event_type, t.at, usDate(t.at), e.created_at].join(" ").toLowerCase();
    const people = [key(e.actor_id, e.actor_snapshot), key(e.recipient_id, e.recipient_snapshot)].filter((k): k is string => !!k);
    return { event: e, sentence, haystack, people };
  });
}

export function tabCounts(rows: readonly ChainRow[]): Record<ChainTab, number> {
  const c: Record<ChainTab, number> = { custody: 0, loans: 0, returns: 0, location: 0, backups: 0, all: rows.length };
  for (const r of rows) {
    const cat = categoryOf(r.event);
    if (cat !== "backups") c.custody++;
    if (cat === "loans" || cat === "returns" || cat === "location" || cat === "backups") c[cat]++;
  }
  return c;
}

/** Actors first, then recipients, each by descending count; someone who both acted and received counts as an actor. */
export function peopleOf(events: readonly CustodyEvent[]): Person[] {
  const key = keysOf(events);
  const map = new Map<string, Person>();
  for (const e of events) {
    for (const [id, snap, acted] of [[e.actor_id, e.actor_snapshot, true], [e.recipient_id, e.recipient_snapshot, false]] as [string | null, PersonSnapshot | null, boolean][]) {
      const k = key(id, snap);
      if (!k) continue;
      const name = snap?.full_name?.trim() || snap?.email?.trim() || "";
      const p = map.get(k) ?? { key: k, name, count: 0, acted: false };
      p.count++;
      p.acted ||= acted;
      if (!p.name) p.name = name;
      map.set(k, p);
    }
  }
  return [...map.values()].filter((p) => p.name).sort((a, b) => (a.acted === b.acted ? b.count - a.count : a.acted ? -1 : 1));
}

export function filterRows(rows: readonly ChainRow[], f: { tab: ChainTab; person: string | null; search: string }): ChainRow[] {
  const words = f.search.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return rows.filter((r) => {
    const cat = categoryOf(r.event);
    if (f.tab === "custody" && cat === "backups") return false;
    if (f.tab !== "custody" && f.tab !== "all" && cat !== f.tab) return false;
    if (f.person && !r.people.includes(f.person)) return false;
    return words.every((w) => r.haystack.includes(w));
  });
}
