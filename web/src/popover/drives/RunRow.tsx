// The running drive task under its drive's row: the run measure's phase, counts, time left and
// overall percentage, as every view shows them.
import { formatEta } from "../../shared/run/eta";
import { phaseLabel } from "../../shared/run/labels";
import { useRunMeasure } from "../../shared/run/useRunMeasure";
import { registerDriveRowItem } from "./DriveList";
import { ProgressBar } from "../../shared/ui";
import { useSyncExternalStore } from "react";
import { captureStatus, watchCaptureStatus } from "../capture/step";
import { progressLine, progressText, watchProgressLine } from "../scans/progress";

export function RunRow({ driveId, mount }: { driveId: string; mount: string }) {
  const m = useRunMeasure(driveId);
  // Before the capture's first still its status ("Preparing video decoder…") stands for the phase.
  const status = useSyncExternalStore(watchCaptureStatus, () => captureStatus(driveId));
  const line = useSyncExternalStore(watchProgressLine, progressLine);
  if (!m) {
    // The task's own line until the run's measure arrives (it waits for the previous scan's count).
    if (!line || line.mount !== mount) return null;
    return (
      <div className="pop-run-row" data-testid="pop-run-row" data-phase={line.phase}>
        <ProgressBar
          size="sm"
          value={null}
          label={progressText(line)}
          detail={<span data-testid="pop-run-line">{progressText(line)}</span>}
        />
      </div>
    );
  }
  return (
    <div className="pop-run-row" data-testid="pop-run-row" data-phase={m.phase}>
      <ProgressBar
        size="sm"
        value={m.pct !== null ? m.pct / 100 : null}
        label={status ?? phaseLabel(m.phase)}
        detail={
          status ? (
            <span data-testid="pop-run-status">{status}</span>
          ) : (
            <>
              <span data-testid="pop-run-phase">{phaseLabel(m.phase)}</span>
              {m.counts && (
                <>
                  {" "}
                  · <span data-testid="pop-run-counts">{m.counts}</span>
                </>
              )}
            </>
          )
        }
        timeLeft={m.etaSeconds != null ? <>{formatEta(m.etaSeconds)} left</> : m.pct !== null ? `${m.pct}%` : undefined}
      />
    </div>
  );
}

export function registerRunRow(): void {
  registerDriveRowItem(RunRow);
}
