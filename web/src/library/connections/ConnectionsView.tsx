// The library's Connections page: the people and places of the active context. Adds a person
// (request or invitation), answers incoming requests, cancels invites, removes connections and
// contacts, and lists team members and locations with the drives each holds.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import {
  acceptConnectionRequest,
  addConnection,
  cancelPendingConnectionRequest,
  declineConnectionRequest,
  loadConnectionsPage,
  removeConnectionRecords,
  removeContactRecords,
  resolveConnectionContext,
  setConnectionsClient,
  type ConnectionContext,
  type HeldDriveRef,
} from "../../shared/connections";
import {
  byName,
  deleteLocationRecords,
  loadLocatedDrives,
  loadScopedLocations,
  locationTypeLabel,
  type LocationRecord,
} from "../../shared/custody/locations";
import { contextTeamId, loadTeamMembers } from "../../shared/custody/teams";
import { hosted } from "../../shared/hosted";
import { errorText } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { navigate } from "../frame/router";
import { registerView } from "../frame/views";
import { Button, Field, SegmentedControl, TextInput } from "../../shared/ui";
import { MapPin, Search, UserPlus } from "lucide-react";
import { useActiveContext } from "../../shared/custody/activeContext";
import { initialsOf, useConfirm, useReloadOn } from "../../shared/custody/common";
import { LocationEditor } from "../../shared/custody/LocationEditor";
import {
  chipsOf,
  connectionName,
  connectionSub,
  drivesAt,
  emptyText,
  headingBefore,
  locationSub,
  memberName,
  memberSub,
  visibleRows,
  type Chip,
  type PageState,
  type Row,
} from "./list";
import "./connections.css";

const RELOAD_EVENTS = [AgentEvent.custodyChanged, AgentEvent.recordsChanged, AgentEvent.contextChanged] as const;
const soft = <T,>(p: PromiseLike<T>, empty: T): Promise<T> => Promise.resolve(p).catch(() => empty);

async function loadPage(ctx: ConnectionContext): Promise<PageState & { me: { full_name: string | null; email: string | null } }> {
  const db = hosted();
  setConnectionsClient(db);
  const scope = ctx.activeTeamId ? { teamId: ctx.activeTeamId } : { userId: ctx.userId };
  const loansQuery = ctx.activeTeamId
    ? db.from("drive_shares").select("drive_id,recipient_id,hard_drives(label,drive_crag_id)").eq("owner_team_id", ctx.activeTeamId)
    : db
        .from("drive_shares")
        .select("drive_id,recipient_id,hard_drives(label,drive_crag_id)")
        .eq("owner_id", ctx.userId)
        .is("owner_team_id", null);
  const [data, me, locations, loans, members, located] = await Promise.all([
    loadConnectionsPage(ctx),
    soft(
      db
        .from("profiles")
        .select("full_name,email")
        .eq("id", ctx.userId)
        .maybeSingle()
        .then((a) => (a.data as { full_name: string | null; email: string | null } | null) ?? { full_name: null, email: null }),
      { full_name: null, email: null },
    ),
    soft(
      loadScopedLocations(scope).then((l) => l.sort(byName)),
      [],
    ),
    soft(
      Promise.resolve(loansQuery).then(
        (a) =>
          (a.data ?? []) as unknown as {
            drive_id: string;
            recipient_id: string | null;
            hard_drives: { label: string | null; drive_crag_id: string | null } | null;
          }[],
      ),
      [],
    ),
    soft(loadTeamMembers(ctx.activeTeamId), []),
    soft(loadLocatedDrives(scope), []),
  ]);
  const loansByPeer: Record<string, HeldDriveRef[]> = {};
  for (const l of loans)
    if (l.recipient_id)
      (loansByPeer[l.recipient_id] ??= []).push({
        driveId: l.drive_id,
        label: l.hard_drives?.label ?? null,
        cragId: l.hard_drives?.drive_crag_id ?? null,
      });
  return { ...data, me, locations, members, locatedDrives: located, loansByPeer, lentDriveIds: loans.map((l) => l.drive_id) };
}

function Avatar({ src, name }: { src: string | null; name: string | null }) {
  return src ? (
    <img className="cn-avatar" src={src} alt="" />
  ) : (
    <span className="cn-avatar" aria-hidden>
      {initialsOf(name)}
    </span>
  );
}

