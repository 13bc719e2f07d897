// The drive page's Backups tab.
import { registerDriveCard } from "../drive/slots";
import { BackupsTab } from "./BackupsTab";

export function registerBackupsCards(): void {
  registerDriveCard("backups", "backups", BackupsTab);
}
