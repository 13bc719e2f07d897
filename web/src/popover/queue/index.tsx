// Plugs the verification queue into the popover's signed-in view: its passes, and its view
// under the group title.
import { matchDrive } from "../../shared/drives";
import { VerifyQueueView } from "../../shared/verify/QueueView";
import { useDriveList } from "../drives/store";
import { registerBodySection, registerMainViewWork } from "../frame/slots";
import { startQueueWork } from "./work";

function PopoverQueue() {
  const { drives, records } = useDriveList();
  const connected = new Set((drives ?? []).flatMap((d) => matchDrive(d, records)?.id ?? []));
  return <VerifyQueueView connected={connected} compact />;
}

export function registerQueueWork(): void {
  registerMainViewWork(startQueueWork);
  registerBodySection("verifyQueue", PopoverQueue);
}
