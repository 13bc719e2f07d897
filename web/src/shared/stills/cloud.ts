// The hosted side of cloud stills as the sync uses it: the manifest table "drive_thumbnails",
// its procedures, and the bucket "drive-thumbnails". One object gathers the calls so that the
// sync's runs can be driven against a stand-in of it.
import { hosted, listObjects, removeObjects, rpc, signedUrls, toHostedError, uploadObject } from "../hosted";
import { isUuid } from "../drives/records";

export const BUCKET = "drive-thumbnails";
export const MANIFEST = "drive_thumbnails";
const PAGE = 1000;

export interface ManifestItem {
  tree_path: string;
  clip_key: string;
  frame: number;
  storage_path: string;
  bytes: number;
  meta: unknown;
}

export interface RecordAnswer {
  accepted?: { storage_path: string }[];
  skipped?: number;
  replaced_storage_paths?: string[];
}

export interface ManifestRow {
  tree_path: string;
  frame: number;
  storage_path: string;
  meta?: unknown;
  clip_key?: string | null;
  capture_id?: string;
  created_at?: string;
}

export interface CloudService {
  quotaStatus(driveId: string): Promise<{ bytes_remaining?: number; bytes_quota?: number }>;
  recordThumbnails(
    driveId: string,
    scanId: string | null,
    captureId: string,
    items: ManifestItem[],
    replace: boolean,
  ): Promise<RecordAnswer>;
  /** Every manifest row matching the filters, read in pages of 1,000 ordered as given. */
  manifestRows(columns: string, filters: Record<string, string>, order: string[]): Promise<ManifestRow[]>;
  deleteRows(filters: Record<string, string | number>, storagePaths?: string[]): Promise<void>;
  /** The bucket's objects of a capture; raises when no listing works. */
  captureObjects(driveId: string, captureId: string, log: (line: string) => void): Promise<string[]>;
  upload(path: string, bytes: Uint8Array): Promise<void>;
  remove(paths: string[]): Promise<void>;
  /** Signed addresses valid for the given seconds, by path (null where one could not be made). */
  sign(paths: string[], seconds: number): Promise<Map<string, string | null>>;
  fetchBytes(url: string, signal: AbortSignal): Promise<Uint8Array | null>;
  dismissHint(key: string): Promise<void>;
}

const PLACEHOLDER = ".emptyFolderPlaceholder";

export const hostedCloud: CloudService = {
  quotaStatus: (driveId) => rpc("thumbnail_quota_status", { p_drive_id: driveId }),
  recordThumbnails: (driveId, scanId, captureId, items, replace) =>
    rpc<RecordAnswer>("record_thumbnails", {
      p_drive_id: driveId,
      p_scan_id: scanId,
      p_capture_id: captureId,
      p_items: items,
      ...(replace ? { p_replace: true } : {}),
    }),
  async manifestRows(columns, filters, order) {
    const out: ManifestRow[] = [];
    for (let from = 0; ; from += PAGE) {
      let q = hosted().from(MANIFEST).select(columns);
      for (const [k, v] of Object.entries(filters)) q = q.eq(k, v);
      for (const o of order) q = q.order(o, { ascending: true });
      const { data, error } = await q.range(from, from + PAGE - 1);
      if (error) throw toHostedError(error);
      const rows = (data ?? []) as unknown as ManifestRow[];
      out.push(...rows);
      if (rows.length < PAGE) return out;
    }
  },
  async deleteRows(filters, storagePaths) {
    let q = hosted().from(MANIFEST).delete();
    for (const [k, v] of Object.entries(filters)) q = q.eq(k, v);
    if (storagePaths) q = q.in("storage_path", storagePaths);
    const { error } = await q;
    if (error) throw toHostedError(error);
  },
  async captureObjects(driveId, captureId, log) {
    if (isUuid(driveId)) {
      try {
        const listed = await rpc<unknown>("thumbnail_capture_objects", { p_drive_id: driveId, p_capture_id: captureId });
        if (Array.isArray(listed) && listed.every((x) => typeof x === "string")) {
          return (listed as string[]).filter((p) => !p.endsWith("/" + PLACEHOLDER));
        }
      } catch {
        // falls through to paging the bucket
      }
      log("[cloud-thumbs] indexed listing unavailable, paging the bucket");
    }
    const prefix = `${driveId}/${captureId}`;
    const out: string[] = [];
    for (let page = 0; ; page++) {
      if (page >= 1000) throw new Error(`listing ${prefix} exceeded 1000 pages`);
      const items = await listObjects(BUCKET, prefix, PAGE, page * PAGE);
      if (items.length === 0) return out;
      for (const o of items) if (o.name !== PLACEHOLDER) out.push(`${prefix}/${o.name}`);
    }
  },
  upload: (path, bytes) => uploadObject(BUCKET, path, bytes, { contentType: "image/webp", upsert: true }),
  remove: (paths) => removeObjects(BUCKET, paths),
  sign: (paths, seconds) => signedUrls(BUCKET, paths, seconds),
  async fetchBytes(url, signal) {
    const r = await fetch(url, { signal });
    if (!r.ok) return null;
    return new Uint8Array(await r.arrayBuffer());
  },
  dismissHint: async (key) => {
    await rpc("dismiss_profile_hint", { p_key: key });
  },
};

/** Runs `work` with a time limit; past it the promise fails with "timeout: " and the label. */
export function withTimeout<T>(work: (signal: AbortSignal) => Promise<T>, ms: number, label: string): Promise<T> {
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      ctl.abort();
      reject(new Error("timeout: " + label));
    }, ms);
  });
  return Promise.race([work(ctl.signal), limit]).finally(() => clearTimeout(timer));
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export { base64Of as bytesToBase64 } from "../shell/files";

/** Splits a list into runs of at most `size`. */
export function chunks<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
