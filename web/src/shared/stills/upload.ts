// The capture upload: sends the stills of one local capture to the hosted bucket as WebP and
// records them in the manifest. The plan (what to send fresh, overwrite in place or replace
// clip by clip) and the batching are pure; the run follows the plan with up to six uploads in
// flight, transcoding one batch ahead, and a breaker that ends it after five failures in a row.
import { withKeepAwake } from "../frame/keepAwake";
import { CloudEvent } from "../frame/events";
import { emit, invoke } from "../shell";
import { cachedUpdateRequired } from "../update/gate";
import { writeKey } from "../frame/storage";
import { dropCloudIndex } from "./cloudIndexCache";
import { stops } from "./stops";
import { base64ToBytes, chunks, hostedCloud, withTimeout, type CloudService, type ManifestItem } from "./cloud";
import type { CaptureIndex } from "./store";

export const BATCH = 40;
export const UPLOADS_IN_FLIGHT = 6;
export const ATTEMPT_MS = 30_000;
export const BREAKER = 5;
export const RELEASE_CHUNK = 200;
export const HD_MARK_PREFIX = "fc_cloud_hd_v1:";

export interface UploadRequest {
  driveId: string;
  scanId: string | null;
  captureId: string;
  refreshPaths?: string[];
  refreshSlatePaths?: string[];
  onProgress?: (uploaded: number) => void;
  shouldCancel?: () => boolean;
  allowHdRefresh?: boolean;
}

export interface UploadOutcome {
  uploaded: number;
  skipped: number;
  full: boolean;
  cancelled: boolean;
  aborted: boolean;
  hdRefreshed: boolean;
}

export const emptyOutcome = (): UploadOutcome => ({
  uploaded: 0,
  skipped: 0,
  full: false,
  cancelled: false,
  aborted: false,
  hdRefreshed: false,
});

/** One still of a capture: the clip's tree path, its key, the frame (-1 the slate) and metadata. */
export interface FrameRef {
  treePath: string;
  key: string;
  frame: number;
  meta: unknown;
}

export const frameId = (f: { treePath: string; frame: number }) => `${f.frame}\u0000${f.treePath}`;

/** The bucket path of a still: "<drive>/<capture>/<key>_<frame or slate>.webp". */
export function objectPath(driveId: string, captureId: string, key: string, frame: number): string {
  return `${driveId}/${captureId}/${key}_${frame < 0 ? "slate" : frame}.webp`;
}

/** The stills of a capture in stored order: each clip's slate first, then frames 0 .. n-1. */
export function captureFrames(capture: CaptureIndex): FrameRef[] {
  const out: FrameRef[] = [];
  for (const e of capture.clips ?? []) {
    const meta = e.meta ?? null;
    if (e.slate) out.push({ treePath: e.path, key: e.key, frame: -1, meta });
    for (let n = 0; n < (e.frames ?? 0); n++) out.push({ treePath: e.path, key: e.key, frame: n, meta });
  }
  return out;
}

export interface UploadPlan {
  fresh: FrameRef[];
  overwrite: FrameRef[];
  /** Clips to send again whole, each its frames in order, clips in order of first appearance. */
  refresh: FrameRef[][];
}

/**
 * Decides what to send. `uploaded` holds the frame ids whose object exists; `slateObjects` the
 * manifest's slate object path per tree path (null when the manifest is unknown).
 */
export function planUpload(
  frames: readonly FrameRef[],
  opts: {
    driveId: string;
    captureId: string;
    uploaded: ReadonlySet<string>;
    slateObjects: ReadonlyMap<string, string> | null;
    refreshPaths: Iterable<string>;
    refreshSlatePaths: Iterable<string>;
  },
): UploadPlan {
  const refreshSet = new Set(opts.refreshPaths);
  const slatePaths = new Set(opts.refreshSlatePaths);
  const overwrite: FrameRef[] = [];
  const overwriteIds = new Set<string>();
  for (const f of frames) {
    if (f.frame !== -1 || !slatePaths.has(f.treePath) || refreshSet.has(f.treePath) || !opts.uploaded.has(frameId(f))) continue;
    if (opts.slateObjects?.get(f.treePath) === objectPath(opts.driveId, opts.captureId, f.key, f.frame)) {
      overwrite.push(f);
      overwriteIds.add(frameId(f));
    } else {
      refreshSet.add(f.treePath);
    }
  }
  const byClip = new Map<string, FrameRef[]>();
  const fresh: FrameRef[] = [];
  for (const f of frames) {
    if (refreshSet.has(f.treePath)) {
      const clip = byClip.get(f.treePath);
      if (clip) clip.push(f);
      else byClip.set(f.treePath, [f]);
    } else if (!overwriteIds.has(frameId(f)) && !opts.uploaded.has(frameId(f))) {
      fresh.push(f);
    }
  }
  return { fresh, overwrite, refresh: [...byClip.values()] };
}

