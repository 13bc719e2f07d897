// Whether this app is below the hosted minimum version ("mac_min_version"). A failed read keeps
// the previous answer (at first: not below).
import pkg from "../../../package.json";
import { hosted } from "../hosted";

export const APP_VERSION: string = pkg.version;

let below = false;

/** Compares dotted versions numerically; a missing part counts as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split(".").map((x) => parseInt(x, 10) || 0);
  const pb = b.split(".").map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export async function isBelowMinimumVersion(version: string = APP_VERSION): Promise<boolean> {
  try {
    const { data, error } = await hosted().from("app_settings").select("value").eq("key", "mac_min_version").limit(1);
    if (error) return below;
    const v = (data as { value: unknown }[])[0]?.value;
    below = typeof v === "string" && v !== "" ? compareVersions(version, v) < 0 : false;
  } catch {
    // offline: keep the previous answer
  }
  return below;
}
