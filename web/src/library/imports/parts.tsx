// Pieces the import tabs share: choosing a file, reading the route's file once, the progress of
// a run, and the Close button.
import { useEffect, useRef } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { invoke } from "../../shared/shell";
import { navigate } from "../frame/router";

export async function chooseFile(filter: { name: string; extensions: string[] }): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [filter] } });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

/** Reads the file the route names, once, when the tab opens. */
export function useReadOnce(file: string | null, read: (path: string) => unknown): void {
  const started = useRef(false);
  useEffect(() => {
    if (file && !started.current) {
      started.current = true;
      void read(file);
    }
  }, [file]);
}

/** The query keys of the page's lists an import changes. */
const STALE_AFTER_IMPORT = [["driveRecords"], ["scanSummaries"], ["custody"], ["custodyChains"], ["connections"]];

export function useRefreshAfterImport(): () => void {
  const client = useQueryClient();
  return () => {
    for (const queryKey of STALE_AFTER_IMPORT) void client.invalidateQueries({ queryKey });
  };
}

/** "Importing <label>" (or "Finishing"), the position and a bar filled by the results so far. */
export function ImportProgress({ labels, current, results }: { labels: string[]; current: number; results: number }) {
  return (
    <>
      <div>{current < labels.length ? `Importing ${labels[current]}` : "Finishing"}</div>
      <div>{Math.min(current + 1, labels.length)} of {labels.length}</div>
      <div className="imp-bar"><div style={{ width: `${(100 * results) / Math.max(1, labels.length)}%` }} /></div>
    </>
  );
}

export const CloseButton = () => <button type="button" className="imp-close" onClick={() => navigate([])}>Close</button>;
