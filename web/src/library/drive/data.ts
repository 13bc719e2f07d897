// The drive page's data: its record among the user's drive records, its mounted volume, and
// the newest scan's verdict row ("drive_scans", newest "scanned_at" first).
import { useQuery } from "@tanstack/react-query";
import { hosted, unwrap } from "../../shared/hosted";

export interface LatestScan {
  id: string;
  scanned_at: string;
  file_count: number | null;
  verification_status: string | null;
  mismatch_count: number | null;
  unreadable_count: number | null;
  baseline: boolean | null;
}

export const latestScanKey = (driveId: string) => ["latestScan", driveId] as const;

export async function fetchLatestScan(driveId: string): Promise<LatestScan | null> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,scanned_at,file_count,verification_status,mismatch_count,unreadable_count,baseline")
      .eq("drive_id", driveId)
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as LatestScan[];
  return rows[0] ?? null;
}

export function useLatestScan(driveId: string) {
  return useQuery<LatestScan | null>({ queryKey: latestScanKey(driveId), queryFn: () => fetchLatestScan(driveId) });
}
