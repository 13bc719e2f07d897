// What a copy card last showed for its link (the outcome, a note, an error, whether a flow is
// under way), kept outside the card: the tab can build a link's row afresh while its copy runs
// (comparisons and record changes come in meanwhile), and the flow that is still running must
// reach the card now on show with its outcome.
import { useCallback, useSyncExternalStore } from "react";

export interface CardOutcome {
  text: string;
  tooltip?: string;
  failed: { rel: string; reason: string }[];
}

export interface Kept {
  outcome: CardOutcome | null;
  note: string | null;
  error: string | null;
  working: boolean;
}

const EMPTY: Kept = { outcome: null, note: null, error: null, working: false };
const kept = new Map<string, Kept>();
const subscribers = new Set<() => void>();

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

export function keep(linkId: string, patch: Partial<Kept>): void {
  kept.set(linkId, { ...(kept.get(linkId) ?? EMPTY), ...patch });
  for (const cb of subscribers) cb();
}

/** The link's kept state, and the setter that changes it for every card of the link. */
export function useKept(linkId: string): [Kept, (patch: Partial<Kept>) => void] {
  const state = useSyncExternalStore(subscribe, () => kept.get(linkId) ?? EMPTY);
  const set = useCallback((patch: Partial<Kept>) => keep(linkId, patch), [linkId]);
  return [state, set];
}
