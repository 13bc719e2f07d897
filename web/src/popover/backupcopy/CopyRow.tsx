// The popover's copy row: the running copy under its source drive's row, with Stop.
import { cancelBackupCopy, runLine, useCopyRun } from "../../shared/copying";
import { registerDriveRowItem } from "../drives/slots";

export function CopyRow({ driveId }: { driveId: string; mount: string }) {
  const run = useCopyRun();
  if (!run || run.driveId !== driveId) return null;
  const line = runLine(run);
  return (
    <div className="pop-copy-row" data-testid="pop-copy-row" data-phase={run.phase}>
      <span data-testid="pop-copy-phase">{line.phase}</span> to {run.pieceLabel || run.label} ·{" "}
      <span data-testid="pop-copy-counts">{line.counts}</span>
      {line.left && <> · {line.left}</>}
      <progress max={1} value={run.fraction} />
      <button type="button" onClick={() => void cancelBackupCopy()}>
        Stop
      </button>
    </div>
  );
}

export function registerCopyRow(): void {
  registerDriveRowItem(CopyRow);
}
