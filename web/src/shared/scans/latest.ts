// The latest scan of each drive record, as the hosted service keeps it: its time, its file count
// and its verification status. One procedure answers for many records at once; where it cannot
// be called, the newest row of each drive is read from the scans table.
import { hosted, rpc, unwrap } from "../hosted";

export interface LatestScan {
  scannedAt: string | null;
  fileCount: number;
  verificationStatus: string | null;
}

interface Row {
  drive_id: string;
  scanned_at: string | null;
  file_count: number | null;
  verification_status: string | null;
}

export interface LatestReads {
  procedure(ids: string[]): Promise<Row[] | null>;
  /** Rows of those drives, newest first. */
  table(ids: string[]): Promise<Row[]>;
}

const hostedReads: LatestReads = {
  procedure: (ids) => rpc<Row[] | null>("latest_scans_for_drives", { p_drive_ids: ids }),
  table: async (ids) =>
    unwrap(
      await hosted()
        .from("drive_scans")
        .select("id,drive_id,scanned_at,file_count,verification_status")
        .in("drive_id", ids)
        .order("scanned_at", { ascending: false }),
    ) as Row[],
};

/** Each record id's latest scan; a record without a scan is not in the answer. Raises when neither read works. */
export async function latestScansForDrives(ids: readonly string[], reads: LatestReads = hostedReads): Promise<Map<string, LatestScan>> {
  const out = new Map<string, LatestScan>();
  if (ids.length === 0) return out;
  let rows: Row[];
  try {
    rows = (await reads.procedure([...ids])) ?? [];
  } catch {
    rows = await reads.table([...ids]);
  }
  for (const r of rows) {
    if (out.has(r.drive_id)) continue;
    out.set(r.drive_id, {
      scannedAt: r.scanned_at ?? null,
      fileCount: r.file_count ?? 0,
      verificationStatus: r.verification_status ?? null,
    });
  }
  return out;
}
