// The pages' side of the offline scan queue: every call of the queue commands goes through here.
import { cacheOwner } from "../frame/cache";
import { errorText, invoke } from "../shell";

// The signed-in user the queued rows belong to: the owner of the shared data cache.
export { CACHE_OWNER_KEY, cacheOwner } from "../frame/cache";

export interface QueuedMeta {
  id: string;
  driveId: string;
  scannedAt: string;
  attempts: number;
  blocked: boolean;
  lastError: string | null;
  uid: string | null;
}

export type ScanRowLike = Record<string, unknown>;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
let call: Invoke = (cmd, args) => invoke(cmd, args ?? {});

// Replaces the command caller (tests); the answer puts the previous one back.
export function setQueueInvoke(fn: Invoke): () => void {
  const before = call;
  call = fn;
  return () => {
    call = before;
  };
}

function text(v: unknown): string {
  return v === undefined || v === null ? "" : String(v);
}

// Queues a scan row that could not be saved; a failure is the caller's to report.
export async function queueScanRow(row: ScanRowLike): Promise<void> {
  await call("queue_push", {
    id: crypto.randomUUID(),
    driveId: text(row.drive_id),
    scannedAt: text(row.scanned_at),
    rowJson: JSON.stringify(row),
    uid: cacheOwner(),
  });
}

// The queued rows of the signed-in user (and those without an owner); all rows when no user is
// recorded. A failure reads as an empty queue.
export async function listQueuedScans(): Promise<QueuedMeta[]> {
  let all: Partial<QueuedMeta>[];
  try {
    all = await call<Partial<QueuedMeta>[]>("queue_list");
  } catch {
    return [];
  }
  if (!Array.isArray(all)) return [];
  const owner = cacheOwner();
  return all
    .filter((m) => owner === null || !m.uid || m.uid === owner)
    .map((m) => ({
      id: text(m.id),
      driveId: text(m.driveId),
      scannedAt: text(m.scannedAt),
      attempts: m.attempts ?? 0,
      blocked: m.blocked ?? false,
      lastError: m.lastError ?? null,
      uid: m.uid ?? null,
    }));
}

// The queued row itself; null when it is missing, unreadable or not JSON.
export async function loadQueuedRow(id: string): Promise<ScanRowLike | null> {
  try {
    const parsed = JSON.parse(await call<string>("queue_get", { id }));
    return parsed && typeof parsed === "object" ? (parsed as ScanRowLike) : null;
  } catch {
    return null;
  }
}

export type QueuedRowRead = { kind: "row"; row: ScanRowLike } | { kind: "missing" } | { kind: "unreadable"; error: string };

// The queued row, telling a row file that is gone (the only case in which the row may be dropped)
// from one that could not be read or is not a JSON object.
export async function readQueuedRow(id: string): Promise<QueuedRowRead> {
  let text: string;
  try {
    text = await call<string>("queue_get", { id });
  } catch (e) {
    const message = errorText(e);
    return /\(os error 2\)/.test(message) ? { kind: "missing" } : { kind: "unreadable", error: message };
  }
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return { kind: "row", row: parsed as ScanRowLike };
    return { kind: "unreadable", error: "The saved snapshot is not a scan row." };
  } catch (e) {
    return { kind: "unreadable", error: "The saved snapshot could not be read: " + (e instanceof Error ? e.message : String(e)) };
  }
}

export async function markQueuedAttempt(id: string, error: string | null, blocked: boolean): Promise<void> {
  await call("queue_mark_attempt", { id, error, blocked }).catch(() => undefined);
}

export async function dropQueuedRow(id: string): Promise<void> {
  await call("queue_delete", { id }).catch(() => undefined);
}

// On a change of the signed-in user: rows queued without an owner go to the user who was
// signed in until now, never to the next one.
export async function adoptQueuedRows(previousOwner: string | null): Promise<void> {
  if (!previousOwner) return;
  await call("queue_adopt_owner", { uid: previousOwner }).catch(() => undefined);
}

// The newest queued row of a drive (greatest scannedAt), or null.
export async function latestQueuedRow(driveId: string): Promise<ScanRowLike | null> {
  let best: QueuedMeta | null = null;
  for (const m of await listQueuedScans()) if (m.driveId === driveId && (best === null || m.scannedAt > best.scannedAt)) best = m;
  return best ? loadQueuedRow(best.id) : null;
}

export interface QueuedSnapshot {
  tree: unknown;
  fileCount: number;
  totalBytes: number;
  scannedAt: string | null;
  queued: true;
}

// A drive's scan that has not synced yet, for views; the tree comes from the row, or through
// `resolveTree` when the row carries only a storage path.
export async function queuedSpaceMapSnapshot(
  driveId: string,
  resolveTree: (row: ScanRowLike) => Promise<unknown> = async () => null,
): Promise<QueuedSnapshot | null> {
  const row = await latestQueuedRow(driveId);
  if (!row) return null;
  const tree = row.file_tree ?? (await resolveTree(row));
  return {
    tree: tree ?? null,
    fileCount: typeof row.file_count === "number" ? row.file_count : 0,
    totalBytes: typeof row.total_bytes === "number" ? row.total_bytes : 0,
    scannedAt: typeof row.scanned_at === "string" ? row.scanned_at : null,
    queued: true,
  };
}
