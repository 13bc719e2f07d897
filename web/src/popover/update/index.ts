// The update work of the popover's main view: while the view is shown, the post-update notice,
// one automatic update run, the 6-hour periodic run and the minimum-version gate's watch, which
// starts a run at every "required" answer and warns once per start of the view.
import { notifyUser } from "../../shared/frame/notifier";
import { watchUpdateGate } from "../../shared/update/gate";
import { autoUpdate, postUpdateNotice, startPeriodicUpdater } from "../../shared/update/updater";
import { registerMainViewWork } from "../frame/slots";

export function startUpdateWork(): () => void {
  void postUpdateNotice();
  void autoUpdate();
  const stopPeriodic = startPeriodicUpdater();
  let warned = false;
  const stopGate = watchUpdateGate(() => {
    void autoUpdate();
    if (warned) return;
    warned = true;
    void notifyUser({
      level: "important",
      tone: "warning",
      title: "Fennel Crag needs to update",
      body: "Snapshots stay on this Mac until it does.",
      toast: "Fennel Crag needs to update. Snapshots stay on this Mac until it does.",
    });
  });
  return () => {
    stopGate();
    stopPeriodic();
  };
}

export function registerUpdateWork(): () => void {
  return registerMainViewWork(startUpdateWork);
}
