// The connected-drives list's "Verify" for a drive that holds MHL manifests: verifies them and
// records the results on the chain of custody under the one-task lock, or, while another task
// holds the lock, queues a "now" manifest item that runs when it is free.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../../../shared/shell";
import { hosted } from "../../../shared/hosted";
import type { DetectedDrive } from "../../../shared/drives";
import type { DriveRecord } from "../../../shared/drives/records";
import { fetchManifestSummary, liveDriveRunDeps, unverifiedTitle, verifyConnectedDrive } from "../../../shared/mhl";
import { enqueueVerify } from "../../../shared/scans";
import { mhlImportsKey } from "./ImportMhlCard";

export const manifestSummaryKey = (driveId: string, mount: string) => ["manifestSummary", driveId, mount] as const;

async function who(record: DriveRecord) {
  const user = (await hosted().auth.getUser()).data.user;
  if (!user) throw new Error("Sign in to record manifests on the chain of custody.");
  return { userId: user.id, teamId: record.team_id ?? null };
}

export function ConnectedVerifyAction({ record, drive }: { record: DriveRecord; drive: DetectedDrive }) {
  const client = useQueryClient();
  const key = manifestSummaryKey(record.id, drive.mount_point);
  const summary = useQuery({ queryKey: key, queryFn: () => fetchManifestSummary(record.id, drive.mount_point) });
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const s = summary.data;
  if (!s || s.onDrive === 0) return null;
  const go = async () => {
    setRunning(true);
    setMessage(null);
    try {
      const answer = await verifyConnectedDrive(
        { driveId: record.id, driveLabel: record.label, mountPoint: drive.mount_point, solidState: !!drive.solid_state },
        {
          ...liveDriveRunDeps(() => who(record)),
          queueNow: () => void enqueueVerify({ driveId: record.id, driveLabel: record.label || "Drive", kind: "mhl", when: "now" }),
        },
      );
      if (answer.queued) setMessage("Queued to run next");
      else if (answer.message) setMessage(answer.message);
      else {
        void client.invalidateQueries({ queryKey: key });
        void client.invalidateQueries({ queryKey: mhlImportsKey(record.id) });
      }
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <>
      <button type="button" disabled={running} title={unverifiedTitle(s.unverified, s.onDrive)} onClick={() => void go()}>
        {running ? "Verifying…" : "Verify"}
      </button>
      {message && (
        <span className="lib-drive-msg" role="status">
          {message}
        </span>
      )}
    </>
  );
}
