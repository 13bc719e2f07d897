// Copying to backups from the library: the copy card under each copy of the Backups tab and the
// Backups tab's copies from file lists, and the Reports tab's damaged-files card.
import { registerDriveCard } from "../drive/slots";
import { registerBackupLinkCard } from "../backups/slots";
import { CopyCard } from "./CopyCard";
import { DamagedFilesCard } from "./DamagedCard";
import { ManifestPanel } from "./ManifestPanel";

export function registerBackupCopyCards(): void {
  registerBackupLinkCard("copy", CopyCard);
  registerDriveCard("backups", "manifest-copy", ManifestPanel);
  registerDriveCard("reports", "damaged-files", DamagedFilesCard);
}
