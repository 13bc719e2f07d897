// A remote "print_labels" job: printed on this Mac's label printer by the shared label runner,
// with the drive read from the hosted service as the signed-in account sees it.
import { fetchLabelDrive, insertLabelJob, runPrintLabelsJob, type RemoteDeps } from "../../shared/labels";
import type { JobOutcome } from "./agent";

export async function printRemoteLabels(
  driveId: string | null, params: Record<string, unknown> | null, userId: string | null, deps: Partial<RemoteDeps> = {},
): Promise<JobOutcome> {
  return runPrintLabelsJob({ id: "", action: "print_labels", drive_id: driveId, params }, () => {}, {
    userId: async () => userId,
    fetchDrive: fetchLabelDrive,
    // Label jobs are recorded in the personal space until the active context can name a team.
    context: async () => "personal",
    insertJob: insertLabelJob,
    ...deps,
  });
}