export type BatchKind = "fresh" | "overwrite" | "refresh";
export interface Batch {
  kind: BatchKind;
  frames: FrameRef[];
}

/** Packs clips into batches of up to `size` frames without splitting a clip. */
export function packClips(clips: readonly FrameRef[][], size = BATCH): FrameRef[][] {
  const out: FrameRef[][] = [];
  let cur: FrameRef[] = [];
  for (const clip of clips) {
    if (cur.length > 0 && cur.length + clip.length > size) {
      out.push(cur);
      cur = [];
    }
    cur = cur.concat(clip);
  }
  if (cur.length > 0) out.push(cur);
  return out;
}

export function batchesOf(plan: UploadPlan): Batch[] {
  return [
    ...chunks(plan.fresh, BATCH).map((frames) => ({ kind: "fresh" as const, frames })),
    ...chunks(plan.overwrite, BATCH).map((frames) => ({ kind: "overwrite" as const, frames })),
    ...packClips(plan.refresh).map((frames) => ({ kind: "refresh" as const, frames })),
  ];
}

/**
 * In a refresh batch a clip with any frame lacking its WebP is dropped whole. Answers the frames
 * to send (with their WebP) and whether anything was dropped.
 */
export function keepWholeClips<T extends { frame: FrameRef; webp: string | null }>(items: readonly T[]): { send: T[]; dropped: number } {
  const missing = new Set(items.filter((i) => !i.webp).map((i) => i.frame.treePath));
  const send = items.filter((i) => !missing.has(i.frame.treePath));
  return { send, dropped: items.length - send.length };
}

/** The byte count a base64 text decodes to. */
export function decodedLength(b64: string): number {
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return Math.floor((b64.length * 3) / 4) - pad;
}

// ---- the per-capture queue ----

interface QueuedRequest extends UploadRequest {
  epoch: number;
}

/** Merges waiting requests of one capture into one run's request. */
export function mergeRequests(reqs: readonly QueuedRequest[], stopEpoch: () => number): UploadRequest {
  const last = reqs[reqs.length - 1];
  const union = (pick: (r: UploadRequest) => string[] | undefined) => {
    const out: string[] = [];
    const seen = new Set<string>();
    for (const r of reqs) {
      for (const p of pick(r) ?? []) {
        if (seen.has(p)) continue;
        seen.add(p);
        out.push(p);
      }
    }
    return out;
  };
  const scanId = [...reqs].reverse().find((r) => r.scanId !== null && r.scanId !== undefined)?.scanId ?? null;
  return {
    driveId: last.driveId,
    captureId: last.captureId,
    scanId,
    refreshPaths: union((r) => r.refreshPaths),
    refreshSlatePaths: union((r) => r.refreshSlatePaths),
    onProgress: (n) => reqs.forEach((r) => r.onProgress?.(n)),
    shouldCancel: () => reqs.every((r) => r.epoch < stopEpoch() || r.shouldCancel?.() === true),
    allowHdRefresh: !reqs.every((r) => r.allowHdRefresh === false),
  };
}

// ---- the run ----

export interface UploadDeps {
  cloud: CloudService;
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  emit: (event: string, payload: unknown) => void;
  log: (line: string) => void;
  updateRequired: () => boolean;
  keepAwake: <T>(work: () => Promise<T>) => Promise<T>;
}

export const defaultUploadDeps: UploadDeps = {
  cloud: hostedCloud,
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  emit: (event, payload) => void emit(event, payload).catch(() => {}),
  log: (line) => console.info(line),
  updateRequired: cachedUpdateRequired,
  keepAwake: (work) => withKeepAwake(work),
};

