// The pages' client of the local-scan store: This Mac's volume key, saving a scan of a local
// folder with its walk progress, the stored scans of a volume, and the folded view, folder
// listings and name searches of a stored scan (answered by the native side as raw UTF-8 JSON
// bytes, which arrive as an ArrayBuffer and are decoded here).
import { invoke, listen } from "../shell";

export interface LocalScanMeta {
  id: string;
  scannedAt: string;
  fileCount: number;
  folderCount: number;
  totalBytes: number;
  rootPath: string;
  volumeUsedBytes?: number;
}

export interface Folded {
  count: number;
  bytes: number;
  byExt: Record<string, [number, number]>;
  dataless?: number;
}

export interface OutNode {
  name: string;
  kind: "file" | "directory";
  size?: number;
  lastModified?: number;
  checksum?: string;
  algo?: string;
  dataless?: boolean;
  unreadable?: boolean;
  children?: OutNode[];
  folded?: Folded;
}

export interface SearchResult {
  tree: OutNode | null;
  total: number;
  bytes: number;
}

// What the pages show of a loaded scan.
export interface LocalScanView {
  tree: OutNode | null;
  fileCount: number;
  totalBytes: number;
  scannedAt: string | null;
  queued: false;
  unreadableFolders: number;
}

export interface WalkProgress {
  files: number;
  folders: number;
  bytes: number;
  currentPath: string;
  phase: string;
}

export interface DetectedDrive {
  name: string;
  mount_point: string;
  volume_uuid?: string | null;
  [key: string]: unknown;
}

// The UTF-8 text of a raw-bytes answer (an ArrayBuffer); empty for any other value.
export function answerText(answer: unknown): string {
  return answer instanceof ArrayBuffer ? new TextDecoder("utf-8").decode(answer) : "";
}

export function detectThisMac(): Promise<DetectedDrive | null> {
  return invoke<DetectedDrive | null>("detect_local_drive").catch(() => null);
}

// This Mac's volume key: its volume UUID, or "local" when it has none.
export function thisMacVolumeKey(drive: DetectedDrive | null): string {
  return drive?.volume_uuid || "local";
}

// Walks and saves the folder; null when the walk was stopped. The id is the start time in
// milliseconds, the stamp the same instant in ISO 8601 (UTC).
export async function analyseAndSave(
  volumeKey: string,
  path: string,
  onProgress: (p: WalkProgress) => void,
): Promise<LocalScanMeta | null> {
  const unlisten = await listen<WalkProgress>("snapshot://progress", (e) => onProgress(e.payload));
  const now = Date.now();
  try {
    return await invoke<LocalScanMeta | null>("analyze_and_save", {
      path,
      volumeKey,
      id: String(now),
      scannedAt: new Date(now).toISOString(),
    });
  } finally {
    await unlisten();
  }
}

export function volumeUsedBytes(path: string): Promise<number | null> {
  return invoke<number | null>("volume_used_bytes", { path }).catch(() => null);
}

export function listScans(volumeKey: string): Promise<LocalScanMeta[]> {
  return invoke<LocalScanMeta[]>("list_local_scans", { volumeKey }).catch(() => []);
}

export function openSpaceMap(volumeKey: string, walkPath: string, title: string, scanId?: string): Promise<void> {
  return invoke<void>("open_space_map_local", { volumeKey, walkPath, title, scanId: scanId ?? null });
}

// The folded view of a scan (the newest when no id is given); null when there is none or the
// call fails. A body that is not JSON is a failure of its own.
export async function loadScan(volumeKey: string, scanId?: string | null): Promise<LocalScanView | null> {
  let id = scanId ?? null;
  if (!id) {
    const rows = await listScans(volumeKey);
    if (rows.length === 0) return null;
    id = rows[0].id;
  }
  let answer: unknown;
  try {
    answer = await invoke("load_local_scan", { volumeKey, id });
  } catch {
    return null;
  }
  const v = JSON.parse(answerText(answer)) as Partial<{
    tree: OutNode | null;
    fileCount: number;
    totalBytes: number;
    scannedAt: string | null;
    unreadableFolders: number;
  }>;
  return {
    tree: v.tree ?? null,
    fileCount: v.fileCount ?? 0,
    totalBytes: v.totalBytes ?? 0,
    scannedAt: v.scannedAt ?? null,
    queued: false,
    unreadableFolders: v.unreadableFolders ?? 0,
  };
}

// The files the folded view of the folder at `path` leaves out.
export async function foldedFiles(volumeKey: string, scanId: string, path: string): Promise<OutNode[]> {
  return JSON.parse(answerText(await invoke("local_scan_folder", { volumeKey, id: scanId, path }))) as OutNode[];
}

export async function searchScan(volumeKey: string, scanId: string, query: string): Promise<SearchResult> {
  return JSON.parse(answerText(await invoke("search_local_scan", { volumeKey, id: scanId, query }))) as SearchResult;
}
