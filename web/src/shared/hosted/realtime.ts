// Realtime: a named channel subscribed to row changes of one table. A notice only tells the page
// to reload what it shows, so the callback gets the kind of change and the new row as sent.
import { hosted } from "./client";

export interface RowSubscription {
  event: "INSERT" | "UPDATE" | "DELETE" | "*";
  table: string;
  /** Optional equality filter, for example "recipient_id=eq.<user id>". */
  filter?: string;
}

export interface RowChange {
  kind: string;
  row: Record<string, unknown>;
}

/** Subscribes; answers the removal of the channel. `onStatus` hears "SUBSCRIBED", errors and closes. */
export function subscribeRows(
  channel: string,
  sub: RowSubscription,
  onChange: (c: RowChange) => void,
  onStatus?: (status: string, err?: Error) => void,
): () => Promise<void> {
  const client = hosted();
  const ch = client
    .channel(channel)
    .on(
      "postgres_changes" as never,
      { event: sub.event, schema: "public", table: sub.table, filter: sub.filter } as never,
      (p: { eventType: string; new: Record<string, unknown>; old: Record<string, unknown> }) =>
        onChange({ kind: p.eventType, row: p.eventType === "DELETE" ? p.old : p.new }),
    )
    .subscribe((status, err) => onStatus?.(status, err));
  return async () => {
    await client.removeChannel(ch);
  };
}
