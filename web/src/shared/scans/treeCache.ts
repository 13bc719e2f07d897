// The pages' client of the tree cache on the Mac (one payload per scan id), and the cache-first
// read of a scan's file tree: the cache, else the hosted row or its gzip object in storage, which
// is then kept in the cache.
import { hosted, downloadObject, unwrap } from "../hosted";
import { invoke } from "../shell";
import { answerText } from "../localscan";
import { bytesToBase64 } from "../stills/cloud";
import type { FileNode } from "../verify/tree";

export const TREE_BUCKET = "drive-trees";

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
let call: Call = (cmd, args) => invoke(cmd, args ?? {});
/** Replaces the command caller (tests); answers the restore. */
export function setTreeCacheInvoke(fn: Call): () => void {
  const before = call;
  call = fn;
  return () => {
    call = before;
  };
}

export interface CachedScan {
  tree: FileNode | null;
  fileCount: number;
  totalBytes: number;
  scannedAt: string | null;
  queued: false;
}

export async function treeCacheRead(key: string): Promise<string | null> {
  try {
    const text = answerText(await call("tree_cache_read", { key }));
    return text === "" ? null : text;
  } catch {
    return null;
  }
}
export async function treeCacheHas(key: string): Promise<boolean> {
  try {
    return (await call("tree_cache_has", { key })) === true;
  } catch {
    return false;
  }
}
export async function treeCacheWrite(key: string, payload: string): Promise<void> {
  await call("tree_cache_write", { key, payload }).catch(() => undefined);
}
/**
 * Writes the payload `before` + the gunzipped text of `gzip` + `after` on the Mac, without the
 * text passing through the page. False when nothing was written: the bytes are not one gzip
 * member of UTF-8 text, or the agent has no such command; the caller then writes the text.
 */
export async function treeCacheWriteGzip(key: string, gzip: Uint8Array, before: string, after: string): Promise<boolean> {
  if (!isGzip(gzip)) return false;
  const fast = (gzip as Uint8Array & { toBase64?: () => string }).toBase64;
  const text = fast ? fast.call(gzip) : bytesToBase64(gzip);
  try {
    return (await call("tree_cache_write_gzip", { key, gzip: text, before, after })) === true;
  } catch {
    return false;
  }
}
export async function treeCacheView(key: string, minBytes: number): Promise<string | null> {
  try {
    const text = answerText(await call("tree_cache_view", { key, minBytes }));
    return text === "" ? null : text;
  } catch {
    return null;
  }
}
export async function treeCacheFolder(key: string, path: string): Promise<unknown> {
  return JSON.parse(answerText(await call("tree_cache_folder", { key, path })));
}
export async function treeCacheSearch(key: string, query: string): Promise<unknown> {
  return JSON.parse(answerText(await call("tree_cache_search", { key, query })));
}

/** The JSON text of a cache payload for a scan. */
export function scanPayload(tree: unknown, fileCount: number, totalBytes: number, scannedAt: string | null): string {
  return JSON.stringify({ tree: tree ?? null, fileCount, totalBytes, scannedAt, queued: false });
}

/** Whether bytes begin with the gzip magic. */
export function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
}

/** Bytes of a stored object as text: gunzipped when they begin with the gzip magic, else as they are. */
export async function objectText(bytes: Uint8Array): Promise<string> {
  if (isGzip(bytes)) {
    const stream = new Blob([bytes as BlobPart]).stream().pipeThrough(new DecompressionStream("gzip"));
    return await new Response(stream).text();
  }
  return new TextDecoder().decode(bytes);
}

/** Gzip of a text; the plain bytes where the runtime has no compression stream. */
export async function gzipText(text: string): Promise<Uint8Array> {
  const plain = new TextEncoder().encode(text);
  if (typeof CompressionStream === "undefined") return plain;
  const stream = new Blob([plain as BlobPart]).stream().pipeThrough(new CompressionStream("gzip"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

interface HostedScanRow {
  id: string;
  file_tree: FileNode | null;
  tree_storage_path: string | null;
  file_count: number | null;
  total_bytes: number | null;
  scanned_at: string | null;
}

/** The scan's payload fetched from the hosted service (row, else its stored object), or null when it has no row. */
export async function fetchHostedScan(scanId: string): Promise<CachedScan | null> {
  const rows = unwrap(
    await hosted().from("drive_scans").select("id,file_tree,tree_storage_path,file_count,total_bytes,scanned_at").eq("id", scanId).limit(1),
  ) as HostedScanRow[];
  const row = rows[0];
  if (!row) return null;
  let tree = row.file_tree ?? null;
  if (!tree && row.tree_storage_path) tree = JSON.parse(await objectText(await downloadObject(TREE_BUCKET, row.tree_storage_path)));
  return { tree, fileCount: row.file_count ?? 0, totalBytes: row.total_bytes ?? 0, scannedAt: row.scanned_at ?? null, queued: false };
}

/**
 * A scan's tree, cache first; what is fetched from the hosted service is written to the cache.
 * Fails when the hosted read fails; null when the scan has no tree anywhere.
 */
export async function loadScanTree(scanId: string): Promise<FileNode | null> {
  const cached = await treeCacheRead(scanId);
  if (cached) {
    try {
      const p = JSON.parse(cached) as { tree?: FileNode | null };
      if (p && p.tree) return p.tree;
    } catch {
      // an unreadable payload is fetched again
    }
  }
  const scan = await fetchHostedScan(scanId);
  if (!scan) return null;
  if (scan.tree) await treeCacheWrite(scanId, scanPayload(scan.tree, scan.fileCount, scan.totalBytes, scan.scannedAt));
  return scan.tree;
}
