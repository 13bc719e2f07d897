// Bringing cloud stills onto this Mac: the plan of what a drive's manifest holds that the local
// library lacks (pure), the drive download of the sweep (batches of 24, a breaker after five
// failed fetches) and the path download of the still viewer (a cached manifest index per drive).
import { invoke } from "../shell";
import { getCloudIndex, putCloudIndex } from "./cloudIndexCache";
import { bytesToBase64, chunks, hostedCloud, withTimeout, type CloudService, type ManifestRow } from "./cloud";
import { pathVariants } from "./proxies";
import { stops } from "./stops";
import type { CaptureIndex } from "./store";

export const DOWNLOADS_IN_FLIGHT = 3;
export const DOWNLOAD_BATCH = 24;
export const FETCH_MS = 30_000;
export const LINK_SECONDS = 3600;

export interface DownloadOutcome {
  downloaded: number;
  skipped: number;
  dangling: number;
  cancelled: boolean;
  aborted: boolean;
}

export interface PlannedFrame {
  treePath: string;
  key: string;
  frame: number;
  storagePath: string;
  meta: unknown;
}

export interface PlannedCapture {
  captureId: string;
  capturedAt: string | null;
  frames: PlannedFrame[];
}

const isAbs = (p: string) => p.startsWith("/");

/** Prefixes of absolute tree paths, each with the root name it stands for, learnt from twin rows. */
export function learnPrefixes(rows: readonly ManifestRow[]): Map<string, string> {
  const firsts = new Map<string, { abs?: string; rel?: string }>();
  for (const r of rows) {
    const id = `${r.clip_key ?? ""}\u0000${r.frame}`;
    const f = firsts.get(id) ?? {};
    if (isAbs(r.tree_path)) f.abs ??= r.tree_path;
    else f.rel ??= r.tree_path;
    firsts.set(id, f);
  }
  const out = new Map<string, string>();
  for (const { abs, rel } of firsts.values()) {
    if (!abs || !rel) continue;
    const slash = rel.indexOf("/");
    if (slash <= 0) continue;
    const root = rel.slice(0, slash);
    const rest = rel.slice(slash + 1);
    if (!abs.endsWith("/" + rest)) continue;
    const prefix = abs.slice(0, abs.length - rest.length - 1);
    if (prefix === "/" + root || prefix.endsWith("/" + root)) out.set(prefix, root);
  }
  return out;
}

/** A tree path in the library's relative form, or null when it cannot be made relative. */
export function relativePath(path: string, prefixes: ReadonlyMap<string, string>): string | null {
  if (!isAbs(path)) return path;
  let best: string | null = null;
  for (const p of prefixes.keys()) {
    if ((path === p || path.startsWith(p + "/")) && (best === null || p.length > best.length)) best = p;
  }
  if (best !== null) return path === best ? prefixes.get(best)! : prefixes.get(best)! + path.slice(best.length);
  if (path.startsWith("/Volumes/")) return path.slice("/Volumes/".length);
  return null;
}

/** What to fetch: per capture the frames the manifest lists and the local capture lacks. */
export function planDownload(rows: readonly ManifestRow[], local: readonly CaptureIndex[]): PlannedCapture[] {
  const counts = new Map<string, Map<string, number>>();
  for (const c of local) {
    const m = new Map<string, number>();
    for (const e of c.clips ?? []) m.set(e.key, e.frames ?? 0);
    counts.set(c.captureId, m);
  }
  const prefixes = learnPrefixes(rows);
  const byCapture = new Map<string, { capturedAt: string | null; frames: Map<string, PlannedFrame> }>();
  for (const r of rows) {
    const cid = r.capture_id ?? "";
    let cap = byCapture.get(cid);
    if (!cap) byCapture.set(cid, (cap = { capturedAt: null, frames: new Map() }));
    if (r.created_at && (cap.capturedAt === null || r.created_at < cap.capturedAt)) cap.capturedAt = r.created_at;
    const key = r.clip_key ?? "";
    if (r.frame < 0 || key === "" || !r.storage_path) continue;
    if ((counts.get(cid)?.get(key) ?? 0) >= r.frame + 1) continue;
    const treePath = relativePath(r.tree_path, prefixes);
    if (treePath === null) continue;
    const id = `${key}\u0000${r.frame}`;
    cap.frames.delete(id);
    cap.frames.set(id, { treePath, key, frame: r.frame, storagePath: r.storage_path, meta: r.meta ?? null });
  }
  return [...byCapture.entries()]
    .filter(([, c]) => c.frames.size > 0)
    .map(([captureId, c]) => ({ captureId, capturedAt: c.capturedAt, frames: [...c.frames.values()] }));
}

