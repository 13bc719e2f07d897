// Queueing a drive for tonight: the overnight item, with the overnight setting switched on so
// that the night's pass runs it ("fc:settings-changed" tells this window's readers).
import { announceSettingsChange, readSettings, writeSettings } from "../settings/store";
import { enqueueVerify, type QueueKind, type VerifyQueueItem } from "../scans";

export function queueTonight(req: { driveId: string; driveLabel: string | null; kind: QueueKind }): VerifyQueueItem {
  const item = enqueueVerify({ driveId: req.driveId, driveLabel: req.driveLabel || "Drive", kind: req.kind, when: "overnight" });
  const s = readSettings();
  if (!s.overnightVerify) {
    writeSettings({ ...s, overnightVerify: true });
    announceSettingsChange();
  }
  return item;
}
