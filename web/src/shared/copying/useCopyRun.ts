// The copy run as both windows see it, from "backupcopy://run".
import { useEffect, useState } from "react";
import { BackupEvent } from "../frame/events";
import { listen } from "../shell/ipc";
import { backupSize } from "../backupcompare/status";
import { timeLeftText } from "./estimate";
import type { RunState } from "./runstate";

export function useCopyRun(): RunState | null {
  const [state, setState] = useState<RunState | null>(null);
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let alive = true;
    void listen<RunState | { active: false }>(BackupEvent.run, ({ payload }) =>
      setState(payload && payload.active ? (payload as RunState) : null),
    )
      .then((s) => (alive ? (stop = s) : void s()))
      .catch(() => {});
    return () => {
      alive = false;
      void stop?.();
    };
  }, []);
  return state;
}

/** The copy row's words: the phase, the counts and the time left. */
export function runLine(s: RunState): { phase: string; counts: string; left: string | null } {
  if (s.phase === "reorganise")
    return { phase: "Rearranging folders", counts: `${s.foldersDone} of ${s.foldersTotal} folders`, left: null };
  return {
    phase: s.phase === "verify" ? "Reading back" : "Copying",
    counts: `${backupSize(s.bytesDone)} of ${backupSize(s.bytesTotal)}`,
    left: timeLeftText(s.etaSecs),
  };
}