export interface DownloadDeps {
  cloud: CloudService;
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  log: (line: string) => void;
}

export const defaultDownloadDeps: DownloadDeps = {
  cloud: hostedCloud,
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  log: (line) => console.info(line),
};

/** The bytes of each object in order; null where signing or fetching failed. */
export async function signedDownload(paths: readonly string[], deps: DownloadDeps): Promise<(Uint8Array | null)[]> {
  if (paths.length === 0) return [];
  let links: Map<string, string | null>;
  try {
    links = await deps.cloud.sign([...paths], LINK_SECONDS);
  } catch {
    deps.log("[cloud-thumbs] signing failed");
    return paths.map(() => null);
  }
  const out: (Uint8Array | null)[] = paths.map(() => null);
  let next = 0;
  const worker = async () => {
    for (;;) {
      const i = next++;
      if (i >= paths.length) return;
      const url = links.get(paths[i]);
      if (!url) continue;
      try {
        out[i] = await withTimeout((signal) => deps.cloud.fetchBytes(url, signal), FETCH_MS, paths[i]);
      } catch {
        deps.log("[cloud-thumbs] download failed");
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(DOWNLOADS_IN_FLIGHT, paths.length) }, worker));
  return out;
}

async function localCaptures(driveId: string, deps: DownloadDeps): Promise<CaptureIndex[]> {
  const r = await deps.invoke<CaptureIndex[]>("list_drive_captures", { driveId }).catch(() => []);
  return Array.isArray(r) ? r : [];
}

async function store(driveId: string, cap: PlannedCapture, frames: { f: PlannedFrame; bytes: Uint8Array }[], deps: DownloadDeps) {
  return deps.invoke<{ written: number; skipped: number; failed: number }>("store_cloud_frames", {
    driveId,
    captureId: cap.captureId,
    capturedAt: cap.capturedAt,
    scanId: null,
    frames: frames.map(({ f, bytes }) => ({
      treePath: f.treePath,
      key: f.key,
      frame: f.frame,
      webpBase64: bytesToBase64(bytes),
      meta: f.meta,
    })),
  });
}

const driveRuns = new Map<string, Promise<DownloadOutcome>>();

/** Fetches every frame of a drive that the manifest lists and this Mac lacks (one run per drive). */
export function downloadDrive(driveId: string, deps: DownloadDeps = defaultDownloadDeps): Promise<DownloadOutcome> {
  const had = driveRuns.get(driveId);
  if (had) return had;
  const run = runDriveDownload(driveId, deps).finally(() => driveRuns.delete(driveId));
  driveRuns.set(driveId, run);
  return run;
}

