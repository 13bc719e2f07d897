// The chain panel's filters and people list over a small chain.
import { describe, expect, it } from "vitest";
import type { CustodyEvent } from "../../shared/custody/chain";
import { buildRows, filterRows, peopleOf, tabCounts } from "./chainView";

const ev = (id: string, event_type: string, over: Partial<CustodyEvent> = {}): CustodyEvent => ({
  id,
  drive_id: "d",
  event_type,
  description: null,
  created_at: "2026-03-01T10:00:00Z",
  event_seq: Number(id.replace(/\D/g, "")) || 1,
  actor_id: null,
  recipient_id: null,
  actor_snapshot: null,
  recipient_snapshot: null,
  drive_snapshot: { label: "A001" },
  metadata: null,
  signature_url: null,
  ...over,
});
const ann = { full_name: "Ann Owner", email: "ann@x.com" };
const chain = [
  ev("e1", "connection_loaned", {
    actor_id: "u-ann",
    actor_snapshot: ann,
    recipient_id: "u-bo",
    recipient_snapshot: { full_name: "Bo Borrower", email: "bo@x.com" },
  }),
  ev("e2", "connection_unloaned", {
    actor_snapshot: { email: "ann@x.com" },
    recipient_snapshot: { full_name: "Bo Borrower", email: "BO@x.com" },
  }),
  ev("e3", "backup_copied", { actor_snapshot: { full_name: "Cy Copier" }, metadata: { role: "source", files_copied: 2 } }),
  ev("e4", "location_changed", {
    actor_id: "u-ann",
    actor_snapshot: ann,
    metadata: { location_name: "Shelf" },
    created_at: "2026-07-04T12:00:00Z",
  }),
];
const rows = buildRows(chain, "A001");

describe("chain panel", () => {
  it("counts each tab; Custody leaves backups out", () => {
    expect(tabCounts(rows)).toEqual({ custody: 3, loans: 1, returns: 1, location: 1, backups: 1, all: 4 });
  });

  it("joins a snapshot without a user id to the user of the same e-mail; actors before recipients", () => {
    const people = peopleOf(chain);
    expect(people.map((p) => [p.key, p.name, p.count, p.acted])).toEqual([
      ["u-ann", "Ann Owner", 3, true],
      ["name:cy copier", "Cy Copier", 1, true],
      ["u-bo", "Bo Borrower", 2, false],
    ]);
  });

  it.each<[string, Parameters<typeof filterRows>[1], string[]]>([
    ["default tab", { tab: "custody", person: null, search: "" }, ["e1", "e2", "e4"]],
    ["backups", { tab: "backups", person: null, search: "" }, ["e3"]],
    ["a person", { tab: "all", person: "u-bo", search: "" }, ["e1", "e2"]],
    ["every word, any case", { tab: "all", person: null, search: "Owner LOANED" }, ["e1"]],
    ["the date written out", { tab: "all", person: null, search: "july 4" }, ["e4"]],
    ["the type", { tab: "all", person: null, search: "location_changed" }, ["e4"]],
    ["nothing", { tab: "all", person: null, search: "zebra" }, []],
  ])("%s", (_n, f, want) => {
    expect(filterRows(rows, f).map((r) => r.event.id)).toEqual(want);
  });

  it("writes each event's own local day, across midnight and back again", () => {
    const at = (day: number, h = 0, min = 0, sec = 0, ms = 0) => new Date(2026, 2, day, h, min, sec, ms).toISOString();
    const times = [at(1, 23, 59, 59, 999), at(2), at(1, 12), at(1), at(2, 0, 0, 0, 1), "not a time"];
    const days = buildRows(
      times.map((t, i) => ev(`e${i + 1}`, "note", { created_at: t })),
      "A001",
    ).map((r) => /(\w+ \d+, \d{4})/.exec(r.haystack)?.[1] ?? null);
    expect(days).toEqual(["march 1, 2026", "march 2, 2026", "march 1, 2026", "march 1, 2026", "march 2, 2026", null]);
  });
});
