// Plugs the popover's This Mac row into the frame: found again with every drive-list refresh and
// after each local scan.
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { registerBodySection, registerMainViewWork, registerRefresh } from "../frame/slots";
import { watchDriveList } from "../drives/store";
import { ThisMacRow } from "./ThisMacRow";
import { refreshScans, refreshThisMac } from "./store";

function startThisMac(): () => void {
  let alive = true;
  const stops: (() => void)[] = [];
  void refreshThisMac();
  let lastDrives: unknown = undefined;
  stops.push(
    watchDriveList((s) => {
      if (s.drives === lastDrives) return;
      lastDrives = s.drives;
      void refreshThisMac();
    }),
  );
  listen(AgentEvent.localScanDone, () => void refreshScans()).then(
    (off) => (alive ? stops.push(() => void off()) : void off()),
    () => {},
  );
  return () => {
    alive = false;
    for (const s of stops) s();
  };
}

export function registerThisMac(): void {
  registerBodySection("thisMac", ThisMacRow);
  registerRefresh(() => refreshThisMac());
  registerMainViewWork(startThisMac);
}