function DriveButtons({ label, drives }: { label: string; drives: { id: string; name: string }[] }) {
  return (
    <div className="cn-held">
      <h3>
        {label}
        {drives.length ? ` · ${drives.length}` : ""}
      </h3>
      {drives.length === 0 ? (
        <p>None currently.</p>
      ) : (
        drives.map((d) => (
          <button key={d.id} type="button" className="cn-drive" onClick={() => navigate(["drive", d.id, "overview"])}>
            {d.name}
          </button>
        ))
      )}
    </div>
  );
}
const heldOf = (list: HeldDriveRef[] | undefined) => (list ?? []).map((d) => ({ id: d.driveId, name: d.label || d.cragId || "Drive" }));

export function ConnectionsView() {
  const { me, context } = useActiveContext();
  const teamId = contextTeamId(context);
  const client = useQueryClient();
  const key = ["connections", me?.userId ?? "", teamId ?? "personal"];
  useReloadOn(RELOAD_EVENTS, [["connections"]]);
  const ctxQuery = useQuery({
    queryKey: ["connectionContext", me?.userId ?? "", teamId ?? "personal"],
    enabled: !!me,
    queryFn: () => {
      setConnectionsClient(hosted());
      return resolveConnectionContext(me!.userId, teamId);
    },
  });
  const ctx = ctxQuery.data ?? null;
  const page = useQuery({ queryKey: key, enabled: !!ctx, queryFn: () => loadPage(ctx!) });
  const [adding, setAdding] = useState(false);
  const [addingLocation, setAddingLocation] = useState<LocationRecord | "new" | null>(null);
  const [form, setForm] = useState({ name: "", company: "", email: "" });
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chip, setChip] = useState<Chip>("all");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [confirmNode, confirm] = useConfirm();

  const refresh = async () => {
    await client.invalidateQueries({ queryKey: ["connections"] });
  };
  const act = async (id: string, fn: () => Promise<void>): Promise<boolean> => {
    setError(null);
    setBusy(id);
    try {
      await fn();
      return true;
    } catch (e) {
      setError(errorText(e) || "Something went wrong.");
      return false;
    } finally {
      setBusy(null);
      await refresh();
    }
  };

  const heading = (
    <div className="cn-head">
      <div>
        <div className="cn-kicker">Network</div>
        <h1 className="lib-view-title">Connections</h1>
      </div>
      <div className="cn-head-buttons">
        <Button
          icon={addingLocation ? undefined : <MapPin size={14} aria-hidden="true" />}
          onClick={() => setAddingLocation(addingLocation ? null : "new")}
        >
          {addingLocation ? "Close" : "Add location"}
        </Button>
        <Button variant="primary" icon={adding ? undefined : <UserPlus size={14} aria-hidden="true" />} onClick={() => setAdding(!adding)}>
          {adding ? "Close" : "Add connection"}
        </Button>
      </div>
    </div>
  );

  if (!page.data) {
    // The context is read first; a failure of either read is shown with its retry.
    const failed = ctxQuery.isError ? ctxQuery : page.isError ? page : null;
    return (
      <section className="lib-view cn-view" data-testid="view-connections">
        {heading}
        {failed ? (
          <p role="alert">
            Couldn't load connections. {errorText(failed.error)}{" "}
            <button type="button" onClick={() => void failed.refetch()}>
              Try again
            </button>
          </p>
        ) : (
          <p data-waiting={!me ? "account" : !ctx ? "context" : "list"}>Loading connections…</p>
        )}
      </section>
    );
  }
  const s = page.data;
  const teamContext = !!ctx?.teamContext;
  const rows = visibleRows(s, teamContext, chip, search);
  const chosen = rows.find((r) => r.key === selected) ?? null;

  const send = async () => {
    if (!ctx) return;
    setSending(true);
    const ok = await act("add", () => addConnection(ctx, s.me, form));
    setSending(false);
    if (ok) {
      setForm({ name: "", company: "", email: "" });
      setAdding(false);
    }
  };

  return (
    <section className="lib-view cn-view" data-testid="view-connections">
      {heading}
      {addingLocation && me && (
        <LocationEditor
          location={addingLocation === "new" ? null : addingLocation}
          userId={me.userId}
          teamId={teamId}
          onDone={() => {
            setAddingLocation(null);
            void refresh();
          }}
        />
      )}
      {adding && (
        <form
          className="cn-add ui-card"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <Field label="Name">
            <TextInput value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </Field>
          <Field label="Company (optional)">
            <TextInput value={form.company} onChange={(e) => setForm({ ...form, company: e.target.value })} />
          </Field>
          <Field label="Email">
            <TextInput type="email" value={form.email} onChange={(e) => setForm({ ...form, email: e.target.value })} />
          </Field>
          <Button type="submit" variant="primary" disabled={sending || !form.name.trim() || !form.email.trim()}>
            {sending ? "Sending…" : "Send request"}
          </Button>
          <p className="cn-note">
            We’ll email them an invite. If they already have Fennel Crag, they’ll get a request in-app; otherwise a sign-up link.
          </p>
        </form>
      )}
      {error && (
        <div className="error block" role="alert">
          {error}
        </div>
      )}
      {s.incoming.length > 0 && (
        <div className="cn-requests" data-testid="connection-requests">
          <h2>Requests</h2>
          {s.incoming.map((r) => (
            <div key={r.id} className="cn-request">
              <Avatar src={r.avatar} name={r.name ?? r.email} />
              <span className="cn-name">{r.name ?? r.email}</span> <span className="cn-sub">wants to connect</span>
              <span className="cn-request-buttons">
                <Button
                  size="sm"
                  variant="primary"
                  disabled={busy === r.id}
                  onClick={() => void act(r.id, () => acceptConnectionRequest(r.id, teamId))}
                >
                  Accept
                </Button>
                <Button size="sm" disabled={busy === r.id} onClick={() => void act(r.id, () => declineConnectionRequest(r.id))}>
                  Decline
                </Button>
              </span>
            </div>
          ))}
        </div>
      )}
      <div className="cn-tools">
        <div className="cn-search">
          <Search size={14} className="cn-search-icon" aria-hidden="true" />
          <TextInput
            type="search"
            placeholder="Search people and locations…"
            aria-label="Search people and locations"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <SegmentedControl
          label="Filter"
          value={chip}
          onValueChange={setChip}
          options={chipsOf(teamContext).map((c) => ({ value: c.id, label: c.label }))}
        />
      </div>
      <div className="cn-body">
        <ul className="cn-list" data-testid="connections-list">
          {rows.length === 0 && <li className="cn-empty">{emptyText(search)}</li>}
          {rows.map((r, i) => {
            const h = headingBefore(rows, i);
            return [
              h && (
                <li key={`h:${r.key}`} className="cn-group">
                  {h}
                </li>
              ),
              <li key={r.key} className={selected === r.key ? "cn-row selected" : "cn-row"} data-row={r.kind}>
                <RowLine
                  row={r}
                  state={s}
                  busy={busy}
                  onSelect={() => setSelected(r.key)}
                  onCancel={(id) => void act(id, () => cancelPendingConnectionRequest({ id, email: "", source: "invite" }))}
                />
              </li>,
            ];
          })}
        </ul>
        {chosen && ctx && (
          <Panel
            row={chosen}
            state={s}
            busy={busy}
            onRemove={async () => {
              if (chosen.kind === "connection") {
                if (await act(chosen.key, () => removeConnectionRecords(chosen.peer.id))) setSelected(null);
              } else if (chosen.kind === "contact") {
                if (await act(chosen.key, () => removeContactRecords(ctx, chosen.contact))) setSelected(null);
              } else if (chosen.kind === "location") {
                const n = drivesAt(s, chosen.location.id).length;
                const tail = n ? ` ${n} drive${n === 1 ? "" : "s"} here will be left with no location.` : "";
                if (await confirm("Delete location", `Delete “${chosen.location.name ?? ""}”?${tail}`, "Delete")) {
                  if (await act(chosen.key, () => deleteLocationRecords(chosen.location.id))) setSelected(null);
                }
              }
            }}
            onEditLocation={(l) => setAddingLocation(l)}
          />
        )}
      </div>
      {confirmNode}
    </section>
  );
}

