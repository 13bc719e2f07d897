// The library's drive data through its query cache: connected volumes ("detectedDrives") and
// drive records ("driveRecords"), fresh for five minutes; "drives://changed" reloads the volumes
// 600 ms after a burst, "agent://records-changed" and context changes reload the records. A mount
// point whose volume changed drops the live reads made of it.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { currentSession } from "../../shared/hosted";
import { byName, loadScopedLocations as loadScoped } from "../../shared/custody/locations";
import { readKey } from "../../shared/frame/storage";
import { changedMounts, type DetectedDrive, detectDrives } from "../../shared/drives";
import { invalidateLiveReadsAt } from "../../shared/backupcompare/service";
import { type DriveRecord, fetchDriveRecords } from "../../shared/drives/records";

const FRESH_MS = 5 * 60_000;

export function useDetectedDrives() {
  return useQuery<DetectedDrive[]>({ queryKey: ["detectedDrives"], queryFn: detectDrives, staleTime: FRESH_MS });
}
export function useDriveRecords() {
  return useQuery<DriveRecord[]>({ queryKey: ["driveRecords"], queryFn: fetchDriveRecords, staleTime: FRESH_MS });
}

// The connected volumes last seen, shared by every view that keeps the lists current.
let seenVolumes: readonly DetectedDrive[] | null = null;

/** Keeps the two lists current while a view that shows them is mounted. */
export function useDriveListEvents(): void {
  const client = useQueryClient();
  useEffect(() => {
    // A volume gone from its mount point, or swapped for another there: reads of that mount
    // point are of the volume that was there and are dropped.
    const offCache = client.getQueryCache().subscribe((e) => {
      if (e.type !== "updated" || e.query.queryKey[0] !== "detectedDrives" || e.query.state.status !== "success") return;
      const now = e.query.state.data as DetectedDrive[] | undefined;
      if (!Array.isArray(now) || now === seenVolumes) return;
      if (seenVolumes) for (const m of changedMounts(seenVolumes, now)) invalidateLiveReadsAt(m);
      seenVolumes = now;
    });
    const offs: Promise<() => Promise<void>>[] = [];
    let burst: ReturnType<typeof setTimeout> | null = null;
    offs.push(
      listen("drives://changed", () => {
        if (burst) clearTimeout(burst);
        burst = setTimeout(() => void client.invalidateQueries({ queryKey: ["detectedDrives"] }), 600);
      }),
    );
    for (const ev of [AgentEvent.recordsChanged, AgentEvent.custodyChanged, AgentEvent.contextChanged]) {
      offs.push(listen(ev, () => void client.invalidateQueries({ queryKey: ["driveRecords"] })));
    }
    return () => {
      offCache();
      if (burst) clearTimeout(burst);
      for (const o of offs)
        o.then(
          (off) => off(),
          () => {},
        );
    };
  }, [client]);
}

/** The current context: a team id, or null for personal ("fc_last_context" empty). */
export function currentContext(): string | null {
  const v = readKey("fc_last_context");
  return v && v.trim() !== "" ? v : null;
}

export interface LocationRow {
  id: string;
  name: string | null;
}

/** The locations of the context (the team's, or the user's own personal ones), by name. */
export async function loadScopedLocations(teamId: string | null): Promise<LocationRow[]> {
  if (teamId) return (await loadScoped({ teamId })).sort(byName);
  const uid = (await currentSession())?.user.id;
  if (!uid) return [];
  return (await loadScoped({ userId: uid })).sort(byName);
}
