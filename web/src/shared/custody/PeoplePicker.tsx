// The people picker of hand-offs and check-outs: "My Team", "Connected Teams" (each opening to
// its members) and "Individuals"; its value is a recipient key.
import { useEffect, useId, useRef, useState } from "react";
import { loadConnectedTeamMembers, type ConnectedTeamMember } from "../connections";
import type { RecipientDirectory } from "./loans";

export interface PickerProps {
  directory: RecipientDirectory | null;
  value: string | null;
  onChange: (key: string) => void;
  /** People never offered (the current holder): user or contact ids. */
  exclude?: readonly string[];
  /** The connected teams' members, loaded once per team and kept by the caller. */
  teamMembers: Map<string, ConnectedTeamMember[]>;
  onTeamMembers: (teamId: string, members: ConnectedTeamMember[]) => void;
}

const has = (q: string, ...vals: (string | null | undefined)[]) => q === "" || vals.some((v) => (v ?? "").toLowerCase().includes(q));

export function PeoplePicker({ directory, value, onChange, exclude = [], teamMembers, onTeamMembers }: PickerProps) {
  const [search, setSearch] = useState("");
  const [openTeam, setOpenTeam] = useState<string | null>(null);
  const [loading, setLoading] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const gid = useId();
  useEffect(() => {
    const t = setTimeout(() => input.current?.focus(), 60);
    return () => clearTimeout(t);
  }, []);
  const q = search.trim().toLowerCase();
  const skip = new Set(exclude);
  const dir = directory;
  const members = (dir?.teamMembers ?? []).filter((m) => !skip.has(m.id) && has(q, m.full_name, m.email));
  const open = (dir?.connections ?? []).filter((c) => !c.is_closed);
  const teams = open.filter((c) => c.team_id && has(q, c.team_name, c.full_name, c.email));
  const people = open.filter((c) => !c.team_id && !skip.has(c.id) && has(q, c.full_name, c.email, c.company));
  const contacts = (dir?.contacts ?? []).filter((c) => !skip.has(c.id) && has(q, c.name, c.email));
  const empty = members.length + teams.length + people.length + contacts.length === 0;
  const showIndividualsHead = !!dir?.isTeamAccount || teams.length > 0;

  const toggleTeam = async (teamId: string) => {
    if (openTeam === teamId) return setOpenTeam(null);
    setOpenTeam(teamId);
    if (!teamMembers.has(teamId)) {
      setLoading(teamId);
      const list = await loadConnectedTeamMembers(teamId).catch(() => []);
      onTeamMembers(teamId, list);
      setLoading(null);
    }
  };
  const option = (key: string, label: string, sub?: string | null) => (
    <button
      key={key}
      type="button"
      role="option"
      aria-selected={value === key}
      className={"cu-person" + (value === key ? " selected" : "")}
      onClick={() => onChange(key)}
    >
      <span>{label}</span>
      {sub && <span className="cu-muted"> {sub}</span>}
    </button>
  );
  return (
    <div className="cu-picker">
      <div className="cu-search-row">
        <input
          ref={input}
          type="search"
          aria-label="Search people"
          placeholder="Search people…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {search && (
          <button type="button" className="cu-clear" aria-label="Clear the search" onClick={() => setSearch("")}>
            ×
          </button>
        )}
      </div>
      {/* One list of choices per group, so each list holds only its options; a connected
          team's name opens its members' list below it. */}
      <div className="cu-people-list">
        {empty && <p className="lib-empty">{q ? "No results" : "No connections yet"}</p>}
        {members.length > 0 && (
          <>
            <div className="cu-group" id={gid + "team"}>
              My Team
            </div>
            <div role="listbox" aria-labelledby={gid + "team"} className="cu-options">
              {members.map((m) => option(`member:${m.id}`, m.full_name || m.email || "Member"))}
            </div>
          </>
        )}
        {teams.length > 0 && (
          <div className="cu-group">
            Connected Teams <span className="cu-badge">NEW</span>
          </div>
        )}
        {teams.map((c) => {
          const tid = c.team_id!;
          const list = (teamMembers.get(tid) ?? []).filter((m) => !skip.has(m.member_user_id));
          return (
            <div key={`${c.id}:${tid}`} className="cu-team">
              <button type="button" className="cu-team-head" aria-expanded={openTeam === tid} onClick={() => void toggleTeam(tid)}>
                {c.team_name}
              </button>
              {openTeam === tid && (
                <div className="cu-team-body">
                  <p className="cu-muted">Pick who receives it — they become the custodian.</p>
                  {loading === tid ? (
                    <p className="lib-empty">Loading members…</p>
                  ) : list.length === 0 ? (
                    <p className="lib-empty">No members found.</p>
                  ) : (
                    <div role="listbox" aria-label={`Members of ${c.team_name ?? "the team"}`} className="cu-options">
                      {list.map((m) =>
                        option(
                          `connteam:${c.id}:${m.member_user_id}`,
                          m.profile?.full_name || m.profile?.email || "Member",
                          m.role === "owner" ? "Owner" : m.role === "admin" ? "Admin" : m.profile?.email || "Member",
                        ),
                      )}
                    </div>
                  )}
                </div>
              )}
            </div>
          );
        })}
        {people.length + contacts.length > 0 && (
          <>
            {showIndividualsHead && (
              <div className="cu-group" id={gid + "people"}>
                Individuals
              </div>
            )}
            <div
              role="listbox"
              {...(showIndividualsHead ? { "aria-labelledby": gid + "people" } : { "aria-label": "People" })}
              className="cu-options"
            >
              {people.map((c) => option(c.id, (c.full_name || c.email || "Connection") + (c.company ? ` · ${c.company}` : "")))}
              {contacts.map((c) => option(`contact:${c.id}`, c.name || c.email || "Contact"))}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
