// Copying to backups from the library: the copy card under each copy of the Backups tab.
import { registerBackupLinkCard } from "../backups/slots";
import { CopyCard } from "./CopyCard";

export function registerBackupCopyCards(): void {
  registerBackupLinkCard("copy", CopyCard);
}
