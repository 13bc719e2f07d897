// Puts the frame's cross-window services on the page's global object as `fcFrame`, beside
// `fcShell`, for browser automation; in test builds only.
import { notifyUser } from "./notifier";
import { queueToastForWindow } from "./toasts";
import { testHooksBuilt } from "../testHooks";

declare global {
  interface Window {
    fcFrame?: { queueToastForWindow: typeof queueToastForWindow; notifyUser: typeof notifyUser };
  }
}

export function exposeFrame(): void {
  if (!testHooksBuilt()) return;
  window.fcFrame = { queueToastForWindow: (t, m, tone) => queueToastForWindow(t, m, tone), notifyUser: (r) => notifyUser(r) };
}
