import { createRoot } from "react-dom/client";
import { ensureStartAtLoginDefault } from "../shared/account/loginItem";
import { exposeShell } from "../shared/shell/expose";
import { exposeFrame } from "../shared/frame/expose";
import { forwardPageLog } from "../shared/frame/logForward";
import { ToastHost } from "../shared/frame/ToastHost";
import { startRunBroadcast } from "../shared/run/broadcast";
import { PopoverApp } from "./frame/PopoverApp";
import { listenForRecycle } from "./frame/recycle";
import { taskChannelDeep } from "./frame/slots";
import { TrayController } from "./frame/trayController";
import { registerUpdateWork } from "./update";
import { registerDriveTasks } from "./drives";
import { registerCrashBanner } from "./reports/CrashBanner";
import { registerReportRuns } from "./reports";
import { registerRemoteJobs } from "./jobs";
import { registerCustodyButtons } from "./custody";
import { registerVerifyButtons } from "./verify";
import { registerQueueWork } from "./queue";
import { registerThisMac } from "./thismac";
import { registerStillsSweep } from "./stills";
import { registerCopyRow } from "./backupcopy/CopyRow";
import { registerNotices } from "./notices/NoticesSection";
import { registerShippingSection } from "./shipping";

exposeShell();
exposeFrame();
forwardPageLog("popover");
// Start at login is switched on once per installation, whether or not anyone is signed in.
void ensureStartAtLoginDefault();
registerUpdateWork();
registerDriveTasks();
registerCrashBanner();
registerReportRuns();
registerRemoteJobs();
registerCustodyButtons();
registerVerifyButtons();
registerQueueWork();
registerThisMac();
registerStillsSweep();
registerCopyRow();
registerNotices();
registerShippingSection();
const tray = new TrayController();
void startRunBroadcast({ onMeasure: (m) => tray.onMeasure(m), taskChannelDeep }).catch(() => {});
void tray.listen();
void listenForRecycle().catch(() => {});
createRoot(document.getElementById("root")!).render(
  <ToastHost label="main" bottomOffset={12}>
    <PopoverApp tray={tray} />
  </ToastHost>,
);
