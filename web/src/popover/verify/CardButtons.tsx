// The newly-connected card's verification buttons: "Verify" while the drive holds MHL
// manifests without a verified custody record (opens the library at the drive's Reports tab
// with "mhl=1"), and "Re-check tonight" (an overnight deep verification).
import { useEffect, useState } from "react";
import { invoke } from "../../shared/shell";
import { hosted, unwrap } from "../../shared/hosted";
import { discoverDriveManifests, isCheckable, manifestCoverageSummary, type CustodyEventLike } from "../../shared/mhl";
import { enqueueVerify, findQueued, onVerifyQueueChange } from "../../shared/scans";
import { driveList } from "../drives/store";

export function unverifiedTitle(u: number, n: number): string {
  return `${u} of ${n} MHL manifest${n === 1 ? "" : "s"} unverified`;
}

async function manifestSummary(driveId: string, mount: string) {
  const found = await discoverDriveManifests(mount);
  if (found.length === 0) return null;
  const events = unwrap(await hosted().from("drive_custody_events").select("event_type,metadata").eq("drive_id", driveId)
    .eq("event_type", "scan_verified")) as CustodyEventLike[];
  return manifestCoverageSummary(events, found.map((m) => ({ path: m.path, checkable: isCheckable(m.parsed) })));
}

export function VerifyManifestsButton({ driveId, mount }: { driveId: string; mount: string }) {
  const [summary, setSummary] = useState<{ onDrive: number; unverified: number } | null>(null);
  useEffect(() => {
    let live = true;
    manifestSummary(driveId, mount).then((s) => live && setSummary(s), () => live && setSummary(null));
    return () => void (live = false);
  }, [driveId, mount]);
  if (!summary || summary.unverified === 0) return null;
  return (
    <button type="button" title={unverifiedTitle(summary.unverified, summary.onDrive)}
      onClick={() => void invoke("open_library", { route: `/drive/${driveId}/reports?mhl=1` }).catch(() => {})}>Verify</button>
  );
}

export function RecheckTonightButton({ driveId }: { driveId: string }) {
  const [queued, setQueued] = useState(() => !!findQueued(driveId, "deep"));
  useEffect(() => onVerifyQueueChange(() => setQueued(!!findQueued(driveId, "deep"))), [driveId]);
  if (queued) return <span className="pop-note">Queued for tonight</span>;
  return (
    <button type="button" title="Run it tonight, 10pm to 6am, while your Mac is idle" onClick={() => {
      const label = (driveList().records.find((r) => r.id === driveId)?.label as string | undefined) || "Drive";
      enqueueVerify({ driveId, driveLabel: label, kind: "deep", when: "overnight" });
    }}>Re-check tonight</button>
  );
}