function RowLine({
  row,
  state,
  busy,
  onSelect,
  onCancel,
}: {
  row: Row;
  state: PageState;
  busy: string | null;
  onSelect: () => void;
  onCancel: (id: string) => void;
}) {
  switch (row.kind) {
    case "member":
      return (
        <button type="button" className="cn-row-btn" onClick={onSelect}>
          <Avatar src={row.member.avatarUrl} name={row.member.fullName ?? row.member.email} />
          <span className="cn-name">{memberName(row.member)}</span> <span className="cn-sub">{memberSub(row.member)}</span>
          {row.member.drives.length > 0 && (
            <span className="cn-badge">
              {row.member.drives.length} drive{row.member.drives.length === 1 ? "" : "s"}
            </span>
          )}
        </button>
      );
    case "connection": {
      const p = row.peer.peerProfile;
      return (
        <button type="button" className="cn-row-btn" onClick={onSelect}>
          <Avatar src={row.peer.peerTeamId ? p.team_avatar_url : p.avatar_url} name={connectionName(row.peer)} />
          <span className="cn-name">{connectionName(row.peer)}</span>{" "}
          <span className="cn-sub">{connectionSub(row.peer, (state.loansByPeer[row.peer.peerId] ?? []).length)}</span>
          {p.is_deleted && <span className="cn-tag">deleted</span>}
        </button>
      );
    }
    case "contact": {
      const held = (state.contactDrives[row.contact.id] ?? []).length;
      return (
        <button type="button" className="cn-row-btn" onClick={onSelect}>
          <Avatar src={null} name={row.contact.name ?? row.contact.email} />
          <span className="cn-name">{row.contact.name?.trim() || row.contact.email}</span>{" "}
          <span className="cn-sub">Contact{held ? ` · ${held} drive${held === 1 ? "" : "s"}` : ""}</span>
        </button>
      );
    }
    case "invite":
      return (
        <div className="cn-row-btn">
          <Avatar src={null} name={row.invite.email} />
          <span className="cn-name">{row.invite.email}</span> <span className="cn-sub">Invite sent · awaiting reply</span>
          <Button size="sm" className="cn-row-end" disabled={busy === row.invite.id} onClick={() => onCancel(row.invite.id)}>
            {busy === row.invite.id ? "Cancelling…" : "Cancel"}
          </Button>
        </div>
      );
    case "location":
      return (
        <button type="button" className="cn-row-btn" onClick={onSelect}>
          <span className="cn-name">{row.location.name}</span> <span className="cn-sub">{locationSub(state, row.location)}</span>
        </button>
      );
  }
}

