// invoke, listen and emit over whichever carrier the page was loaded with.
import { getCarrier, type Incoming } from "./transport";

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
export type EventHandler<T = unknown> = (event: { event: string; payload: T; id: number }) => void;

let nextId = 1;
let wired = false;
const pending = new Map<number, Pending>();
// One table for the listeners of every event, whatever their payload types.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- the payload type is each listener's own
const handlers = new Map<number, { event: string; handler: EventHandler<any> }>();
let windowLabel: string | null = null;
const labelWaiters: ((label: string) => void)[] = [];

export const CHANNEL_CLOSED = "The connection to Fennel Crag was lost.";
let channelClosed = false;

function wire(): void {
  if (wired) return;
  wired = true;
  const carrier = getCarrier();
  carrier.onClose?.(() => {
    channelClosed = true;
    for (const p of pending.values()) p.reject(CHANNEL_CLOSED);
    pending.clear();
  });
  carrier.onMessage((message) => {
    if (message instanceof ArrayBuffer) {
      settleBytes(message);
      return;
    }
    let msg: Incoming;
    try {
      msg = JSON.parse(message) as Incoming;
    } catch {
      return;
    }
    if ("hello" in msg) {
      windowLabel = msg.hello.window;
      for (const w of labelWaiters.splice(0)) w(windowLabel);
      return;
    }
    if ("event" in msg) {
      for (const id of msg.ids ?? []) {
        const h = handlers.get(id);
        if (h && h.event === msg.event) h.handler({ event: msg.event, payload: msg.payload, id });
      }
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ("ok" in msg) p.resolve(msg.ok);
    else if ("bytes" in msg) {
      try {
        p.resolve(fromBase64(msg.bytes));
      } catch {
        p.reject("The answer's bytes were not readable.");
      }
    } else p.reject(msg.err);
  });
}

// A raw-bytes answer: the call id (8 bytes, unsigned little-endian), then the bytes.
function settleBytes(frame: ArrayBuffer): void {
  if (frame.byteLength < 8) return;
  const head = new DataView(frame, 0, 8);
  const id = head.getUint32(0, true) + head.getUint32(4, true) * 2 ** 32;
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  p.resolve(frame.slice(8));
}

function fromBase64(text: string): ArrayBuffer {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

/** The bytes in base64, built in pieces (a spread of the whole array would overflow the stack). */
export function base64Of(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// Byte arguments cross as one base64 text each, the form raw-bytes answers take on a text-only
// connection (a list of numbers would be four times the bytes in the message, and far more once
// parsed).
function encode(value: unknown): unknown {
  if (value instanceof Uint8Array) return base64Of(value);
  if (value instanceof ArrayBuffer) return base64Of(new Uint8Array(value));
  if (ArrayBuffer.isView(value)) return base64Of(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
  if (Array.isArray(value)) return value.map(encode);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = encode(v);
    return out;
  }
  return value;
}

// Calls a command by name with one object of camelCase arguments. Resolves with the answer
// (an ArrayBuffer for a command that answers raw bytes), rejects with the error value (a
// string for the app's commands).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  wire();
  const id = nextId++;
  if (channelClosed) return Promise.reject(CHANNEL_CLOSED);
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    getCarrier().send(JSON.stringify({ id, cmd, args: encode(args) }));
  });
}

// Subscribes to an event from the native side or either page. Resolves once the shell has
// confirmed the subscription, with the function that ends it.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => Promise<void>> {
  wire();
  const id = nextId++;
  handlers.set(id, { event, handler });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (e) {
    handlers.delete(id);
    throw e;
  }
  return async () => {
    if (!handlers.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}

// Sends an event to the listeners of both pages and of the native side.
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke("plugin:event|emit", { event, payload: payload ?? null });
}

// Sends an event to the listeners of one window only.
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

// The calling window's label ("main" or "library"), as the shell announced it.
export function currentWindowLabel(): Promise<string> {
  wire();
  if (windowLabel) return Promise.resolve(windowLabel);
  return new Promise((resolve) => labelWaiters.push(resolve));
}

// Forgets all state; tests start each case with a fresh call layer.
export function resetForTests(): void {
  wired = false;
  channelClosed = false;
  pending.clear();
  handlers.clear();
  windowLabel = null;
  nextId = 1;
}
