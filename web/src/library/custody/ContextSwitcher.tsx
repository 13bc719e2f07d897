// The sidebar's context switcher: shown when the user belongs to at least one team; switching
// stores the context, tells both windows and leaves a drive page of another context.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { hosted } from "../../shared/hosted";
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { onStorageKey } from "../../shared/frame/storage";
import {
  CONTEXT_KEY,
  contextLabel,
  fetchTeams,
  inContext,
  PERSONAL,
  readContext,
  switchContext,
  teamsKey,
  TEAMS_FRESH_MS,
} from "../../shared/custody/teams";
import type { DriveRecord } from "../../shared/drives/records";
import { currentRoute, navigate } from "../frame/router";
import { useRailHold } from "../frame/views";
import { useMe } from "./common";

/** The user's teams (the cached list at once, kept 30 minutes, then the fresh one) and the active context, following switches in either window. */
export function useActiveContext() {
  const me = useMe();
  const teams = useQuery({
    queryKey: teamsKey(me?.userId ?? ""),
    enabled: !!me,
    queryFn: () => fetchTeams(me!.userId).catch(() => []),
    gcTime: TEAMS_FRESH_MS,
    staleTime: 0,
  });
  const list = teams.data ?? [];
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const off = listen(AgentEvent.contextChanged, () => setTick((t) => t + 1));
    const offStore = onStorageKey(CONTEXT_KEY, () => setTick((t) => t + 1));
    return () => {
      off.then(
        (f) => f(),
        () => {},
      );
      offStore();
    };
  }, []);
  void tick;
  return { me, teams: list, context: readContext(list), loading: teams.isPending };
}

export function ContextSwitcher() {
  const { me, teams, context, loading } = useActiveContext();
  const client = useQueryClient();
  const [open, setOpen] = useState(false);
  const [local, setLocal] = useState<string | null>(null);
  const profile = useQuery({
    queryKey: ["custodyProfile", me?.userId ?? ""],
    enabled: !!me,
    queryFn: async () =>
      (await hosted().from("profiles").select("full_name,email,avatar_url").eq("id", me!.userId).maybeSingle()).data as {
        full_name: string | null;
        email: string | null;
        avatar_url: string | null;
      } | null,
  });
  // Until the teams are known the switcher's place is kept and the sidebar is held, so nothing
  // below it moves whichever way the answer goes.
  useRailHold(teams.length === 0 && loading);
  if (teams.length === 0)
    return loading ? (
      <div className="cu-switcher cu-switcher-pending" aria-hidden="true">
        <span className="cu-switch-btn" />
      </div>
    ) : null;
  const ctx = local && (local === PERSONAL || teams.some((t) => t.id === local)) ? local : context;
  const letter = (profile.data?.full_name?.trim() || profile.data?.email || me?.email || "?")[0].toUpperCase();
  const avatar = profile.data?.avatar_url ? (
    <img className="cu-avatar" src={profile.data.avatar_url} alt="" />
  ) : (
    <span className="cu-avatar">{letter}</span>
  );
  const choose = async (next: string) => {
    setOpen(false);
    if (next === ctx) return;
    setLocal(next);
    await switchContext(next);
    void client.invalidateQueries({ queryKey: ["driveRecords"] });
    const route = currentRoute();
    if (route.view === "details" && route.driveId) {
      const rec = (client.getQueryData<DriveRecord[]>(["driveRecords"]) ?? []).find((r) => r.id === route.driveId);
      if (rec && !inContext(rec, next)) navigate([]);
    }
  };
  return (
    <div className="cu-switcher" data-testid="context-switcher">
      <button
        type="button"
        className="cu-switch-btn"
        aria-label={contextLabel(ctx, teams)}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {avatar} <span>{contextLabel(ctx, teams)}</span> <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <div className="cu-menu" role="menu">
          <button type="button" role="menuitemradio" aria-checked={ctx === PERSONAL} onClick={() => void choose(PERSONAL)}>
            {avatar} Personal
          </button>
          {teams.map((t) => (
            <button key={t.id} type="button" role="menuitemradio" aria-checked={ctx === t.id} onClick={() => void choose(t.id)}>
              <span className="cu-avatar">{(t.name.trim()[0] ?? "?").toUpperCase()}</span> {t.name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
