// Cards other features show under one copy of the Backups tab (the copy card), with the tab's
// last comparison and mount points; `onChanged` asks the tab to compare again.
import type { ComponentType } from "react";
import type { DetectedDrive } from "../../shared/drives";
import type { DriveRecord } from "../../shared/drives/records";
import type { BackupLink, RunChecksResult } from "../../shared/backupcompare";
import { Registry } from "../../shared/frame/registry";

export interface LinkCardProps {
  record: DriveRecord;
  link: BackupLink;
  result: RunChecksResult | null;
  mounts: ReadonlyMap<string, string>;
  records: readonly DriveRecord[];
  detected: readonly DetectedDrive[];
  onChanged: () => void;
}

const linkCards = new Registry<string, ComponentType<LinkCardProps>>();

/** Adds a card under each copy of the tab; the same id again replaces it. */
export function registerBackupLinkCard(id: string, component: ComponentType<LinkCardProps>): void {
  linkCards.put(id, component);
}

export function backupLinkCards(): readonly { id: string; component: ComponentType<LinkCardProps> }[] {
  return linkCards.entries().map(({ id, value }) => ({ id, component: value }));
}

export interface SetCardProps extends Omit<LinkCardProps, "link"> {
  /** The set's name and its links, in the tab's order. */
  name: string;
  links: readonly BackupLink[];
}

const setCards = new Registry<string, ComponentType<SetCardProps>>();

/** Adds a card under each backup set of the tab; the same id again replaces it. */
export function registerBackupSetCard(id: string, component: ComponentType<SetCardProps>): void {
  setCards.put(id, component);
}

export function backupSetCards(): readonly { id: string; component: ComponentType<SetCardProps> }[] {
  return setCards.entries().map(({ id, value }) => ({ id, component: value }));
}
