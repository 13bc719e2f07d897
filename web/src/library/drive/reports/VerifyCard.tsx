// The Reports tab's "Verify integrity" card: starts a deep verification now (through the
// popover's scan runner) or tonight (an overnight "deep" item), shows the queued item with its
// Remove, the receipt of the newest verification with "Save MHL checksum file", and up to five
// earlier verifications.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { emit, errorText, invoke, listen } from "../../../shared/shell";
import { AgentEvent } from "../../../shared/frame/events";
import { hosted, unwrap } from "../../../shared/hosted";
import {
  blockedByLabel,
  dequeueVerify,
  findQueued,
  loadScanTree,
  onVerifyQueueChange,
  taskChannelDeep,
  taskChannelHolder,
} from "../../../shared/scans";
import { maySnapshotDrive, NO_SNAPSHOT_PERMISSION, NOT_ALLOWED, snapshotPermissionKey } from "../../../shared/verify/permission";
import { queueTonight } from "../../../shared/verify/tonight";
import { saveMhl, type MhlTreeNode } from "../../../shared/mhl";
import type { DrivePageProps } from "../slots";
import { WhenDialog } from "./WhenDialog";
import { earlierText, receiptText, type VerificationRow } from "./texts";

interface ScanRow extends VerificationRow {
  id: string;
  scanned_at: string;
  problem_files: { path?: string; kind?: string }[] | null;
}

const NOT_MOUNTED = "Connect the drive to verify it. Verifying reads every file off the disk.";
const dateTime = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  year: "numeric",
  hour: "numeric",
  minute: "2-digit",
});
const dateOnly = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });

export const verificationsKey = (driveId: string) => ["verifications", driveId] as const;

async function fetchVerifications(driveId: string): Promise<ScanRow[]> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,scanned_at,file_count,verification_status,mismatch_count,unreadable_count,baseline,problem_files")
      .eq("drive_id", driveId)
      .in("verification_status", ["verified", "mismatch", "unverified"])
      .order("scanned_at", { ascending: false })
      .limit(6),
  ) as ScanRow[];
  return rows.map((r) => ({
    ...r,
    online_only: Array.isArray(r.problem_files) ? r.problem_files.filter((p) => p?.kind === "online_only").length : 0,
  }));
}

function useQueued(driveId: string) {
  const [item, setItem] = useState(() => findQueued(driveId, "deep"));
  useEffect(() => {
    setItem(findQueued(driveId, "deep"));
    return onVerifyQueueChange(() => setItem(findQueued(driveId, "deep")));
  }, [driveId]);
  return item;
}

