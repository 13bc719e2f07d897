// Toasts of one window and their hand-over to the other window. The stack is plain logic over a
// Clock; the React host (ToastHost) renders it.
import { emit } from "../shell";
import { realClock, type Clock } from "./clock";
import { AgentEvent, type Tone, type ToastEventPayload, type WindowLabel } from "./events";
import { readJson, removeKey, writeKey } from "./storage";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: number;
  message: string;
  tone: Tone;
  durationMs: number;
  icon?: string;
  action?: ToastAction;
  leaving: boolean;
}

export type ToastInput = string | { message: string; tone?: Tone; durationMs?: number; icon?: string; action?: ToastAction };

export const TOAST_MS = 4500;
export const TOAST_WITH_ACTION_MS = 9000;
export const TOAST_LEAVE_MS = 260;
const VISIBLE = 3;

/** The toasts of one window: at most three shown, each leaving after its duration. */
export class ToastStack {
  private toasts: Toast[] = [];
  private nextId = 1;
  private timers = new Map<number, unknown>();
  private listeners = new Set<(toasts: readonly Toast[]) => void>();

  constructor(private readonly clock: Clock = realClock) {}

  list(): readonly Toast[] {
    return this.toasts;
  }

  subscribe(listener: (toasts: readonly Toast[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  show(input: ToastInput): Toast {
    const o = typeof input === "string" ? { message: input } : input;
    const toast: Toast = {
      id: this.nextId++,
      message: String(o.message ?? ""),
      tone: o.tone ?? "neutral",
      durationMs: o.durationMs ?? (o.action ? TOAST_WITH_ACTION_MS : TOAST_MS),
      icon: o.icon,
      action: o.action,
      leaving: false,
    };
    const kept = this.toasts.slice(-(VISIBLE - 1));
    for (const old of this.toasts) if (!kept.includes(old)) this.cancel(old.id);
    this.toasts = [...kept, toast];
    this.timers.set(
      toast.id,
      this.clock.setTimeout(() => this.leave(toast.id), toast.durationMs),
    );
    this.changed();
    return toast;
  }

  /** Starts the toast's exit at once (a click); its timer is cancelled. */
  dismiss(id: number): void {
    this.leave(id);
  }

  /** Runs the toast's action, then dismisses it. */
  runAction(id: number): void {
    const t = this.toasts.find((x) => x.id === id);
    try {
      t?.action?.onClick();
    } finally {
      this.dismiss(id);
    }
  }

  dispose(): void {
    for (const id of [...this.timers.keys()]) this.cancel(id);
    this.toasts = [];
    this.listeners.clear();
  }

  private leave(id: number): void {
    const t = this.toasts.find((x) => x.id === id);
    if (!t || t.leaving) return;
    this.cancel(id);
    this.toasts = this.toasts.map((x) => (x.id === id ? { ...x, leaving: true } : x));
    this.timers.set(
      id,
      this.clock.setTimeout(() => {
        this.timers.delete(id);
        this.toasts = this.toasts.filter((x) => x.id !== id);
        this.changed();
      }, TOAST_LEAVE_MS),
    );
    this.changed();
  }

  private cancel(id: number): void {
    const h = this.timers.get(id);
    if (h !== undefined) this.clock.clearTimeout(h);
    this.timers.delete(id);
  }

  private changed(): void {
    for (const l of this.listeners) l(this.toasts);
  }
}

// ---- hand-over between windows ----

export const PENDING_TOAST_KEY = "fc.pendingToast";
export const PENDING_TOAST_MS = 60_000;

export interface PendingToast {
  id: string;
  at: number;
  target: WindowLabel;
  message: string;
  tone: Tone;
}

export function writePendingToast(target: WindowLabel, message: string, tone: Tone, clock: Clock = realClock): PendingToast {
  const at = clock.now();
  const record: PendingToast = { id: `${at}-${Math.random()}`, at, target, message, tone };
  writeKey(PENDING_TOAST_KEY, JSON.stringify(record));
  return record;
}

/**
 * Takes the pending toast for `target` (and, when given, with that id): the record is removed
 * whether or not it is still valid, and answered only while valid. A record for another target
 * or with another id is left alone.
 */
export function takePendingToast(target: WindowLabel, id?: string, clock: Clock = realClock): PendingToast | null {
  const rec = readJson<PendingToast>(PENDING_TOAST_KEY);
  if (!rec || typeof rec !== "object") return null;
  if (rec.target !== target) return null;
  if (id !== undefined && rec.id !== id) return null;
  removeKey(PENDING_TOAST_KEY);
  const age = clock.now() - Number(rec.at);
  if (!(age >= 0 && age <= PENDING_TOAST_MS) || typeof rec.message !== "string") return null;
  return rec;
}

/** Shows a toast in the given window now, or when that window next opens within 60 s. */
export function queueToastForWindow(
  target: WindowLabel,
  message: string,
  tone: Tone = "neutral",
  deps: { emit: typeof emit; clock: Clock } = { emit, clock: realClock },
): Promise<void> {
  const rec = writePendingToast(target, message, tone, deps.clock);
  const payload: ToastEventPayload = { target, message, tone, pendingId: rec.id };
  return deps.emit(AgentEvent.toast, payload).catch(() => {});
}

/**
 * The window side of toasts: shows the pending toast for this window at start, then every
 * "agent://toast" for it (`receive`). The sender's pending record may reach this page's storage
 * after its event does; `sweep` (run on storage changes of the record) removes a record whose
 * toast this window has shown already, so it is never shown twice.
 */
export function toastReceiver(
  label: WindowLabel,
  show: (t: { message: string; tone: Tone; report?: string }) => void,
  clock: Clock = realClock,
): { receive: (payload: ToastEventPayload) => void; sweep: () => void } {
  const shown = new Set<string>();
  const atMount = takePendingToast(label, undefined, clock);
  if (atMount) {
    shown.add(atMount.id);
    show({ message: atMount.message, tone: atMount.tone });
  }
  const sweep = () => {
    const rec = readJson<PendingToast>(PENDING_TOAST_KEY);
    if (rec && rec.target === label && shown.has(rec.id)) removeKey(PENDING_TOAST_KEY);
  };
  const receive = (p: ToastEventPayload) => {
    if (!p || typeof p !== "object" || p.target !== label) return;
    if (p.pendingId !== undefined) {
      if (shown.has(p.pendingId)) return;
      shown.add(p.pendingId);
      takePendingToast(label, p.pendingId, clock);
    }
    show({ message: String(p.message ?? ""), tone: p.tone ?? "neutral", report: typeof p.report === "string" ? p.report : undefined });
  };
  return { receive, sweep };
}
