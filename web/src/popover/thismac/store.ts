// The popover's This Mac state: the kept This Mac record (from `detect_local_drive`), its stored
// scans and the run state of a running scan (mount point, files counted so far, phase "index").
import { useSyncExternalStore } from "react";
import { type DetectedDrive, type LocalScanMeta, detectThisMac, listScans, thisMacVolumeKey } from "../../shared/localscan";

export interface LocalRun {
  mount: string;
  files: number;
  phase: "index";
}

export interface ThisMacState {
  record: DetectedDrive | null;
  scans: LocalScanMeta[];
  run: LocalRun | null;
}

let state: ThisMacState = { record: null, scans: [], run: null };
const watchers = new Set<() => void>();

function set(change: Partial<ThisMacState>): void {
  state = { ...state, ...change };
  for (const w of watchers) w();
}

export function thisMacState(): ThisMacState {
  return state;
}
export function useThisMac(): ThisMacState {
  return useSyncExternalStore(
    (cb) => {
      watchers.add(cb);
      return () => watchers.delete(cb);
    },
    () => state,
  );
}

export function setLocalRun(run: LocalRun | null): void {
  set({ run });
}

/** Lists the kept record's scans again (a failure counts as no scans). */
export async function refreshScans(): Promise<void> {
  if (!state.record) return;
  set({ scans: await listScans(thisMacVolumeKey(state.record)) });
}

/** Finds This Mac and lists its scans; a failing step is ignored and keeps what was known. */
export async function refreshThisMac(): Promise<void> {
  const record = await detectThisMac();
  if (!record) return;
  set({ record });
  await refreshScans();
}
