// Test helpers: a fake shell that answers every command, and rendering into a detached root.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ReactNode } from "react";
import { resetForTests } from "../shell/ipc";
import { setCarrier } from "../shell/transport";

export function fakeShell(answer: (cmd: string, args: any) => unknown = () => null) {
  const calls: [string, any][] = [];
  let deliver: (t: string) => void = () => {};
  resetForTests();
  setCarrier({
    send: (text) => {
      const m = JSON.parse(text);
      calls.push([m.cmd, m.args]);
      queueMicrotask(() => {
        try {
          deliver(JSON.stringify({ id: m.id, ok: answer(m.cmd, m.args) ?? null }));
        } catch (e) {
          deliver(JSON.stringify({ id: m.id, err: String(e) }));
        }
      });
    },
    onMessage: (h) => (deliver = h),
  });
  /** Delivers an event to the page's listeners of `name`, as the shell would. */
  const event = (name: string, payload: unknown) => {
    const ids = calls.filter(([c, a]) => c === "plugin:event|listen" && a?.event === name).map(([, a]) => a.handler);
    deliver(JSON.stringify({ event: name, payload, ids }));
  };
  return { calls, event, commands: () => calls.map(([c]) => c).filter((c) => !c.startsWith("plugin:event|")) };
}

export async function render(node: ReactNode): Promise<{ root: Root; el: HTMLElement; unmount: () => Promise<void> }> {
  (globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(node));
  return { root, el, unmount: async () => act(async () => root.unmount()).then(() => el.remove()) };
}

export const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
