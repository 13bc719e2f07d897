// Puts the call layer on the page's global object as `fcShell`, the handle that browser
// automation uses to reach the shell from outside the bundle; in test builds only.
import { currentWindowLabel, emit, emitTo, invoke, listen } from "./ipc";
import { errorText } from "./errorText";
import { testHooksBuilt } from "../testHooks";

declare global {
  interface Window {
    fcShell?: {
      invoke: typeof invoke;
      listen: typeof listen;
      emit: typeof emit;
      emitTo: typeof emitTo;
      errorText: typeof errorText;
      currentWindowLabel: typeof currentWindowLabel;
    };
  }
}

export function exposeShell(): void {
  if (!testHooksBuilt()) return;
  window.fcShell = { invoke, listen, emit, emitTo, errorText, currentWindowLabel };
}
