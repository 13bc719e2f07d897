// What other features add to the popover's drive list: buttons of the newly-connected card and
// lines under a drive's row, each drawn in registration order.
import type { ComponentType } from "react";
import { Registry } from "../../shared/frame/registry";

export type DriveItem = ComponentType<{ driveId: string; mount: string }>;

const buttons = new Registry<symbol, DriveItem>();
/** Adds a button to the newly-connected card ("Check in", "Re-check tonight", "Verify"). */
export function registerCardButton(c: DriveItem): void {
  buttons.add(c);
}
export function cardButtons(): DriveItem[] {
  return buttons.list();
}

const rowItems = new Registry<symbol, DriveItem>();
/** Adds a line under a drive's row (the running copy). */
export function registerDriveRowItem(c: DriveItem): void {
  rowItems.add(c);
}
export function driveRowItems(): DriveItem[] {
  return rowItems.list();
}
