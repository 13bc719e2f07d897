// Plugs the drive's file browser into the drive page's files tab.
import { registerDriveCard } from "../drive/slots";
import { FilesTab } from "./FilesTab";

export function registerDriveFilesTab(): void {
  registerDriveCard("files", "browser", FilesTab);
}
