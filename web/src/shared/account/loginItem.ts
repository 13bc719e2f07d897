// Start at login as both pages use it: the settings switch reads and sets it, and the popover
// switches it on once per installation.
import { readKey, writeKey } from "../frame/storage";
import { errorText, invoke } from "../shell";

export const AUTOSTART_DEFAULTED_KEY = "fc_autostart_defaulted_v2";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
let call: Invoke = (cmd, args) => invoke(cmd, args ?? {});

// Replaces the command caller (tests); the answer puts the previous one back.
export function setLoginItemInvoke(fn: Invoke): () => void {
  const before = call;
  call = fn;
  return () => {
    call = before;
  };
}

/** Whether the agent starts at login; false when that cannot be read. */
export async function loginItemEnabled(): Promise<boolean> {
  try {
    return (await call<boolean>("login_item_enabled")) === true;
  } catch {
    return false;
  }
}

/** Switches start at login on or off; a failure is raised as its error text. */
export async function setLoginItem(enabled: boolean): Promise<void> {
  try {
    await call<null>("set_login_item", { enabled });
  } catch (e) {
    throw errorText(e);
  }
}

function storageAvailable(): boolean {
  try {
    return typeof globalThis.localStorage !== "undefined" && globalThis.localStorage !== null;
  } catch {
    return false;
  }
}

/**
 * The one-time default: the first start of the popover switches start at login on, and the
 * marker keeps every later choice of the user. Any failure leaves the marker unset, so the
 * default is tried again at the next start. Never fails.
 */
export async function ensureStartAtLoginDefault(): Promise<void> {
  try {
    if (!storageAvailable() || readKey(AUTOSTART_DEFAULTED_KEY) !== null) return;
    if (!(await call<boolean>("login_item_enabled"))) await call<null>("set_login_item", { enabled: true });
    writeKey(AUTOSTART_DEFAULTED_KEY, "1");
  } catch {
    // tried again at the next start
  }
}
