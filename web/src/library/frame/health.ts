// The library page's side of the liveness probe: the native side evaluates
// `window.fcLibraryProbe(<nonce>)` in the page, which answers through the page's command
// bridge like every other command.
import { invoke } from "../../shared/shell";

declare global {
  interface Window {
    fcLibraryProbe?: (nonce: number) => Promise<void>;
  }
}

export function answerLivenessProbe(nonce: number, call: typeof invoke = invoke): Promise<void> {
  return call("library_pong", { nonce }).then(
    () => {},
    () => {},
  );
}

export function installLivenessProbe(): void {
  window.fcLibraryProbe = (nonce) => answerLivenessProbe(nonce);
}
