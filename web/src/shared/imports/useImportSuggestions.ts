// The views' hook over the import suggestions: the comparison module is loaded on first need,
// and each answer re-renders the view that asked.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DetectedDrive } from "../drives/match";
import { linkRecordToDrive } from "../drives/volumes";
import { AgentEvent } from "../frame/events";
import { emit } from "../shell";
import type { ImportSuggestions, SuggestRecord } from "./suggest";

let loading: Promise<typeof import("./suggest")> | null = null;
const loadSuggest = () => (loading ??= import("./suggest"));

/** The suggested record of a connected drive that matches no record, or null. */
export function useImportSuggestions(
  drives: readonly DetectedDrive[] | null,
  records: readonly SuggestRecord[] | null,
): (d: DetectedDrive) => SuggestRecord | null {
  const [, bump] = useState(0);
  const ref = useRef<ImportSuggestions | null>(null);
  const wanted = !!drives && !!records && records.some((r) => !r.volume_uuid);
  useEffect(() => {
    if (!wanted || ref.current) return;
    let live = true;
    void loadSuggest().then((m) => {
      if (!live) return;
      ref.current = new m.ImportSuggestions(() => bump((n) => n + 1));
      bump((n) => n + 1);
    });
    return () => {
      live = false;
    };
  }, [wanted]);
  return useCallback((d: DetectedDrive) => (ref.current ? ref.current.get(d, drives, records) : null), [drives, records]);
}

/** Links a record to the connected drive and tells both windows the records changed. */
export async function linkSuggested(record: SuggestRecord, drive: DetectedDrive): Promise<void> {
  await linkRecordToDrive(record, drive);
  await emit(AgentEvent.recordsChanged, {}).catch(() => {});
}