function Panel({
  row,
  state,
  busy,
  onRemove,
  onEditLocation,
}: {
  row: Row;
  state: PageState;
  busy: string | null;
  onRemove: () => Promise<void>;
  onEditLocation: (l: LocationRecord) => void;
}) {
  const removing = busy === row.key;
  const info = (label: string, value: string | null | undefined) =>
    value ? (
      <div className="cn-info">
        <span>{label}</span> {value}
      </div>
    ) : null;
  let body;
  if (row.kind === "connection") {
    const p = row.peer.peerProfile;
    body = (
      <>
        <PanelHead src={p.avatar_url} name={connectionName(row.peer)} sub={row.peer.peerTeamId ? "Team" : null} />
        {info("Email", p.email)}
        {row.peer.peerTeamId ? info("Owner", p.full_name) : info("Company", p.company)}
        {p.is_deleted ? (
          <p className="cn-notice">This account has been deleted. It can't be loaned drives.</p>
        ) : p.is_closed ? (
          <p className="cn-notice">This account is scheduled for deletion. It can't be loaned drives.</p>
        ) : null}
        <DriveButtons label="Drives loaned to them" drives={heldOf(state.loansByPeer[row.peer.peerId])} />
        <Button variant="destructive" disabled={removing} onClick={() => void onRemove()}>
          {removing ? "Removing…" : "Remove connection"}
        </Button>
      </>
    );
  } else if (row.kind === "contact") {
    body = (
      <>
        <PanelHead src={null} name={row.contact.name?.trim() || row.contact.email} sub={row.contact.linked_user_id ? null : "No account"} />
        {info("Email", row.contact.email)}
        {info("Company", row.contact.company)}
        <DriveButtons label="Drives they hold" drives={heldOf(state.contactDrives[row.contact.id])} />
        <Button variant="destructive" disabled={removing} onClick={() => void onRemove()}>
          {removing ? "Removing…" : "Remove contact"}
        </Button>
      </>
    );
  } else if (row.kind === "member") {
    const m = row.member;
    body = (
      <>
        <PanelHead src={m.avatarUrl} name={memberName(m)} sub={m.role === "owner" ? "Owner" : "Member"} />
        {info("Email", m.email)}
        {info("Role", m.role)}
        <DriveButtons label="Drives they hold" drives={heldOf(m.drives)} />
      </>
    );
  } else if (row.kind === "location") {
    const l = row.location;
    body = (
      <>
        <PanelHead src={l.profile_photo_url} name={l.name} sub={locationTypeLabel(l.type)} />
        <DriveButtons
          label="Drives here"
          drives={drivesAt(state, l.id).map((d) => ({ id: d.id, name: d.label || d.drive_crag_id || "Drive" }))}
        />
        <Button onClick={() => onEditLocation(l)}>Edit location</Button>
        <Button variant="destructive" disabled={removing} onClick={() => void onRemove()}>
          Delete location
        </Button>
      </>
    );
  } else return null;
  return (
    <aside className="cn-panel" data-testid="connection-panel">
      {body}
    </aside>
  );
}

function PanelHead({ src, name, sub }: { src: string | null; name: string | null; sub: string | null }) {
  return (
    <div className="cn-panel-head">
      <Avatar src={src} name={name} />
      <div>
        <div className="cn-name">{name}</div>
        {sub && <div className="cn-sub">{sub}</div>}
      </div>
    </div>
  );
}

export function registerConnectionsView(): void {
  registerView("connections", ConnectionsView);
}
