// The channel between a page and the native shell. Messages are JSON texts:
//   page -> shell   {"id": n, "cmd": name, "args": {...}}
//   shell -> page   {"id": n, "ok": value} | {"id": n, "err": value}
//                   {"event": name, "payload": value, "ids": [listener ids]}
//                   {"hello": {"window": label}}
// except the answers of commands that answer raw bytes: a binary message (an ArrayBuffer)
// holding the call id as 8 bytes, unsigned little-endian, then the bytes; or, on a carrier
// without binary messages, the text {"id": n, "bytes": "<the bytes in base64>"}.
// Two carriers exist: a web-view message handler injected by a desktop backend
// (window.__fcShell), and a WebSocket beside the page for the headless backend, whose page
// address carries the window's secret: /w/<secret>/<page>.html, channel /w/<secret>/ipc.

export type Incoming =
  | { id: number; ok: unknown }
  | { id: number; err: unknown }
  | { id: number; bytes: string }
  | { event: string; payload: unknown; ids: number[] }
  | { hello: { window: string } };

export interface Carrier {
  send(text: string): void;
  onMessage(handler: (message: string | ArrayBuffer) => void): void;
  // Called when the channel is gone for good (the agent quit or the page was refused).
  onClose?(handler: () => void): void;
}

declare global {
  interface Window {
    __fcShell?: { post(text: string): void; receive?: (message: string | ArrayBuffer) => void };
  }
}

function webViewCarrier(): Carrier | null {
  const shell = window.__fcShell;
  if (!shell) return null;
  return {
    send: (text) => shell.post(text),
    onMessage: (handler) => {
      shell.receive = handler;
    },
  };
}

function webSocketCarrier(): Carrier {
  const dir = location.pathname.replace(/[^/]*$/, "");
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${location.host}${dir}ipc`;
  let socket: WebSocket | null = null;
  let open = false;
  const pending: string[] = [];
  let handler: (message: string | ArrayBuffer) => void = () => {};
  let closed: () => void = () => {};
  const connect = () => {
    socket = new WebSocket(url);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      open = true;
      for (const t of pending.splice(0)) socket!.send(t);
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data === "string" || ev.data instanceof ArrayBuffer) handler(ev.data);
    };
    socket.onclose = () => {
      open = false;
      closed();
    };
  };
  connect();
  return {
    send: (text) => {
      if (open && socket) socket.send(text);
      else pending.push(text);
    },
    onMessage: (h) => {
      handler = h;
    },
    onClose: (h) => {
      closed = h;
    },
  };
}

let carrier: Carrier | null = null;

export function getCarrier(): Carrier {
  if (!carrier) carrier = webViewCarrier() ?? webSocketCarrier();
  return carrier;
}

// Tests replace the carrier with a fake.
export function setCarrier(c: Carrier | null): void {
  carrier = c;
}
