// Plugs the popover's drive list, its newly-connected card and the drive-task work (request
// relay, queue drain schedule, tree prefetch) into the frame.
import { cacheOwner } from "../../shared/frame/cache";
import { taskChannelDeep, taskChannelHolder } from "../../shared/scans";
import { registerBodySection, registerMainViewWork, registerRefresh, registerTaskChannel } from "../frame/slots";
import { configureRunner } from "../scans/runner";
import { startDriveTasks } from "../scans/work";
import { DriveListSection, JustConnectedCard } from "./DriveList";
import { registerRunRow } from "./RunRow";
import { configureDriveList, refreshDriveList } from "./store";

export function registerDriveTasks(): void {
  configureDriveList({ userId: cacheOwner });
  configureRunner({ userId: cacheOwner });
  registerBodySection("drives", DriveListSection);
  registerBodySection("justConnected", JustConnectedCard);
  registerRunRow();
  registerRefresh(() => refreshDriveList());
  registerTaskChannel({ holder: taskChannelHolder, deep: taskChannelDeep });
  registerMainViewWork(startDriveTasks);
}
