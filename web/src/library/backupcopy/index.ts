// Copying to backups from the library: the copy card under each copy of the Backups tab and the
// Backups tab's copies from file lists, and the Reports tab's damaged-files card.
import { registerDriveCard } from "../drive/slots";
import { registerBackupLinkCard, registerBackupSetCard } from "../backups/slots";
import { CopyCard } from "./CopyCard";
import { DamagedFilesCard } from "./DamagedCard";
import { ManifestPanel } from "./ManifestPanel";
import { SetCopyCard } from "./SetCopyCard";

export function registerBackupCopyCards(): void {
  registerBackupLinkCard("copy", CopyCard);
  registerBackupSetCard("set-copy", SetCopyCard);
  registerDriveCard("backups", "manifest-copy", ManifestPanel);
  registerDriveCard("reports", "damaged-files", DamagedFilesCard);
}
