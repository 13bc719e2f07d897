// The place of a copy card on the Backups tab: the copy flows register one component, drawn
// under each copy or set entry with the tab's current comparison.
import type { ComponentType } from "react";
import type { BackupEntry, RunChecksResult } from "../../shared/backups";
import type { DrivePageProps } from "../drive/slots";

export interface CopyCardProps {
  record: DrivePageProps["record"];
  entry: BackupEntry;
  result: RunChecksResult | null;
  mounts: ReadonlyMap<string, string>;
  selected: boolean;
}

let card: ComponentType<CopyCardProps> | null = null;

export function registerBackupCopyCard(c: ComponentType<CopyCardProps> | null): void {
  card = c;
}

export function backupCopyCard(): ComponentType<CopyCardProps> | null {
  return card;
}
