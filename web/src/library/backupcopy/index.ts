// Copying to backups from the library: the copy card under each copy of the Backups tab and the
// Reports tab's damaged-files card.
import { registerDriveCard } from "../drive/slots";
import { registerBackupLinkCard } from "../backups/slots";
import { CopyCard } from "./CopyCard";
import { DamagedFilesCard } from "./DamagedCard";

export function registerBackupCopyCards(): void {
  registerBackupLinkCard("copy", CopyCard);
  registerDriveCard("reports", "damaged-files", DamagedFilesCard);
}
