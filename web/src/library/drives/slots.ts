// Cards other features add to the connected-drives overview (incoming shipments, import
// suggestions, backups, custody lines), each drawn in its own slot in registration order.
import type { ComponentType } from "react";
import type { DetectedDrive } from "../../shared/drives";
import type { DriveRecord } from "../../shared/drives/records";
import { Registry, Slot } from "../../shared/frame/registry";

export type OverviewCardSlot = "shipments" | "importSuggestions" | "backups" | "custody" | "verifyQueue";
const cards = new Registry<OverviewCardSlot, ComponentType>();
export function registerOverviewCard(slot: OverviewCardSlot, c: ComponentType): void {
  cards.put(slot, c);
}
export function overviewCard(slot: OverviewCardSlot): ComponentType | undefined {
  return cards.get(slot);
}
export const OVERVIEW_CARD_SLOTS: OverviewCardSlot[] = ["shipments", "importSuggestions", "backups", "custody", "verifyQueue"];

/** Actions of a connected drive's row that matches a record, after its name; in registration order. */
export type ConnectedDriveAction = ComponentType<{ record: DriveRecord; drive: DetectedDrive }>;
const rowActions = new Registry<ConnectedDriveAction, ConnectedDriveAction>();
export function registerConnectedDriveAction(c: ConnectedDriveAction): void {
  rowActions.put(c, c);
}
export function connectedDriveActions(): readonly ConnectedDriveAction[] {
  return rowActions.list();
}

/** The overview's "+ Add drive" (the import feature's), beside its heading. */
const addDrive = new Slot<ComponentType>();
export function registerAddDriveButton(c: ComponentType): void {
  addDrive.set(c);
}
export function addDriveButton(): ComponentType | null {
  return addDrive.get();
}
