// The chain panel's pure part: each event's sentence and search text, the tab counts, the
// people named in the chain, and the filters.
import { categoryOf, parseTime, type CustodyEvent, type PersonSnapshot } from "../../shared/custody/chain";
import { eventSentence } from "../../shared/custody/sentences";

export type ChainTab = "custody" | "loans" | "returns" | "location" | "backups" | "all";
export const TAB_NAMES: Record<ChainTab, string> = {
  custody: "Custody",
  loans: "Loans",
  returns: "Returns",
  location: "Locations",
  backups: "Backups",
  all: "All",
};

export interface ChainRow {
  event: CustodyEvent;
  sentence: string;
  haystack: string;
  people: string[];
}

const US_DATE = new Intl.DateTimeFormat("en-US", { month: "long", day: "numeric", year: "numeric" });
const byDay = new Map<number, string>();
// The local day last written: its first and next day's first millisecond, and its text. A sorted
// chain's neighbours mostly share a day, so most times need no calendar arithmetic at all.
let dayFrom = 0,
  dayTo = 0,
  dayText = "";
/** The local day of a time (milliseconds) written out in American English ("March 1, 2026"). */
const usDate = (ms: number) => {
  if (Number.isNaN(ms)) return "";
  if (ms >= dayFrom && ms < dayTo) return dayText;
  const d = new Date(ms);
  const y = d.getFullYear(),
    m = d.getMonth(),
    dd = d.getDate();
  const day = y * 10000 + m * 100 + dd;
  let text = byDay.get(day);
  if (text === undefined) {
    text = US_DATE.format(d);
    byDay.set(day, text);
  }
  const from = new Date(y, m, dd).getTime(),
    to = new Date(y, m, dd + 1).getTime();
  // Years before 100 and the edges of the date range are left to the slow road.
  if (y >= 100 && from <= ms && ms < to) [dayFrom, dayTo, dayText] = [from, to, text];
  return text;
};

export interface Person {
  key: string;
  name: string;
  count: number;
  acted: boolean;
}

/**
 * The key of each person a chain names: the user id; else the user id another event gives the
 * same e-mail (trimmed, any case), else "email:" and the e-mail; else "name:" and the name; or
 * null. Texts are trimmed and lower-cased once per distinct text.
 */
function keysOf(events: readonly CustodyEvent[]) {
  const folded = new Map<string, string>();
  const fold = (v: string | null | undefined): string | undefined => {
    if (v === null || v === undefined) return undefined;
    let f = folded.get(v);
    if (f === undefined) {
      f = v.trim().toLowerCase();
      folded.set(v, f);
    }
    return f;
  };
  const byEmail = new Map<string, string>();
  const note = (id: string | null, snap: PersonSnapshot | null) => {
    const mail = fold(snap?.email);
    if (id && mail && !byEmail.has(mail)) byEmail.set(mail, id);
  };
  for (const e of events) {
    note(e.actor_id, e.actor_snapshot);
    note(e.recipient_id, e.recipient_snapshot);
  }
  const byMail = new Map<string, string>(),
    byName = new Map<string, string>();
  return (id: string | null, snap: PersonSnapshot | null): string | null => {
    if (id) return id;
    const mail = fold(snap?.email);
    if (mail) {
      let k = byMail.get(mail);
      if (k === undefined) {
        k = byEmail.get(mail) ?? `email:${mail}`;
        byMail.set(mail, k);
      }
      return k;
    }
    const name = fold(snap?.full_name);
    if (!name) return null;
    let k = byName.get(name);
    if (k === undefined) {
      k = `name:${name}`;
      byName.set(name, k);
    }
    return k;
  };
}

export function buildRows(sorted: readonly CustodyEvent[], driveName: string | null): ChainRow[] {
  const key = keysOf(sorted);
  const opts = { driveName };
  const out = new Array<ChainRow>(sorted.length);
  for (let i = 0; i < sorted.length; i++) {
    const e = sorted[i];
    const sentence = eventSentence(e, opts);
    // The effective time (as effectiveTime and effectiveMs answer it), each text parsed once.
    const off = e.metadata?.offload_date;
    let at = e.created_at;
    let ms = typeof off === "string" ? parseTime(off) : NaN;
    if (ms === ms) at = off as string;
    else ms = parseTime(at);
    const haystack = `${sentence} ${e.event_type} ${at} ${usDate(ms)} ${e.created_at}`.toLowerCase();
    const a = key(e.actor_id, e.actor_snapshot),
      r = key(e.recipient_id, e.recipient_snapshot);
    const people = a ? (r ? [a, r] : [a]) : r ? [r] : [];
    out[i] = { event: e, sentence, haystack, people };
  }
  return out;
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
  const count = (id: string | null, snap: PersonSnapshot | null, acted: boolean) => {
    const k = key(id, snap);
    if (!k) return;
    let p = map.get(k);
    if (p === undefined) {
      p = { key: k, name: snap?.full_name?.trim() || snap?.email?.trim() || "", count: 0, acted: false };
      map.set(k, p);
    } else if (!p.name) p.name = snap?.full_name?.trim() || snap?.email?.trim() || "";
    p.count++;
    p.acted ||= acted;
  };
  for (const e of events) {
    count(e.actor_id, e.actor_snapshot, true);
    count(e.recipient_id, e.recipient_snapshot, false);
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
