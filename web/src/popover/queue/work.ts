// The queue pass's life while the popover's signed-in view is shown: at start, every 60 s, on
// every queue change and whenever the task channel becomes free. Manifest items run their own
// find, verify and record steps; an overnight one goes on to its next manifest only while the
// night window holds and the idle time (polled every 30 s) stays at the threshold. On every
// refresh of the drive list, the first newly mounted drive is snapshotted when its cadence says
// so on connect (the first refresh only records the mount points).
import { invoke } from "../../shared/shell";
import { cacheOwner } from "../../shared/frame/cache";
import { notifyUser } from "../../shared/frame/notifier";
import { readSettings } from "../../shared/settings/store";
import { matchDrive, type DetectedDrive } from "../../shared/drives";
import type { DriveRecord } from "../../shared/drives/records";
import { hosted, unwrap } from "../../shared/hosted";
import { liveDriveRunDeps, runManifestItem } from "../../shared/mhl";
import {
  dequeueVerify,
  listVerifyQueue,
  markVerifyAttempt,
  onTaskChannelFree,
  onVerifyQueueChange,
  taskChannelHolder,
  type VerifyQueueItem,
} from "../../shared/scans";
import { maySnapshotDrive } from "../../shared/verify/permission";
import { runQueuedReport } from "../../shared/reports/run";
import { driveList, watchDriveList } from "../drives/store";
import { holdBack, runDriveTask, runnerBusy } from "../scans/runner";
import { QueuePass } from "./pass";
import { CADENCE_MS, inNightWindow, isDue, newlyMounted, type TaskAnswer } from "./schedule";

export const PASS_EVERY_MS = 60_000;
export const IDLE_POLL_MS = 30_000;

function connectedDrive(driveId: string): { record: DriveRecord; drive: DetectedDrive } | null {
  const { drives, records } = driveList();
  const record = records.find((r) => r.id === driveId);
  const drive = record ? (drives ?? []).find((d) => matchDrive(d, records)?.id === driveId) : undefined;
  return record && drive ? { record, drive } : null;
}

const idleSeconds = () =>
  invoke<number>("idle_seconds").then(
    (s) => Number(s) || 0,
    () => 0,
  );

/** The newest scan time of a drive, null when it has none or it cannot be read. */
async function latestScanAt(driveId: string): Promise<string | null> {
  try {
    const rows = unwrap(
      await hosted().from("drive_scans").select("scanned_at").eq("drive_id", driveId).order("scanned_at", { ascending: false }).limit(1),
    ) as { scanned_at: string | null }[];
    return rows[0]?.scanned_at ?? null;
  } catch {
    return null;
  }
}

/** Records whose cadence has an interval, with their latest scan and check times; never a drive the user may not snapshot. */
async function cadenceRecords() {
  const fallback = readSettings().defaultCadence;
  const timed = driveList()
    .records.map((r) => ({ r, cadence: r.snapshot_cadence || fallback || null }))
    .filter(({ cadence }) => cadence !== null && CADENCE_MS[cadence] !== undefined);
  const out = await Promise.all(
    timed.map(async ({ r, cadence }) => {
      if (!(await maySnapshotDrive(r).catch(() => false))) return null;
      return { id: r.id, label: r.label, cadence, lastSnapshotAt: await latestScanAt(r.id), lastCheckAt: r.last_snapshot_check_at ?? null };
    }),
  );
  return out.filter((r): r is NonNullable<typeof r> => r !== null);
}

async function userAndTeam(record: DriveRecord) {
  const user = (await hosted().auth.getUser()).data.user;
  if (!user) throw new Error("Not signed in.");
  return { userId: user.id, teamId: record.team_id ?? null };
}

/** Snapshots a newly mounted drive when its record is due on connect and the user may snapshot it. */
async function snapshotOnConnect(drive: DetectedDrive, records: readonly DriveRecord[]): Promise<void> {
  const record = matchDrive(drive, [...records]);
  if (!record) return;
  const due = isDue({
    cadence: record.snapshot_cadence || readSettings().defaultCadence,
    lastSnapshotAt: await latestScanAt(record.id),
    lastCheckAt: record.last_snapshot_check_at,
    now: new Date(),
    justConnected: true,
  });
  if (!due || !(await maySnapshotDrive(record).catch(() => false))) return;
  if (runnerBusy()) holdBack(drive, record);
  else void runDriveTask(drive, record, false, true);
}

function watchConnects(): () => void {
  let shown = driveList().drives;
  let seen: Set<string> | null = shown ? new Set(shown.map((d) => d.mount_point)) : null;
  return watchDriveList((s) => {
    if (s.drives === null || s.drives === shown) return;
    shown = s.drives;
    const fresh = newlyMounted(s.drives, seen);
    seen = new Set(s.drives.map((d) => d.mount_point));
    if (fresh) void snapshotOnConnect(fresh, s.records).catch((e) => console.warn("[queue] snapshot on connect failed:", e));
  });
}

export function startQueueWork(): () => void {
  const offConnects = watchConnects();
  let idle = 0;
  const pollIdle = () => void idleSeconds().then((s) => (idle = s));
  pollIdle();
  const idleTimer = setInterval(pollIdle, IDLE_POLL_MS);

  const runManifests = async (item: VerifyQueueItem, c: { record: DriveRecord; drive: DetectedDrive }): Promise<TaskAnswer> =>
    runManifestItem(
      item,
      { mountPoint: c.drive.mount_point, solidState: !!c.drive.solid_state },
      {
        ...liveDriveRunDeps(() => userAndTeam(c.record)),
        remove: dequeueVerify,
        notify: (n) => void notifyUser(n).catch(() => {}),
        nightHolds: () => {
          const s = readSettings();
          return inNightWindow(new Date()) && idle >= s.idleThresholdMin * 60;
        },
        log: (...args) => console.warn(...args),
      },
    );

  const pass = new QueuePass({
    stored: listVerifyQueue,
    records: cadenceRecords,
    connected: (id) => connectedDrive(id) !== null,
    eligibility: async () => {
      const s = readSettings();
      idle = await idleSeconds();
      return {
        signedIn: cacheOwner() !== null,
        taskRunning: runnerBusy() || taskChannelHolder() !== null,
        overnightVerify: s.overnightVerify,
        idleSeconds: idle,
        idleThresholdMin: s.idleThresholdMin,
        now: new Date(),
      };
    },
    run: async (item) => {
      const c = connectedDrive(item.driveId);
      if (!c) return "refused";
      if (item.kind === "mhl") return runManifests(item, c);
      // A report queued behind another task; a QueuedError (queued again) counts as a refusal.
      if (item.kind === "report") return runQueuedReport(item, c);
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
    clearInterval(idleTimer);
    offConnects();
    for (const off of offs) off();
    pass.release();
  };
}
