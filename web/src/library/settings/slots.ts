// Where the settings page hands over to other features: the rows of its "Stills" section, the
// sections of the acknowledgements dialog, and the removal dialog.
import type { ComponentType } from "react";
import { Registry, Slot } from "../../shared/frame/registry";

export interface StillsRowsProps {
  /** The page's copy of the settings and its change of one key (written and announced). */
  settings: Record<string, unknown>;
  change: (key: string, value: unknown) => void;
  userId: string | null;
}

const stillsRows = new Slot<ComponentType<StillsRowsProps>>();
/** The rows of the "Stills" section (in place of the page's own two switches). */
export function registerStillsRows(component: ComponentType<StillsRowsProps>): void {
  stillsRows.set(component);
}
export function stillsRowsComponent(): ComponentType<StillsRowsProps> | null {
  return stillsRows.get();
}

export interface AcknowledgementSection {
  title: string;
  /** Draws the section's entries that contain the filter text (lower case). */
  component: ComponentType<{ filter: string }>;
  /** The component draws its own heading (and may draw nothing at all). */
  ownHeading?: boolean;
}
const ackSections = new Registry<symbol, AcknowledgementSection>();
/** Adds a section to the acknowledgements dialog ("Camera SDKs in this build", the looks...). */
export function registerAcknowledgementSection(section: AcknowledgementSection): void {
  ackSections.add(section);
}
export function acknowledgementSections(): readonly AcknowledgementSection[] {
  return ackSections.list();
}

const removalDialog = new Slot<ComponentType<{ onClose: () => void }>>();
/** The removal dialog that replaces the sections until it closes. */
export function registerRemovalDialog(component: ComponentType<{ onClose: () => void }>): void {
  removalDialog.set(component);
}
export function removalDialogComponent(): ComponentType<{ onClose: () => void }> | null {
  return removalDialog.get();
}
