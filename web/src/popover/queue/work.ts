// The queue pass's life while the popover's signed-in view is shown: at start, every 60 s, on
// every queue change and whenever the task channel becomes free.
import { invoke } from "../../shared/shell";
import { cacheOwner } from "../../shared/frame/cache";
import { readSettings } from "../../shared/settings/store";
import { matchDrive } from "../../shared/drives";
import { dequeueVerify, listVerifyQueue, markVerifyAttempt, onTaskChannelFree, onVerifyQueueChange, taskChannelHolder } from "../../shared/scans";
import { driveList } from "../drives/store";
import { runDriveTask, runnerBusy } from "../scans/runner";
import { QueuePass } from "./pass";

export const PASS_EVERY_MS = 60_000;

function connectedDrive(driveId: string) {
  const { drives, records } = driveList();
  const record = records.find((r) => r.id === driveId);
  const drive = record ? (drives ?? []).find((d) => matchDrive(d, [record]) !== null) : undefined;
  return record && drive ? { record, drive } : null;
}

export function startQueueWork(): () => void {
  const pass = new QueuePass({
    stored: listVerifyQueue,
    // Cadence items come from the records' own cadence; the default cadence and the latest scan
    // times arrive with the cadence settings of the drive list.
    records: () => driveList().records.map((r) => ({ id: r.id, label: r.label, cadence: r.snapshot_cadence ?? null,
      lastSnapshotAt: null, lastCheckAt: r.last_snapshot_check_at ?? null })).filter((r) => r.cadence !== null && r.lastCheckAt !== null),
    connected: (id) => connectedDrive(id) !== null,
    eligibility: async () => {
      const s = readSettings();
      const idle = await invoke<number>("idle_seconds").catch(() => 0);
      return { signedIn: cacheOwner() !== null, taskRunning: runnerBusy() || taskChannelHolder() !== null,
        overnightVerify: s.overnightVerify, idleSeconds: Number(idle) || 0, idleThresholdMin: s.idleThresholdMin, now: new Date() };
    },
    run: async (item) => {
      const c = connectedDrive(item.driveId);
      if (!c) return "refused";
      return runDriveTask(c.drive, c.record, item.kind === "deep", item.when !== "now", item.thumbnails as never);
    },
    remove: dequeueVerify,
    markFailed: (id) => markVerifyAttempt(id, "failed"),
    hold: (on) => void invoke(on ? "power_assert_begin" : "power_assert_end").catch(() => {}),
    now: () => new Date(),
  });
  const go = () => void pass.request();
  const offs = [onVerifyQueueChange(go), onTaskChannelFree(go)];
  const timer = setInterval(go, PASS_EVERY_MS);
  go();
  return () => {
    clearInterval(timer);
    for (const off of offs) off();
    pass.release();
  };
}
