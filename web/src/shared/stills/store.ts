// The stills library's commands as the pages call them, plus frame images as data addresses,
// the hi-res size names, the folder picker, the size format and the lookup of a clip's stills
// across a drive's captures. Every wrapper rejects with the command's error unless it says so.
import { invoke } from "../shell";
import { formatSize } from "../frame/size";
import { buildOriginalsIndex, isProxy, originalOf, pathVariants, type OriginalsIndex } from "./proxies";

export interface StoreStatus {
  root: string;
  isDefault: boolean;
  exists: boolean;
  totalBytes: number;
  captureCount: number;
  masterBytes: number;
  masterCount: number;
}

export interface ClipEntry {
  path: string;
  key: string;
  frames: number;
  hires?: boolean;
  slate?: unknown;
  meta?: unknown;
  [field: string]: unknown;
}

export interface CaptureIndex {
  driveId: string;
  captureId: string;
  scanId?: string | null;
  capturedAt?: string | null;
  partial?: boolean;
  clips: ClipEntry[];
  [field: string]: unknown;
}

export type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
const call: Call = (cmd, args) => invoke(cmd, args ?? {});

export const thumbStoreStatus = () => call<StoreStatus>("thumb_store_status");
export const relocateThumbStore = (newRoot: string) => call<void>("relocate_thumb_store", { newRoot });
export const delinkThumbStore = () => call<void>("delink_thumb_store");
export const relinkThumbStore = (path: string) => call<void>("relink_thumb_store", { path });
export const partialCapture = async (driveId: string) =>
  (await call<CaptureIndex | null | undefined>("partial_capture", { driveId })) ?? null;
export const finishPartialCapture = (driveId: string, captureId: string) => call<void>("finish_partial_capture", { driveId, captureId });
export const pruneDriveCaptures = (driveId: string, keepCaptureId: string) =>
  call<number>("prune_drive_captures", { driveId, keepCaptureId });
export const listDriveCaptures = (driveId: string) => call<CaptureIndex[]>("list_drive_captures", { driveId });
export const listAllCapturesMeta = () => call<unknown[]>("list_all_captures_meta");
export const readThumb = (driveId: string, captureId: string, key: string, frame: number) =>
  call<string>("read_thumb", { driveId, captureId, key, frame });
export const readThumbSlate = (driveId: string, captureId: string, key: string) =>
  call<string>("read_thumb_slate", { driveId, captureId, key });
export const readThumbHires = (driveId: string, captureId: string, key: string, frame: number) =>
  call<string>("read_thumb_hires", { driveId, captureId, key, frame });
export const thumbFilePath = (args: { driveId: string; captureId: string; key: string; frame: number }) =>
  call<string>("thumb_file_path", args);
export const readMasterPreview = async (args: { driveId: string; key: string; fraction: number }) =>
  "data:image/jpeg;base64," + (await call<string>("read_master_preview", args));

const JPEG_DATA = "data:image/jpeg;base64,";

/** A frame as a data address, the hi-res still first when preferred; null on any failure. */
export async function frameImage(
  driveId: string,
  captureId: string,
  key: string,
  frame: number,
  preferHires = false,
): Promise<string | null> {
  try {
    let data: string | null = null;
    if (preferHires) data = await readThumbHires(driveId, captureId, key, frame).catch(() => null);
    if (!data) data = await readThumb(driveId, captureId, key, frame);
    return data ? JPEG_DATA + data : null;
  } catch {
    return null;
  }
}

const HIRES_EDGES: Record<string, number> = { "720p": 1280, "1080p": 1920, "4k": 3840, full: 6144 };
/** The long edge in pixels of a hi-res size name; undefined for other names. */
export function hiresLongEdge(name: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(HIRES_EDGES, name) ? HIRES_EDGES[name] : undefined;
}

/** Asks the user for one folder; null when they cancel. */
export async function pickFolder(title: string): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { options: { title, directory: true, multiple: false } });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

/** The pages' size format ("999 B", "1.0 KB", "15 MB", "2500 TB"). */
export const formatBytes = formatSize;

export interface ClipStills {
  capture: CaptureIndex;
  entry: ClipEntry;
}

const originalsByList = new WeakMap<readonly CaptureIndex[], OriginalsIndex>();
function originalsOf(captures: readonly CaptureIndex[]): OriginalsIndex {
  let idx = originalsByList.get(captures);
  if (!idx) {
    idx = buildOriginalsIndex(captures.flatMap((c) => (c.clips ?? []).map((e) => e.path)).filter((p) => !isProxy(p)));
    originalsByList.set(captures, idx);
  }
  return idx;
}

function searchPath(captures: readonly CaptureIndex[], path: string, scanId: string | null | undefined): ClipStills | null {
  const order = scanId ? [...captures.filter((c) => c.scanId === scanId), ...captures] : captures;
  for (const capture of order) {
    const entry = (capture.clips ?? []).find((e) => e.path === path);
    if (entry) return { capture, entry };
  }
  return null;
}

/**
 * The stills of a clip: its own entry (the path, a RED clip's first segment, the folder of an
 * image sequence) when it has frames, else the original's entry of a proxy when that has
 * frames, else the own entry without frames, else null. The scan's own capture is searched first.
 */
export function findClipStills(captures: readonly CaptureIndex[], treePath: string, scanId?: string | null): ClipStills | null {
  let own: ClipStills | null = null;
  for (const p of pathVariants(treePath)) {
    own = searchPath(captures, p, scanId);
    if (own) break;
  }
  if (own && own.entry.frames > 0) return own;
  if (isProxy(treePath)) {
    const original = originalOf(treePath, originalsOf(captures));
    if (original !== null) {
      const hit = searchPath(captures, original, scanId);
      if (hit && hit.entry.frames > 0) return hit;
    }
  }
  return own;
}
