// Plugs the popover's drive list, its newly-connected card and the drive-task work into the frame.
import { registerBodySection, registerRefresh, registerTaskChannel } from "../frame/slots";
import { taskChannelDeep, taskChannelHolder } from "../../shared/scans";
import { DriveListSection, JustConnectedCard } from "./DriveList";
import { refreshDriveList } from "./store";

registerBodySection("drives", DriveListSection);
registerBodySection("justConnected", JustConnectedCard);
registerRefresh(() => refreshDriveList());
registerTaskChannel({ holder: taskChannelHolder, deep: taskChannelDeep });
