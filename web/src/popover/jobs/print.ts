// A remote "print_labels" job: printed on this Mac's label printer by the shared label runner,
// with the drive read from the hosted service as the signed-in account sees it.
import { fetchLabelDrive, insertLabelJob, runPrintLabelsJob, type LabelContext, type RemoteDeps } from "../../shared/labels";
import { fetchTeams, PERSONAL, readContext, type TeamEntry } from "../../shared/custody/teams";
import type { JobOutcome } from "./agent";

/**
 * The context a printed job is recorded in: the library's active context as stored on this Mac,
 * checked against the user's active teams (a team the user has left counts as personal).
 */
export async function jobContext(
  userId: string | null,
  teams: (userId: string) => Promise<TeamEntry[]> = fetchTeams,
): Promise<LabelContext> {
  if (!userId) return "personal";
  const ctx = readContext(await teams(userId));
  return ctx === PERSONAL ? "personal" : { teamId: ctx };
}

export async function printRemoteLabels(
  driveId: string | null,
  params: Record<string, unknown> | null,
  userId: string | null,
  deps: Partial<RemoteDeps> = {},
): Promise<JobOutcome> {
  return runPrintLabelsJob({ id: "", action: "print_labels", drive_id: driveId, params }, () => {}, {
    userId: async () => userId,
    fetchDrive: fetchLabelDrive,
    context: () => jobContext(userId),
    insertJob: insertLabelJob,
    ...deps,
  });
}
