// What the stills views load: the signed-in user's id, a drive's record and volume, its latest
// scan's tree and its stored captures (reloaded when the drive's stills change).
import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { currentSession, initHosted, onSessionChange } from "../../shared/hosted";
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { mountForRecord } from "../../shared/drives";
import { loadScanTree } from "../../shared/scans";
import { listDriveCaptures, type CaptureIndex } from "../../shared/stills";
import { useDetectedDrives, useDriveRecords } from "../drives/data";
import { useLatestScan } from "../drive/data";

export function useUserId(): string | null {
  const [userId, setUserId] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    try {
      initHosted({ page: "library" });
    } catch {
      return;
    }
    currentSession().then(
      (s) => live && setUserId(s?.user.id ?? null),
      () => {},
    );
    const off = onSessionChange((_e, s) => setUserId(s?.user.id ?? null));
    return () => {
      live = false;
      off();
    };
  }, []);
  return userId;
}

export function useDrive(driveId: string) {
  const records = useDriveRecords();
  const drives = useDetectedDrives();
  const record = (records.data ?? []).find((r) => r.id === driveId) ?? null;
  const mount = record ? mountForRecord(record.id, drives.data ?? [], records.data ?? []) : null;
  return { loading: records.isLoading, record, mount };
}

export function useDriveTree(driveId: string) {
  const scan = useLatestScan(driveId);
  const scanId = scan.data?.id ?? null;
  const tree = useQuery({
    queryKey: ["stillsTree", scanId],
    queryFn: () => (scanId ? loadScanTree(scanId) : null),
    enabled: !scan.isLoading,
  });
  return { loading: scan.isLoading || tree.isLoading, scanId, tree: tree.data ?? null };
}

/** The drive's captures; null until the first listing came. */
export function useCaptures(driveId: string): CaptureIndex[] | null {
  const client = useQueryClient();
  const key = ["stillsCaptures", driveId];
  const q = useQuery({ queryKey: key, queryFn: () => listDriveCaptures(driveId).catch(() => [] as CaptureIndex[]) });
  useEffect(() => {
    const off = listen<{ driveId?: string }>(AgentEvent.thumbnailsChanged, (e) => {
      if (e.payload?.driveId === driveId) void client.invalidateQueries({ queryKey: key });
    });
    return () => void off.then((f) => f());
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the query key is rebuilt each render from driveId
  }, [driveId]);
  return q.data ?? null;
}
