// What the file browser's details panel shows of a selected file comes from the stills feature:
// the file's stills and its information rows.
import type { ComponentType, ReactNode } from "react";
import type { CaptureIndex } from "../../shared/stills/store";
import type { Meta } from "../stills/viewer";
import { Slot } from "../../shared/frame/registry";

export interface FileStillsProps {
  driveId: string;
  treePath: string;
  mount: string | null;
  captures: readonly CaptureIndex[];
  scanId?: string | null;
  size?: number | null;
  created?: number | null;
  modified?: number | null;
  dataless?: boolean;
  /** The snapshot's clip metadata of the file. */
  meta?: Meta | null;
  /** The location map of the clip, shown before the information rows (which then leave out "Location"). */
  map?: ReactNode;
}

const section = new Slot<ComponentType<FileStillsProps>>();
/** The details panel's section of a file (its stills and information rows). */
export function registerFileStillsSection(component: ComponentType<FileStillsProps>): void {
  section.set(component);
}
export function fileStillsSection(): ComponentType<FileStillsProps> | null {
  return section.get();
}
