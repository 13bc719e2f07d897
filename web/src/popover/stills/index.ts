// Runs the cloud stills sweep while the popover's signed-in view is shown.
import { realClock } from "../../shared/frame/clock";
import { fetchDriveRecords } from "../../shared/drives/records";
import { currentSession, onSessionChange } from "../../shared/hosted";
import { taskChannelHolder } from "../../shared/scans/channel";
import { cloudSyncEnabled } from "../../shared/settings/store";
import { emit, invoke, listen } from "../../shared/shell";
import { downloadDrive, uploadCapture, type CaptureIndex } from "../../shared/stills";
import { startSweep } from "../../shared/stills/sweep";
import { registerMainViewWork } from "../frame/slots";

function startStillsSweep(): () => void {
  let userId: string | null = null;
  currentSession().then(
    (s) => (userId = s?.user.id ?? null),
    () => {},
  );
  const offSession = onSessionChange((_e, s) => (userId = s?.user.id ?? null));
  const stop = startSweep({
    clock: realClock,
    userId: () => userId,
    syncOn: (uid) => uid !== null && cloudSyncEnabled(uid),
    drives: fetchDriveRecords,
    taskRunning: () => taskChannelHolder() !== null,
    emit: (event, payload) => void emit(event, payload).catch(() => {}),
    listen: (event, handler) => {
      let off: (() => Promise<void>) | null = null;
      let live = true;
      void listen(event, () => handler()).then(
        (u) => (live ? (off = u) : void u()),
        () => {},
      );
      return () => {
        live = false;
        void off?.();
      };
    },
    download: (id) => downloadDrive(id),
    upload: (req) => uploadCapture(req),
    captures: (driveId) => invoke<CaptureIndex[]>("list_drive_captures", { driveId }),
    log: (line) => console.info(line),
  });
  return () => {
    stop();
    offSession();
  };
}

export function registerStillsSweep(): void {
  registerMainViewWork(startStillsSweep);
}
