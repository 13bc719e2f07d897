// Where the still viewer plugs in: a page that has one registers its opener; without one, the
// caller's fallback runs (the Search view then opens the drive's files with the file selected).
export interface StillViewerItem {
  driveId: string;
  path: string;
  name: string;
}

export type StillViewerOpener = (items: StillViewerItem[], start: number, showFile: (item: StillViewerItem) => void) => void;

let opener: StillViewerOpener | null = null;

export function registerStillViewer(fn: StillViewerOpener): void {
  opener = fn;
}

/** Opens the viewer on the items at `start`; runs `showFile` on the start item when no viewer is registered. */
export function openStillViewer(items: StillViewerItem[], start: number, showFile: (item: StillViewerItem) => void): void {
  if (opener) opener(items, start, showFile);
  else if (items[start]) showFile(items[start]);
}