async function runDriveDownload(driveId: string, deps: DownloadDeps): Promise<DownloadOutcome> {
  stops.download = false;
  const out: DownloadOutcome = { downloaded: 0, skipped: 0, dangling: 0, cancelled: false, aborted: false };
  const rows = await deps.cloud.manifestRows(
    "tree_path, frame, storage_path, meta, clip_key, capture_id, created_at",
    { drive_id: driveId },
    ["created_at", "id"],
  );
  if (rows.length === 0) return out;
  const plan = planDownload(rows, await localCaptures(driveId, deps));
  const planned = plan.reduce((n, c) => n + c.frames.length, 0);
  out.skipped = rows.length - planned;
  if (planned === 0) {
    deps.log(`[cloud-thumbs] drive ${driveId} already holds every cloud frame locally`);
    return out;
  }
  for (const cap of plan) {
    if (stops.download) return { ...out, cancelled: true };
    try {
      const objects = new Set(await deps.cloud.captureObjects(driveId, cap.captureId, deps.log));
      const present = cap.frames.filter((f) => objects.has(f.storagePath));
      const dangling = cap.frames.length - present.length;
      if (dangling > 0) {
        out.dangling += dangling;
        out.skipped += dangling;
        deps.log(`[cloud-thumbs] drive ${driveId}: ${dangling} manifest row(s) point at objects that are not in the bucket`);
      }
      cap.frames = present;
    } catch {
      deps.log("[cloud-thumbs] object listing failed (trusting the manifest)");
    }
  }
  deps.log(`[cloud-thumbs] downloading ${plan.reduce((n, c) => n + c.frames.length, 0)} frame(s) for drive ${driveId}`);
  let failures = 0;
  for (const cap of plan) {
    for (const batch of chunks(cap.frames, DOWNLOAD_BATCH)) {
      if (stops.download) return { ...out, cancelled: true };
      const data = await signedDownload(
        batch.map((f) => f.storagePath),
        deps,
      );
      const got: { f: PlannedFrame; bytes: Uint8Array }[] = [];
      batch.forEach((f, i) => {
        const bytes = data[i];
        if (!bytes) {
          failures++;
          if (failures >= 5) out.aborted = true;
        } else {
          failures = 0;
          got.push({ f, bytes });
        }
      });
      if (got.length > 0) {
        try {
          const r = await store(driveId, cap, got, deps);
          out.downloaded += Number(r?.written ?? 0) || 0;
          out.skipped += Number(r?.skipped ?? 0) || 0;
        } catch {
          deps.log("[cloud-thumbs] storing downloaded frames failed");
        }
      }
      if (out.aborted) {
        deps.log("[cloud-thumbs] circuit breaker tripped, aborting download");
        return out;
      }
    }
  }
  if (stops.download) out.cancelled = true;
  return out;
}

// ---- path downloads ----

type ManifestIndex = Map<string, ManifestRow[]>;
const indexFetches = new Map<string, Promise<ManifestIndex>>();

async function manifestIndex(driveId: string, deps: DownloadDeps): Promise<ManifestIndex> {
  const cached = getCloudIndex<ManifestIndex>(driveId);
  if (cached) return cached;
  const inFlight = indexFetches.get(driveId);
  if (inFlight) return inFlight;
  const fetching = (async () => {
    const rows = await deps.cloud.manifestRows("tree_path, frame, storage_path, clip_key, capture_id, created_at", { drive_id: driveId }, [
      "created_at",
      "id",
    ]);
    const idx: ManifestIndex = new Map();
    for (const r of rows) {
      const row = { ...r, meta: null };
      const list = idx.get(r.tree_path);
      if (list) list.push(row);
      else idx.set(r.tree_path, [row]);
    }
    putCloudIndex(driveId, idx);
    return idx;
  })().finally(() => indexFetches.delete(driveId));
  indexFetches.set(driveId, fetching);
  return fetching;
}

/** Fetches the cloud stills of a few clips; answers the number of frames written. */
export async function downloadPaths(
  driveId: string,
  treePaths: readonly string[],
  deps: DownloadDeps = defaultDownloadDeps,
): Promise<number> {
  const idx = await manifestIndex(driveId, deps);
  const rows: ManifestRow[] = [];
  for (const p of treePaths) {
    for (const v of pathVariants(p)) {
      const hit = idx.get(v);
      if (hit && hit.length > 0) {
        rows.push(...hit);
        break;
      }
    }
  }
  if (rows.length === 0) return 0;
  let written = 0;
  for (const cap of planDownload(rows, await localCaptures(driveId, deps))) {
    const data = await signedDownload(
      cap.frames.map((f) => f.storagePath),
      deps,
    );
    const got = cap.frames.flatMap((f, i) => (data[i] ? [{ f, bytes: data[i]! }] : []));
    if (got.length === 0) continue;
    try {
      const r = await store(driveId, cap, got, deps);
      written += Number(r?.written ?? 0) || 0;
    } catch {
      deps.log("[cloud-thumbs] storing downloaded frames failed");
    }
  }
  return written;
}
