// The "Chain of custody" panel of the drive page's custody tab: the chain newest first with a
// sentence per event, signatures, filters by category, person and search.
import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import {
  categoryOf,
  custodyChainKey,
  effectiveTime,
  fetchCustodyChain,
  HIDDEN_TYPES,
  resolveSignatureUrl,
  signatureUrlKey,
  sortChain,
  type CustodyEvent,
} from "../../shared/custody/chain";
import { errorText } from "../../shared/shell";
import type { DrivePageProps } from "../drive/slots";
import { CUSTODY_EVENTS, initialsOf, useReloadOn } from "../../shared/custody/common";
import { buildRows, filterRows, peopleOf, TAB_NAMES, tabCounts, type ChainTab } from "./chainView";

const TONE: Record<string, string> = {};
for (const t of ["registered", "cataloged", "drive_delivered"]) TONE[t] = "emerald";
for (const t of ["pending_receipt", "location_changed", "shipping_exception"]) TONE[t] = "amber";
for (const t of ["return_requested", "connection_return_req"]) TONE[t] = "orange";
for (const t of ["destroyed", "deleted"]) TONE[t] = "red";
TONE.transferred = "purple";
TONE.custodian_changed = "indigo";
for (const t of [
  "received",
  "service_requested",
  "loaned",
  "connection_loaned",
  "custody_reassigned",
  "possession_assigned",
  "owner_checked_out",
  "scan_verified",
  "file_restored",
  "shipping_label_created",
  "drive_shipped",
  "details_edited",
])
  TONE[t] = "blue";

const when = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime())
    ? iso
    : d.toLocaleString(undefined, { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" });
};

function Signature({ value }: { value: string }) {
  const q = useQuery({ queryKey: signatureUrlKey(value), queryFn: () => resolveSignatureUrl(value), staleTime: 30 * 60_000 });
  return q.data ? <img className="cu-signature" src={q.data} alt="Signature" /> : null;
}

export function ChainPanel({ record }: DrivePageProps) {
  useReloadOn(CUSTODY_EVENTS, [custodyChainKey(record.id)]);
  const chain = useQuery({ queryKey: custodyChainKey(record.id), queryFn: () => fetchCustodyChain(record.id, "newest") });
  const [tab, setTab] = useState<ChainTab>("custody");
  const [person, setPerson] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [peopleOpen, setPeopleOpen] = useState(false);
  const [peopleSearch, setPeopleSearch] = useState("");
  const driveName = record.label || record.drive_crag_id || null;
  const rows = useMemo(
    () => buildRows(sortChain((chain.data ?? []).filter((e) => !HIDDEN_TYPES.has(e.event_type))), driveName),
    [chain.data, driveName],
  );
  const counts = useMemo(() => tabCounts(rows), [rows]);
  const people = useMemo(() => peopleOf(rows.map((r) => r.event)), [rows]);
  const shown = useMemo(() => filterRows(rows, { tab, person, search }), [rows, tab, person, search]);

  if (!chain.data) {
    if (chain.error) {
      return (
        <div className="lib-card cu-chain" data-testid="custody-chain">
          <p className="error">Couldn't load this drive's custody chain. {errorText(chain.error)}</p>
          <button type="button" onClick={() => void chain.refetch()}>
            Try again
          </button>
        </div>
      );
    }
    return (
      <div className="lib-card cu-chain" data-testid="custody-chain">
        <p className="lib-empty">Loading custody chain…</p>
      </div>
    );
  }
  const personName = person ? (people.find((p) => p.key === person)?.name ?? "") : null;
  const listed = people.filter((p) => p.name.toLowerCase().includes(peopleSearch.trim().toLowerCase()));
  return (
    <div className="lib-card cu-chain" data-testid="custody-chain">
      <h3>Chain of custody</h3>
      <div className="cu-tabs" role="tablist">
        {(Object.keys(TAB_NAMES) as ChainTab[]).map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            disabled={counts[t] === 0 && t !== "custody" && t !== "all"}
            onClick={() => setTab(t)}
          >
            {TAB_NAMES[t]} <span className="cu-count">{counts[t]}</span>
          </button>
        ))}
      </div>
      <div className="cu-filters">
        {people.length > 1 && (
          <div className="cu-people">
            <button type="button" aria-label="Filter by person" onClick={() => setPeopleOpen(!peopleOpen)}>
              {personName ?? "All people"}
            </button>
            {person && (
              <button type="button" aria-label="Clear person filter" onClick={() => setPerson(null)}>
                ×
              </button>
            )}
            {peopleOpen && (
              <div className="cu-menu" role="menu">
                {people.length > 6 && (
                  <input placeholder="Search people…" value={peopleSearch} onChange={(e) => setPeopleSearch(e.target.value)} />
                )}
                {(["Acted", "Received"] as const).map((group) => {
                  const list = listed.filter((p) => (group === "Acted") === p.acted);
                  return list.length ? (
                    <div key={group}>
                      <div className="cu-menu-head">{group}</div>
                      {list.map((p) => (
                        <button
                          key={p.key}
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            setPerson(p.key);
                            setPeopleOpen(false);
                          }}
                        >
                          <span className="cu-avatar">{initialsOf(p.name)}</span> {p.name} <span className="cu-count">{p.count}</span>
                        </button>
                      ))}
                    </div>
                  ) : null;
                })}
                {listed.length === 0 && <p className="lib-empty">No people found.</p>}
              </div>
            )}
          </div>
        )}
        <input
          className="cu-search"
          type="search"
          aria-label="Search events"
          placeholder="Search events — names, drives, dates…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {search && (
          <button type="button" aria-label="Clear search" onClick={() => setSearch("")}>
            ×
          </button>
        )}
      </div>
      {rows.length === 0 ? (
        <p className="lib-empty">No custody events recorded yet.</p>
      ) : shown.length === 0 ? (
        <p className="lib-empty">
          No events match this filter.{" "}
          <button
            type="button"
            onClick={() => {
              setTab("custody");
              setPerson(null);
              setSearch("");
            }}
          >
            Clear
          </button>
        </p>
      ) : (
        <ol className="cu-events">
          {shown.map(({ event: e, sentence }) => (
            <EventRow key={e.id} e={e} sentence={sentence} />
          ))}
        </ol>
      )}
    </div>
  );
}

function EventRow({ e, sentence }: { e: CustodyEvent; sentence: string }) {
  const t = effectiveTime(e);
  return (
    <li className="cu-event" data-type={e.event_type} data-category={categoryOf(e)}>
      <span className={`cu-dot cu-tone-${TONE[e.event_type] ?? "gray"}`} aria-hidden="true" />
      <div>
        <div className="cu-sentence">{sentence}</div>
        <div className="cu-when">
          {when(t.at)}
          {t.fromOffload ? ` · recorded ${when(e.created_at)}` : ""}
        </div>
        {e.signature_url && <Signature value={e.signature_url} />}
      </div>
    </li>
  );
}
