// The Reports tab's reads through the library's query cache: the drive's latest synced snapshot
// id (kept across starts), the snapshot a report describes (tree included, never persisted) and
// the drive's share links.
import { useQuery } from "@tanstack/react-query";
import { hosted, unwrap } from "../../../shared/hosted";
import { rehydrateReportSnapshot } from "../../../shared/reports/run";
import { latestScanIdKey, listSnapshotShares, snapshotSharesKey } from "../../../shared/reports/shares";

export const reportSnapshotKey = (driveId: string) => ["reportSnapshot", driveId] as const;

async function latestScanId(driveId: string): Promise<string | null> {
  const rows = unwrap(
    await hosted().from("drive_scans").select("id").eq("drive_id", driveId).order("scanned_at", { ascending: false }).limit(1),
  ) as { id: string }[];
  return rows[0]?.id ?? null;
}

export function useLatestScanId(driveId: string) {
  return useQuery({ queryKey: latestScanIdKey(driveId), queryFn: () => latestScanId(driveId) });
}

export function useReportSnapshot(driveId: string, enabled = true) {
  return useQuery({
    queryKey: reportSnapshotKey(driveId),
    queryFn: () => rehydrateReportSnapshot(driveId),
    enabled,
    staleTime: 0,
    gcTime: 60_000,
  });
}

export function useShares(driveId: string) {
  return useQuery({ queryKey: snapshotSharesKey(driveId), queryFn: () => listSnapshotShares(driveId) });
}
