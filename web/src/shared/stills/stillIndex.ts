// The still index of a drive: a clip's path in the drive tree resolves to its stored still in the
// stills library (the capture, the clip key and whether it is the slate), through the clip
// lookup of the stills wrappers; the image of a still is read from the library.
import { type CaptureIndex, findClipStills, frameImage, listDriveCaptures } from "./store";

export interface StoredStill {
  captureId: string;
  key: string;
  frame: number;
  slate: boolean;
}

export interface StillIndex {
  lookup(path: string): StoredStill | null;
}

const indexes = new Map<string, Promise<StillIndex>>();

export function stillIndexFrom(captures: CaptureIndex[]): StillIndex {
  return {
    lookup(path) {
      const hit = findClipStills(captures, path);
      if (!hit || !(hit.entry.frames > 0)) return null;
      return {
        captureId: hit.capture.captureId,
        key: hit.entry.key,
        frame: 0,
        slate: hit.entry.slate !== null && hit.entry.slate !== undefined,
      };
    },
  };
}

/** The still index of a drive, read once per page (an empty index when the library cannot be read). */
export function stillIndex(driveId: string): Promise<StillIndex> {
  let p = indexes.get(driveId);
  if (!p) {
    p = listDriveCaptures(driveId).then(
      (c) => stillIndexFrom(c ?? []),
      () => stillIndexFrom([]),
    );
    indexes.set(driveId, p);
  }
  return p;
}

/** Forgets the read indexes (stills changed). */
export function clearStillIndexes(): void {
  indexes.clear();
}

/** The image address of a stored still's frame, or null. */
export function stillImage(driveId: string, still: StoredStill): Promise<string | null> {
  return frameImage(driveId, still.captureId, still.key, still.frame);
}