function hdMarked(captureId: string): boolean {
  try {
    return globalThis.localStorage.getItem(HD_MARK_PREFIX + captureId) === "1";
  } catch {
    return true;
  }
}

async function runUpload(req: UploadRequest, deps: UploadDeps): Promise<UploadOutcome> {
  stops.upload = false;
  const out = emptyOutcome();
  const cancelled = () => stops.upload || req.shouldCancel?.() === true;
  if (cancelled() || deps.updateRequired()) return { ...out, cancelled: true };
  const { driveId, captureId } = req;

  let quota: { bytes_remaining?: number; bytes_quota?: number };
  try {
    quota = await deps.cloud.quotaStatus(driveId);
  } catch (e) {
    deps.log("[cloud-thumbs] quota preflight failed");
    throw e;
  }
  const remaining = Number(quota?.bytes_remaining ?? 0) || 0;
  deps.log(
    `[cloud-thumbs] preflight drive=${driveId} capture=${captureId} quota=${Number(quota?.bytes_quota ?? 0) || 0} remaining=${remaining}`,
  );
  if (remaining <= 0) return { ...out, full: true };

  const captures = await deps.invoke<CaptureIndex[]>("list_drive_captures", { driveId }).catch(() => [] as CaptureIndex[]);
  const capture = (Array.isArray(captures) ? captures : []).find((c) => c.captureId === captureId);
  if (!capture) {
    deps.log(`[cloud-thumbs] no local capture ${captureId} found for drive ${driveId} (nothing to upload)`);
    return out;
  }
  const frames = captureFrames(capture);

  const hdPaths =
    req.allowHdRefresh === false || hdMarked(captureId) ? [] : (capture.clips ?? []).filter((e) => e.hires === true).map((e) => e.path);
  out.hdRefreshed = hdPaths.length > 0;

  // Resume: what the manifest lists and the bucket holds.
  const uploaded = new Set<string>();
  let manifest: { tree_path: string; frame: number; storage_path: string }[] | null = null;
  try {
    const rows = (
      await deps.cloud.manifestRows("tree_path, frame, storage_path", { drive_id: driveId, capture_id: captureId }, ["id"])
    ).map((r) => ({
      tree_path: r.tree_path,
      frame: r.frame,
      storage_path: r.storage_path ?? "",
    }));
    manifest = rows;
    if (rows.length > 0) {
      let objects: Set<string> | null = null;
      try {
        objects = new Set(await deps.cloud.captureObjects(driveId, captureId, deps.log));
      } catch {
        deps.log("[cloud-thumbs] object listing failed (trusting the manifest)");
      }
      let missing = 0;
      for (const r of rows) {
        if (objects === null || objects.has(r.storage_path)) uploaded.add(frameId({ treePath: r.tree_path, frame: r.frame }));
        else missing++;
      }
      if (missing > 0)
        deps.log(`[cloud-thumbs] capture ${captureId}: re-sending ${missing} frame(s) whose object is missing from the bucket`);
    }
  } catch {
    deps.log("[cloud-thumbs] resume preflight failed (continuing without skip)");
    uploaded.clear();
    manifest = null;
  }
  const slateObjects = manifest === null ? null : new Map(manifest.filter((r) => r.frame === -1).map((r) => [r.tree_path, r.storage_path]));
  const known = manifest === null ? null : new Set(manifest.map((r) => r.storage_path));

  const plan = planUpload(frames, {
    driveId,
    captureId,
    uploaded,
    slateObjects,
    refreshPaths: [...(req.refreshPaths ?? []), ...hdPaths],
    refreshSlatePaths: req.refreshSlatePaths ?? [],
  });
  const batches = batchesOf(plan);
  const total = frames.length;
  const toSend = batches.reduce((n, b) => n + b.frames.length, 0);
  let done = total - toSend;
  const progress = () => deps.emit(CloudEvent.progress, { driveId, done, total });
  progress();

  let incomplete = false;
  const markHd = () => {
    if (out.hdRefreshed && !hdMarked(captureId) && !incomplete) writeKey(HD_MARK_PREFIX + captureId, "1");
  };
  const finish = (o: UploadOutcome) => {
    if (out.uploaded > 0) dropCloudIndex(driveId);
    return o;
  };
  if (toSend === 0) {
    deps.log("[cloud-thumbs] capture already fully synced");
    markHd();
    return finish(out);
  }

  let consecutive = 0;
  let tripped = false;
  const transcode = (b: Batch) =>
    deps
      .invoke<(string | null)[]>("read_thumbs_webp_batch", {
        driveId,
        captureId,
        frames: b.frames.map((f) => ({ key: f.key, frame: f.frame })),
      })
      .then((r) => (Array.isArray(r) ? r : []))
      .catch(() => {
        deps.log("[cloud-thumbs] transcode batch failed");
        return [] as (string | null)[];
      });

  interface Item {
    frame: FrameRef;
    webp: string | null;
    path: string;
    item: ManifestItem;
  }
  const uploadAll = async (items: Item[], onFail?: (it: Item) => Promise<boolean>) => {
    const ok = new Set<string>();
    const resolved = new Set<string>();
    let next = 0;
    const worker = async () => {
      for (;;) {
        if (cancelled() || tripped) return;
        const i = next++;
        if (i >= items.length) return;
        const it = items[i];
        const bytes = base64ToBytes(it.webp!);
        let failed = false;
        for (let attempt = 1; attempt <= 2; attempt++) {
          try {
            await withTimeout(() => deps.cloud.upload(it.path, bytes), ATTEMPT_MS, it.path);
            failed = false;
            break;
          } catch {
            failed = true;
            if (attempt === 2) deps.log("[cloud-thumbs] upload failed");
          }
        }
        if (!failed) {
          consecutive = 0;
          ok.add(it.path);
          resolved.add(it.path);
          out.uploaded++;
          req.onProgress?.(out.uploaded);
        } else {
          consecutive++;
          if (consecutive >= BREAKER && !tripped) {
            tripped = true;
            deps.log("[cloud-thumbs] circuit breaker tripped — aborting sync");
          }
          if (!onFail || (await onFail(it))) resolved.add(it.path);
        }
        done++;
        progress();
      }
    };
    await Promise.all(Array.from({ length: Math.min(UPLOADS_IN_FLIGHT, items.length) }, worker));
    return { ok, resolved };
  };

  const sendFresh = async (items: Item[]): Promise<boolean> => {
    const answer = await deps.cloud.recordThumbnails(
      driveId,
      req.scanId,
      captureId,
      items.map((i) => i.item),
      false,
    );
    const accepted = new Set((answer?.accepted ?? []).map((a) => a.storage_path));
    const take = items.filter((i) => accepted.has(i.path));
    done += items.length - take.length;
    if (items.length > take.length) progress();
    const { resolved } = await uploadAll(take, async (it) => {
      try {
        await deps.cloud.deleteRows({ drive_id: driveId, capture_id: captureId, tree_path: it.frame.treePath, frame: it.frame.frame });
        return true;
      } catch {
        deps.log("[cloud-thumbs] failed to release reservation");
        return false;
      }
    });
    const unresolved = take.filter((i) => !resolved.has(i.path)).map((i) => i.path);
    for (const part of chunks(unresolved, RELEASE_CHUNK)) {
      try {
        await deps.cloud.deleteRows({ drive_id: driveId, capture_id: captureId }, part);
      } catch {
        deps.log(`[cloud-thumbs] failed to release ${part.length} reservations`);
        break;
      }
    }
    const skipped = Number(answer?.skipped ?? 0) || 0;
    out.skipped += skipped;
    return skipped > 0;
  };

  const sendRefresh = async (items: Item[]): Promise<boolean> => {
    const { ok } = await uploadAll(items);
    const clips = new Map<string, Item[]>();
    for (const i of items) clips.set(i.frame.treePath, [...(clips.get(i.frame.treePath) ?? []), i]);
    const complete = [...clips.values()].filter((c) => c.every((i) => ok.has(i.path)));
    if (complete.length < clips.size) incomplete = true;
    const fresh = known === null ? [] : items.filter((i) => ok.has(i.path) && !known.has(i.path)).map((i) => i.path);
    if (complete.length === 0) return false;
    let answer;
    try {
      answer = await deps.cloud.recordThumbnails(
        driveId,
        req.scanId,
        captureId,
        complete.flat().map((i) => i.item),
        true,
      );
    } catch (e) {
      await deps.cloud.remove(fresh).catch(() => {});
      throw e;
    }
    const accepted = new Set((answer?.accepted ?? []).map((a) => a.storage_path));
    const superseded = new Set([...(answer?.replaced_storage_paths ?? []), ...fresh.filter((p) => !accepted.has(p))]);
    for (const p of accepted) superseded.delete(p);
    for (const part of chunks([...superseded], RELEASE_CHUNK)) {
      try {
        await deps.cloud.remove(part);
      } catch {
        deps.log(`[cloud-thumbs] failed to delete ${part.length} superseded object(s)`);
        break;
      }
    }
    const skipped = Number(answer?.skipped ?? 0) || 0;
    out.skipped += skipped;
    if (skipped > 0) incomplete = true;
    return skipped > 0;
  };

  return finish(
    await deps.keepAwake(async () => {
      let pending = transcode(batches[0]);
      for (let bi = 0; bi < batches.length; bi++) {
        const batch = batches[bi];
        const refreshLeft = () => batches.slice(bi).some((b) => b.kind === "refresh");
        if (cancelled()) {
          if (refreshLeft()) incomplete = true;
          done = total;
          progress();
          return { ...out, cancelled: true };
        }
        const webps = await pending;
        if (bi + 1 < batches.length) pending = transcode(batches[bi + 1]);
        let items = batch.frames.map((frame, i) => ({ frame, webp: typeof webps[i] === "string" && webps[i] !== "" ? webps[i] : null }));
        if (batch.kind === "refresh") {
          const kept = keepWholeClips(items);
          if (kept.dropped > 0) incomplete = true;
          done += kept.dropped;
          items = kept.send;
        } else {
          const without = items.filter((i) => !i.webp).length;
          done += without;
          items = items.filter((i) => i.webp);
        }
        if (items.length < batch.frames.length) progress();
        const ready: Item[] = items.map(({ frame, webp }) => {
          const path = objectPath(driveId, captureId, frame.key, frame.frame);
          return {
            frame,
            webp,
            path,
            item: {
              tree_path: frame.treePath,
              clip_key: frame.key,
              frame: frame.frame,
              storage_path: path,
              bytes: decodedLength(webp!),
              meta: frame.meta ?? null,
            },
          };
        });
        let refused = false;
        if (ready.length > 0) {
          if (batch.kind === "fresh") refused = await sendFresh(ready);
          else if (batch.kind === "refresh") refused = await sendRefresh(ready);
          else await uploadAll(ready);
        }
        if (tripped) {
          if (refreshLeft()) incomplete = true;
          done = total;
          progress();
          return { ...out, aborted: true };
        }
        if (refused) {
          done = total;
          progress();
          return { ...out, full: true };
        }
      }
      if (cancelled()) {
        done = total;
        progress();
        return { ...out, cancelled: true };
      }
      markHd();
      done = total;
      progress();
      return { ...out };
    }),
  );
}

