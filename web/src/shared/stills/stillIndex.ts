// The still index of a drive: a clip's path in the drive tree resolves to its stored still in the
// stills library (the capture, the clip key and whether it is the slate), newest capture first;
// the image of a still is read from the library as a JPEG data address.
import { invoke } from "../shell";

export interface StoredStill {
  captureId: string;
  key: string;
  frame: number;
  slate: boolean;
}

export interface StillIndex {
  lookup(path: string): StoredStill | null;
}

interface CaptureRow {
  captureId: string;
  capturedAt?: string | null;
  clips?: { path: string; key: string; frames?: number; slate?: unknown; posterFraction?: number | null }[];
}

const indexes = new Map<string, Promise<StillIndex>>();

export function stillIndexFrom(captures: CaptureRow[]): StillIndex {
  const byPath = new Map<string, StoredStill>();
  const newestFirst = [...captures].sort((a, b) => String(b.capturedAt ?? "").localeCompare(String(a.capturedAt ?? "")));
  for (const c of newestFirst)
    for (const clip of c.clips ?? []) {
      if (byPath.has(clip.path) || !(clip.frames && clip.frames > 0)) continue;
      byPath.set(clip.path, { captureId: c.captureId, key: clip.key, frame: 0, slate: clip.slate !== null && clip.slate !== undefined });
    }
  return { lookup: (path) => byPath.get(path) ?? null };
}

/** The still index of a drive, read once per page (an empty index when the library cannot be read). */
export function stillIndex(driveId: string): Promise<StillIndex> {
  let p = indexes.get(driveId);
  if (!p) {
    p = invoke<CaptureRow[]>("list_drive_captures", { driveId }).then(stillIndexFrom, () => stillIndexFrom([]));
    indexes.set(driveId, p);
  }
  return p;
}

/** Forgets the read indexes (stills changed). */
export function clearStillIndexes(): void {
  indexes.clear();
}

/** The image address of a stored still. */
export async function stillImage(driveId: string, still: StoredStill): Promise<string> {
  const b64 = still.slate
    ? await invoke<string>("read_thumb_slate", { driveId, captureId: still.captureId, key: still.key })
    : await invoke<string>("read_thumb", { driveId, captureId: still.captureId, key: still.key, frame: still.frame });
  return "data:image/jpeg;base64," + b64;
}
