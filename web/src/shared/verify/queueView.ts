// The rules of the verification queue's view: each row's kind and state texts, the group
// headings, and where a dragged row lands.
import type { VerifyQueueItem } from "../scans";

export type Group = "now" | "overnight";
export const groupOf = (i: Pick<VerifyQueueItem, "when">): Group => (i.when === "now" ? "now" : "overnight");

export function kindText(i: Pick<VerifyQueueItem, "kind" | "thumbnails">): string {
  switch (i.kind) {
    case "deep":
      return "Deep Verify";
    case "mhl":
      return "Verify manifests";
    case "report":
      return "Drive report";
    default:
      return i.thumbnails && (i.thumbnails as { enabled?: unknown }).enabled ? "Snapshot + stills" : "Snapshot";
  }
}

export function isRunning(i: Pick<VerifyQueueItem, "driveId" | "kind">, channel: { owner: string | null; kind: string | null }): boolean {
  return channel.owner === i.driveId && channel.kind === i.kind;
}

export function stateText(
  i: Pick<VerifyQueueItem, "driveId" | "kind" | "when">,
  channel: { owner: string | null; kind: string | null },
  connected: ReadonlySet<string>,
): string {
  if (isRunning(i, channel)) return "Running";
  if (!connected.has(i.driveId)) return "Waiting for drive";
  return groupOf(i) === "now" ? "Waiting to start" : "Waiting for idle";
}

/** The popover's title over the queue: "Queued" for both groups, else the one group's heading. */
export function groupTitle(items: readonly Pick<VerifyQueueItem, "when">[]): string | null {
  const now = items.some((i) => groupOf(i) === "now");
  const night = items.some((i) => groupOf(i) === "overnight");
  return now && night ? "Queued" : now ? "Up next" : night ? "Tonight" : null;
}

export const DRAG_START_PX = 4;

export interface RowBox {
  id: string;
  group: Group;
  top: number;
  bottom: number;
}

/**
 * Where a row dropped at height `y` goes: before the first row of its own group whose middle is
 * below the pointer, or to its group's end (`before` null) while the pointer is still over its
 * group; over the other group's rows nothing changes (null).
 */
export function dropTarget(rows: readonly RowBox[], dragged: string, y: number): { before: string | null } | null {
  const self = rows.find((r) => r.id === dragged);
  if (!self) return null;
  const own = rows.filter((r) => r.group === self.group);
  const top = Math.min(...own.map((r) => r.top));
  const bottom = Math.max(...own.map((r) => r.bottom));
  if (y < top || y > bottom) return null;
  const next = own.find((r) => r.id !== dragged && (r.top + r.bottom) / 2 > y);
  return { before: next ? next.id : null };
}
