// The user's teams and the context (personal or a team) the library works in, as every view
// that filters by context reads them.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { listen } from "../shell";
import { AgentEvent } from "../frame/events";
import { onStorageKey } from "../frame/storage";
import { CONTEXT_KEY, fetchTeams, readContext, teamsKey, TEAMS_FRESH_MS } from "./teams";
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
