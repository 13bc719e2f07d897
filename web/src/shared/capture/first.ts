// The first-stills question: a plain snapshot of a drive that has never been snapshotted asks
// whether to grab a still from each clip. Both pages ask the same way: the popover's drive
// task and the library's drive page "Snapshot".
import { readSettings } from "../settings/store";
import { latestQueuedRow } from "../queue";
import { listDriveCaptures } from "../stills/store";

export interface FirstStillsLookups {
  latestScanCount: (driveId: string) => Promise<number>;
  /** Whether the offline queue holds a scan of the drive that has not been sent yet. */
  hasQueuedScan: (driveId: string) => Promise<boolean>;
  hasLocalCapture: (driveId: string) => Promise<boolean>;
}

export const defaultLookups = (latestScanCount: (driveId: string) => Promise<number>): FirstStillsLookups => ({
  latestScanCount,
  hasQueuedScan: async (driveId) => (await latestQueuedRow(driveId)) !== null,
  hasLocalCapture: async (driveId) => (await listDriveCaptures(driveId)).length > 0,
});

/**
 * Whether a scan request without options is the drive's first stills decision: capture in
 * settings is off and the drive has no hosted scan, no scan waiting in the offline queue and no
 * local capture. Any failing lookup means no.
 */
export async function isFirstStillsDecision(driveId: string, lookups: FirstStillsLookups): Promise<boolean> {
  if (readSettings().captureThumbnails) return false;
  try {
    const [scans, queued, local] = await Promise.all([
      lookups.latestScanCount(driveId),
      lookups.hasQueuedScan(driveId),
      lookups.hasLocalCapture(driveId),
    ]);
    return scans === 0 && !queued && !local;
  } catch {
    return false;
  }
}
