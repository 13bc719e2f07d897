// Where the settings page hands over to other features: the rows of its "Stills" section, the
// sections of the acknowledgements dialog, and the removal dialog.
import type { ComponentType } from "react";

export interface StillsRowsProps {
  /** The page's copy of the settings and its change of one key (written and announced). */
  settings: Record<string, unknown>;
  change: (key: string, value: unknown) => void;
  userId: string | null;
}

let stillsRows: ComponentType<StillsRowsProps> | null = null;
/** The rows of the "Stills" section (in place of the page's own two switches). */
export function registerStillsRows(component: ComponentType<StillsRowsProps>): void {
  stillsRows = component;
}
export function stillsRowsComponent(): ComponentType<StillsRowsProps> | null {
  return stillsRows;
}

export interface AcknowledgementSection {
  title: string;
  /** Draws the section's entries that contain the filter text (lower case). */
  component: ComponentType<{ filter: string }>;
  /** The component draws its own heading (and may draw nothing at all). */
  ownHeading?: boolean;
}
const ackSections: AcknowledgementSection[] = [];
/** Adds a section to the acknowledgements dialog ("Camera SDKs in this build", the looks...). */
export function registerAcknowledgementSection(section: AcknowledgementSection): void {
  ackSections.push(section);
}
export function acknowledgementSections(): readonly AcknowledgementSection[] {
  return ackSections;
}

let removalDialog: ComponentType<{ onClose: () => void }> | null = null;
/** The removal dialog that replaces the sections until it closes. */
export function registerRemovalDialog(component: ComponentType<{ onClose: () => void }>): void {
  removalDialog = component;
}
export function removalDialogComponent(): ComponentType<{ onClose: () => void }> | null {
  return removalDialog;
}
