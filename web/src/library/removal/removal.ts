// What the removal dialog reads from the survey, and the quitting at its end.
import { signOut } from "../../shared/hosted";
import { formatSize } from "../../shared/frame/size";
import { invoke } from "../../shared/shell";

export interface RemovalItem {
  label: string;
  path: string;
  bytes: number;
  exists: boolean;
}

export interface UninstallSurvey {
  always: RemovalItem[];
  thumbnails: RemovalItem | null;
  thumbnailCaptures: number;
  thumbnailsInsideAppData: boolean;
  pendingSnapshots: number;
  loginItem: string | null;
}

export interface UninstallReport {
  removed: string[];
  failed: string[];
  trashedApp: boolean;
}

/** What the removal frees: every existing always-removed item, plus the library when ticked. */
export function freedBytes(survey: UninstallSurvey, deleteLibrary: boolean): number {
  let sum = 0;
  for (const item of survey.always) if (item.exists) sum += item.bytes;
  if (deleteLibrary && survey.thumbnails) sum += survey.thumbnails.bytes;
  return sum;
}

export function libraryBoxLabel(survey: UninstallSurvey): string {
  const size = formatSize(survey.thumbnails?.bytes ?? 0);
  return survey.thumbnailCaptures > 0
    ? `Also delete the thumbnail library (${size}, ${survey.thumbnailCaptures} captures)`
    : `Also delete the thumbnail library (${size})`;
}

export function pendingTexts(n: number): { title: string; line: string; box: string } {
  return n === 1
    ? {
        title: "1 snapshot has not reached the server yet",
        line: "It was taken offline and exists only on this Mac. Connect to the internet and let it sync first, or confirm below that you want to discard it.",
        box: "Discard this snapshot",
      }
    : {
        title: `${n} snapshots have not reached the server yet`,
        line: "They were taken offline and exist only on this Mac. Connect to the internet and let them sync first, or confirm below that you want to discard them.",
        box: "Discard these snapshots",
      };
}

export const SIGN_OUT_WAIT_MS = 2000;

export interface QuitDeps {
  signOut: () => Promise<void>;
  quit: () => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
}

const liveQuit: QuitDeps = {
  signOut,
  quit: () => invoke("quit_app"),
  wait: (ms) => new Promise((r) => setTimeout(r, ms)),
};

/** Signs out on this Mac (waiting at most 2 s), clears the pages' storage and quits. */
export async function quitAfterRemoval(deps: QuitDeps = liveQuit): Promise<void> {
  await Promise.race([deps.signOut().catch(() => {}), deps.wait(SIGN_OUT_WAIT_MS)]);
  for (const store of ["localStorage", "sessionStorage"] as const) {
    try {
      globalThis[store]?.clear();
    } catch {
      // storage unavailable: nothing to clear
    }
  }
  await deps.quit().catch(() => {});
}
