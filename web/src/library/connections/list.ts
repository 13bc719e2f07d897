// The Connections page's list: which rows show under a filter chip and a search, in their order
// (team members, connections, contacts, invites, locations), with their names and sub-lines.
import type { ConnectionsPageData, HeldDriveRef, PagePeer, ListedContact, PendingInvite } from "../../shared/connections";
import type { LocationRecord, LocatedDrive } from "../../shared/custody/locations";
import { locationTypeLabel } from "../../shared/custody/locations";
import type { TeamMember } from "../../shared/custody/teams";

export type Chip = "all" | "members" | "people" | "locations";

export const chipsOf = (teamContext: boolean): { id: Chip; label: string }[] =>
  teamContext
    ? [
        { id: "all", label: "All" },
        { id: "members", label: "Team members" },
        { id: "people", label: "Connections" },
        { id: "locations", label: "Locations" },
      ]
    : [
        { id: "all", label: "All" },
        { id: "people", label: "People" },
        { id: "locations", label: "Locations" },
      ];

export interface PageState extends ConnectionsPageData {
  members: TeamMember[];
  locations: LocationRecord[];
  locatedDrives: LocatedDrive[];
  /** Drives lent to each peer (by user id). */
  loansByPeer: Record<string, HeldDriveRef[]>;
  /** Drive ids that are lent out now. */
  lentDriveIds: string[];
}

export type Row =
  | { kind: "member"; key: string; member: TeamMember }
  | { kind: "connection"; key: string; peer: PagePeer }
  | { kind: "contact"; key: string; contact: ListedContact }
  | { kind: "invite"; key: string; invite: PendingInvite }
  | { kind: "location"; key: string; location: LocationRecord };

const low = (v: string | null | undefined) => (v ?? "").trim().toLowerCase();
const countText = (n: number) => `${n} drive${n === 1 ? "" : "s"}`;

export const connectionName = (p: PagePeer): string =>
  p.peerTeamId ? (p.peerProfile.team_name ?? "Connected team") : p.peerProfile.full_name?.trim() || p.peerProfile.email || "Unknown";

export function connectionSub(p: PagePeer, lent: number): string {
  const base = p.peerTeamId ? (p.peerProfile.email ?? "Connected") : p.peerProfile.company || p.peerProfile.email || "Connected";
  return lent > 0 ? `${base} · ${countText(lent)}` : base;
}

export const memberName = (m: TeamMember): string => m.fullName?.trim() || m.email || "Member";
export const memberSub = (m: TeamMember): string =>
  (m.role === "owner" ? "Owner" : "Member") + (m.drives.length ? ` · ${countText(m.drives.length)}` : "");

/** A location's drives that are not lent out now. */
export const drivesAt = (s: Pick<PageState, "locatedDrives" | "lentDriveIds">, id: string): LocatedDrive[] =>
  s.locatedDrives.filter((d) => d.location_id === id && !s.lentDriveIds.includes(d.id));

export function locationSub(s: Pick<PageState, "locatedDrives" | "lentDriveIds">, l: LocationRecord): string {
  const label = locationTypeLabel(l.type);
  const n = drivesAt(s, l.id).length;
  return [label, countText(n)].filter(Boolean).join(" · ");
}

/** The rows a chip and a search show, with each group in its fixed place. */
export function visibleRows(s: PageState, teamContext: boolean, chip: Chip, search: string): Row[] {
  const q = low(search);
  const hit = (...vals: (string | null | undefined)[]) => q === "" || vals.some((v) => low(v).includes(q));
  const known = new Set([...s.connections.map((c) => low(c.peerProfile.email)), ...s.pending.map((p) => low(p.email))].filter(Boolean));
  const people = chip === "all" || chip === "people";
  const out: Row[] = [];
  if (teamContext && (chip === "all" || chip === "members")) {
    for (const m of s.members) if (hit(m.fullName, m.email)) out.push({ kind: "member", key: `m:${m.id}`, member: m });
  }
  if (people) {
    for (const c of s.connections) {
      if (hit(c.peerProfile.full_name, c.peerProfile.team_name, c.peerProfile.email, c.peerProfile.company))
        out.push({ kind: "connection", key: `c:${c.id}`, peer: c });
    }
    for (const c of s.contacts) {
      if (!low(c.email) || known.has(low(c.email))) continue;
      if (hit(c.name, c.email, c.company)) out.push({ kind: "contact", key: `k:${c.id}`, contact: c });
    }
    for (const p of s.pending) if (hit(p.email)) out.push({ kind: "invite", key: `i:${p.id}`, invite: p });
  }
  if (chip === "all" || chip === "locations") {
    for (const l of s.locations) if (hit(l.name)) out.push({ kind: "location", key: `l:${l.id}`, location: l });
  }
  return out;
}

/** The group heading before a row, when it is the first of its group. */
export function headingBefore(rows: readonly Row[], i: number): string | null {
  const group = (r: Row) => (r.kind === "member" ? "Team members" : r.kind === "location" ? "Locations" : "Connections");
  return i === 0 || group(rows[i - 1]) !== group(rows[i]) ? group(rows[i]) : null;
}

export const emptyText = (search: string): string => (search.trim() ? `Nothing matches “${search.trim()}”.` : "Nothing here yet.");
