// The newly-connected card's verification buttons: "Verify" while the drive holds MHL
// manifests without a verified custody record (opens the library at the drive's Reports tab
// with "mhl=1"), and "Re-check tonight" (an overnight deep verification).
import { useEffect, useState } from "react";
import { invoke } from "../../shared/shell";
import { fetchManifestSummary, unverifiedTitle } from "../../shared/mhl";
import { findQueued, onVerifyQueueChange } from "../../shared/scans";
import { queueTonight } from "../../shared/verify/tonight";
import { driveList } from "../drives/store";

export function VerifyManifestsButton({ driveId, mount }: { driveId: string; mount: string }) {
  const [summary, setSummary] = useState<{ onDrive: number; unverified: number } | null>(null);
  useEffect(() => {
    let live = true;
    fetchManifestSummary(driveId, mount).then(
      (s) => live && setSummary(s),
      () => live && setSummary(null),
    );
    return () => void (live = false);
  }, [driveId, mount]);
  if (!summary || summary.unverified === 0) return null;
  return (
    <button
      type="button"
      title={unverifiedTitle(summary.unverified, summary.onDrive)}
      onClick={() => void invoke("open_library", { route: `/drive/${driveId}/reports?mhl=1` }).catch(() => {})}
    >
      Verify
    </button>
  );
}

export function RecheckTonightButton({ driveId }: { driveId: string }) {
  const [queued, setQueued] = useState(() => !!findQueued(driveId, "deep"));
  useEffect(() => onVerifyQueueChange(() => setQueued(!!findQueued(driveId, "deep"))), [driveId]);
  if (queued) return <span className="pop-note">Queued for tonight</span>;
  return (
    <button
      type="button"
      title="Run it tonight, 10pm to 6am, while your Mac is idle"
      onClick={() => {
        const label = (driveList().records.find((r) => r.id === driveId)?.label as string | undefined) || "Drive";
        queueTonight({ driveId, driveLabel: label, kind: "deep" });
      }}
    >
      Re-check tonight
    </button>
  );
}
