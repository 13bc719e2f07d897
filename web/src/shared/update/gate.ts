// The minimum-version gate: whether this copy is older than the oldest desktop version the
// hosted service still accepts ("mac_min_version" of `app_settings`). While the answer is yes,
// results stay on this computer. The answer only changes on a successful read of a valid row.
import { hosted } from "../hosted";
import { invoke } from "../shell";
import { realClock, type Clock } from "../frame/clock";
import { isOlderThan } from "./version";

export const MIN_VERSION_KEY = "mac_min_version";
export const GATE_WATCH_MS = 900_000;

export interface GateDeps {
  readRow: () => Promise<{ data: unknown; error: unknown }>;
  appVersion: () => Promise<unknown>;
}

const defaultDeps: GateDeps = {
  readRow: async () => hosted().from("app_settings").select("value").eq("key", MIN_VERSION_KEY).maybeSingle(),
  appVersion: () => invoke("plugin:app|version"),
};

let answer = false;

/** The last answer in this page, without asking the service. */
export function cachedUpdateRequired(): boolean {
  return answer;
}

/** Reads the row and compares; on any failure the previous answer stands. */
export async function checkUpdateRequired(deps: GateDeps = defaultDeps): Promise<boolean> {
  try {
    const { data, error } = await deps.readRow();
    if (error || !data) return answer;
    const value = (data as { value?: unknown }).value;
    if (typeof value !== "string") return answer;
    answer = isOlderThan(await deps.appVersion(), value);
  } catch {
    // the previous answer stands
  }
  return answer;
}

/** Checks now and every 15 minutes; calls back after each check that answers yes. */
export function watchUpdateGate(onRequired: () => void, deps: GateDeps = defaultDeps, clock: Clock = realClock): () => void {
  let stopped = false;
  let timer: unknown;
  const run = async () => {
    const yes = await checkUpdateRequired(deps);
    if (stopped) return;
    if (yes) {
      try {
        onRequired();
      } catch {
        // the watch goes on
      }
    }
    timer = clock.setTimeout(() => void run(), GATE_WATCH_MS);
  };
  void run();
  return () => {
    stopped = true;
    if (timer !== undefined) clock.clearTimeout(timer);
  };
}

/** Tests: forget the answer. */
export function resetGateForTests(): void {
  answer = false;
}
