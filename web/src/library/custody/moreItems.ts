// The drive page's More menu ("⋯") takes entries from other features: each entry is a hook called
// on every render of the page's header, in registration order; it answers the menu line when the
// entry is offered for the drive (null otherwise) and may answer a view of its own (a dialog it
// opened).
import type { ReactNode } from "react";
import type { DrivePageProps } from "../drive/slots";
import { Registry } from "../../shared/frame/registry";

export interface MoreMenuLine {
  label: string;
  title?: string;
  run: () => void;
}
export interface MoreMenuItem {
  line: MoreMenuLine | null;
  view?: ReactNode;
}
export type MoreMenuHook = (props: DrivePageProps) => MoreMenuItem;

const items = new Registry<string, MoreMenuHook>();

/**
 * Adds an entry to the More menu; the same id again replaces it. Register at start only: the
 * entries' hooks must be the same on every render.
 */
export function registerDriveMoreItem(id: string, use: MoreMenuHook): void {
  items.put(id, use);
}

export function driveMoreItems(): { id: string; value: MoreMenuHook }[] {
  return items.entries();
}
