// The verification queue: drive tasks waiting for "now" (the channel to be free) or the night.
import { LocalEvent, fireLocal, onLocal } from "../frame/events";
import { readJson, writeKey } from "../frame/storage";

export const VERIFY_QUEUE_KEY = "fc_verify_queue";

export type QueueKind = "snapshot" | "deep" | "report" | "mhl";
export interface VerifyQueueItem {
  id: string;
  driveId: string;
  driveLabel: string;
  kind: QueueKind;
  enqueuedAt: string;
  attempts: number;
  when?: "now" | "overnight";
  thumbnails?: Record<string, unknown>;
  report?: Record<string, unknown>;
  lastSkip?: string;
  order?: number;
}

const whenOf = (i: VerifyQueueItem) => (i.when === "now" ? "now" : "overnight");
const enqueuedMs = (i: VerifyQueueItem) => Date.parse(i.enqueuedAt) || 0;

function read(): VerifyQueueItem[] {
  const v = readJson<unknown>(VERIFY_QUEUE_KEY);
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as VerifyQueueItem[]) : [];
}
function write(items: VerifyQueueItem[]): void {
  writeKey(VERIFY_QUEUE_KEY, JSON.stringify(items));
  fireLocal(LocalEvent.verifyQueueChanged);
}

function byOrder(a: VerifyQueueItem, b: VerifyQueueItem): number {
  if (a.order !== undefined && b.order !== undefined && a.order !== b.order) return a.order - b.order;
  return enqueuedMs(a) - enqueuedMs(b);
}

/** The queue: "now" items first, then by `order` when set, else by enqueue time. */
export function listVerifyQueue(): VerifyQueueItem[] {
  const items = read();
  return [...items.filter((i) => whenOf(i) === "now").sort(byOrder), ...items.filter((i) => whenOf(i) === "overnight").sort(byOrder)];
}

export function findQueued(driveId: string, kind: QueueKind): VerifyQueueItem | undefined {
  return read().find((i) => i.driveId === driveId && i.kind === kind);
}

export function enqueueVerify(
  req: {
    driveId: string;
    driveLabel: string;
    kind: QueueKind;
    when?: "now" | "overnight";
    thumbnails?: Record<string, unknown>;
    report?: Record<string, unknown>;
  },
  at: Date = new Date(),
): VerifyQueueItem {
  const items = read();
  const hit = items.find((i) => i.driveId === req.driveId && i.kind === req.kind);
  let item: VerifyQueueItem;
  if (hit) {
    hit.enqueuedAt = at.toISOString();
    hit.attempts = 0;
    delete hit.lastSkip;
    if (req.when === "now") hit.when = "now";
    if (req.thumbnails) hit.thumbnails = req.thumbnails;
    if (req.report) hit.report = req.report;
    item = hit;
  } else {
    item = {
      id: `${req.driveId}-${req.kind}-${at.getTime()}`,
      driveId: req.driveId,
      driveLabel: req.driveLabel,
      kind: req.kind,
      enqueuedAt: at.toISOString(),
      attempts: 0,
      when: req.when ?? "overnight",
      ...(req.thumbnails ? { thumbnails: req.thumbnails } : {}),
      ...(req.report ? { report: req.report } : {}),
    };
    items.push(item);
  }
  write(items);
  return item;
}

export function dequeueVerify(id: string): void {
  write(read().filter((i) => i.id !== id));
}

export function markVerifyAttempt(id: string, reason: string): void {
  const items = read();
  const hit = items.find((i) => i.id === id);
  if (!hit) return;
  hit.attempts = (hit.attempts ?? 0) + 1;
  hit.lastSkip = reason;
  write(items);
}

/** Moves an item before another of its own group (or to the group's end). */
export function moveVerifyItem(id: string, beforeId: string | null): void {
  const items = read();
  const item = items.find((i) => i.id === id);
  if (!item) return;
  const group = whenOf(item);
  const target = beforeId === null ? null : items.find((i) => i.id === beforeId);
  if (beforeId !== null && (!target || whenOf(target) !== group)) return;
  const members = items.filter((i) => whenOf(i) === group && i.id !== id).sort(byOrder);
  const at = target ? members.indexOf(target) : members.length;
  members.splice(at, 0, item);
  members.forEach((m, k) => (m.order = k));
  write(items);
}

export function onVerifyQueueChange(callback: () => void): () => void {
  const storage = (e: StorageEvent) => {
    if (e.key === VERIFY_QUEUE_KEY || e.key === null) callback();
  };
  if (typeof window !== "undefined") window.addEventListener("storage", storage);
  const off = onLocal(LocalEvent.verifyQueueChanged, callback);
  return () => {
    if (typeof window !== "undefined") window.removeEventListener("storage", storage);
    off();
  };
}