export function VerifyIntegrityCard({ record, mount }: DrivePageProps) {
  const history = useQuery({ queryKey: verificationsKey(record.id), queryFn: () => fetchVerifications(record.id) });
  const queued = useQueued(record.id);
  const permission = useQuery({ queryKey: snapshotPermissionKey(record.id), queryFn: () => maySnapshotDrive(record) });
  const allowed = permission.data !== false;
  const refetch = history.refetch;
  useEffect(() => {
    const off = listen(AgentEvent.scanDone, () => void refetch());
    return () =>
      void off.then(
        (f) => f(),
        () => {},
      );
  }, [refetch]);
  const [asking, setAsking] = useState(false);
  const [blocked, setBlocked] = useState<string | null>(null);
  const [saved, setSaved] = useState<{ path: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const label = record.label || "Drive";
  const holder = taskChannelHolder();
  const verifyingThis = holder === record.id && taskChannelDeep();

  useEffect(() => {
    if (!blocked) return;
    const t = setTimeout(() => setBlocked(null), 6000);
    return () => clearTimeout(t);
  }, [blocked]);

  const rows = history.data ?? [];
  const newest = rows[0] ?? null;
  const receipt = newest ? receiptText(newest) : null;

  const save = async () => {
    if (!mount || !newest) return;
    setSaving(true);
    setMessage(null);
    try {
      const tree = newest.verification_status === "verified" ? await loadScanTree(newest.id) : null;
      if (!tree) {
        setMessage("No verified checksums to export. Run Verify integrity first.");
        return;
      }
      const version = (
        unwrap(await hosted().from("drive_scans").select("agent_version").eq("id", newest.id).single()) as { agent_version: string | null }
      ).agent_version;
      const user = (await hosted().auth.getUser()).data.user;
      const path = await saveMhl(
        { mountPoint: mount.mount_point, name: mount.name },
        { tree: tree as MhlTreeNode, agentVersion: version ?? "" },
        user?.email ?? null,
      );
      if (path) setSaved({ path });
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const saveTitle = !mount
    ? "Connect the drive to save its checksum file"
    : newest?.verification_status !== "verified"
      ? "The last verify did not pass"
      : "Write an MHL v1.1 checksum manifest — you choose where";

  return (
    <div className="lib-card" data-testid="verify-integrity">
      <h3>Verify integrity</h3>
      <p>
        Reads every file to confirm the drive is intact, and records the result on its chain of custody. The first run sets a baseline to
        catch bit rot later. Worth running when a drive arrives, and again before it's archived.
      </p>
      {queued ? (
        <button
          type="button"
          onClick={() => dequeueVerify(queued.id)}
          title={
            queued.when === "now" ? "Waiting for the current task to finish — click to remove it" : "Remove this drive from tonight's queue"
          }
        >
          {queued.when === "now" ? "Queued to run next · Remove" : "Queued for tonight · Remove"}
        </button>
      ) : (
        <button
          type="button"
          title="Read every file to confirm the drive is intact"
          onClick={() => (!allowed ? setBlocked(NOT_ALLOWED) : mount ? setAsking(true) : setBlocked(NOT_MOUNTED))}
        >
          Verify integrity <small>Minutes to hours on a large drive</small>
        </button>
      )}
      {blocked && <p role="alert">{blocked}</p>}
      {asking && (
        <WhenDialog
          onCancel={() => setAsking(false)}
          now={{
            label: holder ? "Run next" : "Now",
            disabled: !mount || verifyingThis,
            title: holder ? blockedByLabel() + " is running — this will start as soon as it finishes" : "Read every file now",
            run: () => {
              setAsking(false);
              if (!allowed) return setBlocked(NO_SNAPSHOT_PERMISSION);
              void emit(AgentEvent.requestScan, { driveId: record.id, deep: true }).catch(() => {});
            },
          }}
          tonight={{
            disabled: !mount || !allowed,
            title: !allowed
              ? "The owner hasn't allowed you to verify this drive"
              : mount
                ? "Run it tonight, 10pm to 6am, while your Mac is idle"
                : "Connect the drive to queue it — tonight's run reads it off the disk",
            run: () => {
              setAsking(false);
              queueTonight({ driveId: record.id, driveLabel: label, kind: "deep" });
            },
          }}
        />
      )}
      {receipt && newest && (
        <div className="lib-receipt" data-testid="verify-receipt">
          <span>
            {receipt.ok ? "✓ " : ""}
            {receipt.text} · {dateTime.format(new Date(newest.scanned_at))}
          </span>
          <button
            type="button"
            disabled={saving || !mount || newest.verification_status !== "verified"}
            title={saveTitle}
            onClick={() => void save()}
          >
            {saving ? "Saving…" : "Save MHL checksum file"}
          </button>
        </div>
      )}
      {saved && (
        <p>
          Saved {saved.path.split("/").pop()}.{" "}
          <button
            type="button"
            onClick={() => void invoke("plugin:opener|reveal_item_in_dir", { paths: [saved.path] }).catch((e) => setMessage(errorText(e)))}
          >
            Reveal in Finder
          </button>
        </p>
      )}
      {message && <p role="alert">{message}</p>}
      {rows.length > 1 && (
        <>
          <h4>Earlier verifications</h4>
          <ul>
            {rows.slice(1, 6).map((r) => {
              const t = earlierText(r);
              return (
                <li key={r.id} className={t.amber ? "amber" : undefined}>
                  {dateOnly.format(new Date(r.scanned_at))} {t.text}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </div>
  );
}
