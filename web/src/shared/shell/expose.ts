// Puts the call layer on the page's global object as `fcShell`, the handle that browser
// automation and the developer console use to reach the shell from outside the bundle.
import { currentWindowLabel, emit, emitTo, invoke, listen } from "./ipc";
import { errorText } from "./errorText";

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
  window.fcShell = { invoke, listen, emit, emitTo, errorText, currentWindowLabel };
}