const running = new Map<string, { waiting: (QueuedRequest & { settle: [(o: UploadOutcome) => void, (e: unknown) => void] })[] }>();

/**
 * Uploads a capture's stills. One run per capture at a time: requests that arrive meanwhile wait
 * and are merged into one further run, whose outcome settles them all.
 */
export function uploadCapture(req: UploadRequest, deps: UploadDeps = defaultUploadDeps): Promise<UploadOutcome> {
  const queued: QueuedRequest = { ...req, epoch: stops.epoch };
  const slot = running.get(req.captureId);
  if (slot) {
    return new Promise((resolve, reject) => slot.waiting.push({ ...queued, settle: [resolve, reject] }));
  }
  const mine = { waiting: [] as (QueuedRequest & { settle: [(o: UploadOutcome) => void, (e: unknown) => void] })[] };
  running.set(req.captureId, mine);
  const first = mergeRequests([queued], () => stops.epoch);
  const drain = async (r: UploadRequest): Promise<UploadOutcome> => {
    try {
      return await runUpload(r, deps);
    } finally {
      const next = mine.waiting.splice(0);
      if (next.length === 0) running.delete(req.captureId);
      else {
        const merged = mergeRequests(next, () => stops.epoch);
        drain(merged).then(
          (o) => next.forEach((n) => n.settle[0](o)),
          (e) => next.forEach((n) => n.settle[1](e)),
        );
      }
    }
  };
  return drain(first);
}
