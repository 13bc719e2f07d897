// The capture runner: the snapshot capture (resume, merge or replace, the batch and its events,
// finishing and pruning), the contact-sheet capture's entry, look previews that store nothing,
// and cancel-all.
import { invoke, listen } from "../shell";
import type { FileNode } from "../verify/tree";
import { finishPartialCapture, listDriveCaptures, partialCapture, pruneDriveCaptures, hiresLongEdge as tierEdge } from "../stills/store";
import { stopAll } from "../stills/stops";
import { absolutePath, collectClips, CONTAINER_VIDEO, isVideoClip, type ClipCandidate } from "./clips";
import { resolveLooks, type LookGroup, type ResolvedLook } from "./groups";
import { entryFor, needsRecapture, resumeDecision, type StoredCapture } from "./resume";
import type { CaptureOptions } from "./plans";
import { defaultSourceSpace } from "../looks/looks";
import { whileHoldingUpdates } from "../update/holds";

/** What a stills capture is called while it holds automatic updates off. */
const CAPTURE_HOLD = "A stills capture";

export interface SlateSummary {
  found: number;
  probed: number;
  failed: number;
  gaveUp: number;
}

export interface SnapshotCaptureInput {
  driveId: string;
  mount: string;
  tree: FileNode | null | undefined;
  scanId: string | null;
  options: CaptureOptions;
  solidState?: boolean;
  onStatus?: (text: string) => void;
  onProgress?: (done: number, total: number, slateOnly: boolean) => void;
}

export interface SnapshotCaptureResult {
  clipCount: number;
  storedCount: number;
  captureId: string;
  recapturedPaths: string[];
  refreshedSlatePaths: string[];
  cancelled: boolean;
  slates: SlateSummary | null;
}

interface BatchResult {
  path?: string;
  treePath?: string;
  error?: string | null;
  slateOnly?: boolean;
  frames?: unknown[];
  hiresFrames?: unknown[];
}

/** A clip request of the batch, with its look. */
export function clipRequest(mount: string, c: ClipCandidate, look: ResolvedLook | null, poster?: number): Record<string, unknown> {
  const r: Record<string, unknown> = {
    path: absolutePath(mount, c.path),
    decoder: c.decoder,
    treePath: c.path,
    size: c.size,
    mtime: c.mtime,
  };
  if (look) {
    r.lut = look.lut;
    r.colorMode = look.colorMode;
    if (look.sourceColorSpace) r.sourceColorSpace = look.sourceColorSpace;
    if (look.anamorphic) r.anamorphic = look.anamorphic;
  }
  if (poster !== undefined) r.posterFraction = poster;
  return r;
}

const newCaptureId = (scanId: string | null) => scanId ?? "local-" + crypto.randomUUID();
const ensureTools = () => Promise.allSettled([invoke("ensure_ffmpeg"), invoke("ensure_ffprobe")]);

async function cancelledNow(): Promise<boolean> {
  try {
    return (await invoke<boolean>("thumbnails_cancelled")) === true;
  } catch {
    return false;
  }
}

/** Captures a drive's stills after its snapshot, adding to, resuming or replacing earlier ones. */
export async function snapshotCapture(i: SnapshotCaptureInput): Promise<SnapshotCaptureResult> {
  const { clips } = collectClips(i.tree, { skipProxies: true });
  let captureId = newCaptureId(i.scanId);
  if (clips.length === 0)
    return { clipCount: 0, storedCount: 0, captureId, recapturedPaths: [], refreshedSlatePaths: [], cancelled: false, slates: null };
  const opt = i.options;
  let framesPerClip = opt.framesPerClip ?? 3;
  const replaceAsked = opt.replace === true;
  const hires = opt.hiresTier ? tierEdge(opt.hiresTier) : undefined;
  const { luts, looks } = resolveLooks(opt.groups, clips);
  const lookOf = new Map(clips.map((c, k) => [c.path, looks[k]]));

  // Every earlier capture is listed, a replace too: their hand-picked poster positions go with
  // the batch, so the new capture keeps them before the old ones are pruned.
  const listed: StoredCapture[] = await listDriveCaptures(i.driveId).catch(() => [] as StoredCapture[]);
  const posters = new Map<string, number>();
  for (const cap of listed)
    for (const e of cap.clips ?? [])
      if (typeof e.posterFraction === "number" && !posters.has(e.path)) posters.set(e.path, e.posterFraction);
  const partial = (await partialCapture(i.driveId).catch(() => null)) as StoredCapture | null;
  const d = resumeDecision(partial, listed, replaceAsked);

  let capture = clips;
  let merge = false;
  let recaptured: string[] = replaceAsked ? clips.map((c) => c.path) : [];
  let slateOnly: ClipCandidate[] = [];
  let refreshedSlates: string[] = [];
  if (d.target) {
    const t = d.target;
    captureId = t.captureId;
    merge = true;
    const targetFrames = typeof t.framesPerClip === "number" ? t.framesPerClip : 0;
    if (opt.onlyNew) {
      capture = clips.filter((c) => !entryFor(t, c.path));
      framesPerClip = Math.max(framesPerClip, targetFrames);
    } else {
      capture = clips.filter((c) =>
        needsRecapture({
          clip: c,
          look: lookOf.get(c.path)!,
          entry: entryFor(t, c.path),
          anamorphic: opt.anamorphic,
          framesPerClip,
          hiresLongEdge: hires,
          targetFrames,
        }),
      );
    }
    if (opt.detectSlate) {
      const taking = new Set(capture.map((c) => c.path));
      slateOnly = clips.filter((c) => {
        if (!isVideoClip(c) || taking.has(c.path)) return false;
        const e = entryFor(t, c.path);
        if (!e) return false;
        const det = typeof e.slateDetector === "number" ? e.slateDetector : 0;
        return det < 2 || (e.slate == null && e.slateProbed == null);
      });
      refreshedSlates = slateOnly.filter((c) => entryFor(t, c.path)?.slate != null).map((c) => c.path);
    }
    recaptured = d.refreshAll ? clips.map((c) => c.path) : capture.filter((c) => entryFor(t, c.path)).map((c) => c.path);
  }
  const done = (storedCount: number, cancelled: boolean, slates: SlateSummary | null): SnapshotCaptureResult => ({
    clipCount: clips.length,
    storedCount,
    captureId,
    recapturedPaths: recaptured,
    refreshedSlatePaths: refreshedSlates,
    cancelled,
    slates,
  });

  if (capture.length === 0 && slateOnly.length === 0) {
    if (d.resumed) {
      await finishPartialCapture(i.driveId, captureId).catch((e) => console.warn("[thumbstore] finish failed", e));
      await pruneDriveCaptures(i.driveId, captureId).catch((e) => console.warn("[thumbstore] prune failed", e));
    }
    return done(0, false, null);
  }
  if (capture.some((c) => CONTAINER_VIDEO.has(c.ext)) || slateOnly.length > 0) {
    i.onStatus?.("Preparing video decoder…");
    await ensureTools();
  }
  const onlySlates = capture.length === 0;
  let slates: SlateSummary | null = null;
  const offs = await Promise.all([
    listen<{ done: number; total: number }>("thumbnails://progress", (e) =>
      i.onProgress?.(e.payload?.done ?? 0, e.payload?.total ?? 0, onlySlates),
    ),
    listen<SlateSummary>("thumbnails://slates", (e) => {
      slates = e.payload ?? null;
    }),
  ]);
  let results: BatchResult[];
  try {
    const requests = [
      ...capture.map((c) => clipRequest(i.mount, c, lookOf.get(c.path)!, posters.get(c.path))),
      ...slateOnly.map((c) => ({ ...clipRequest(i.mount, c, null, posters.get(c.path)), slateOnly: true })),
    ];
    const args: Record<string, unknown> = {
      clips: requests,
      luts,
      framesPerClip,
      returnFrames: false,
      anamorphic: opt.anamorphic,
      detectSlate: opt.detectSlate ?? false,
      persist: { driveId: i.driveId, captureId, scanId: i.scanId, capturedAt: new Date().toISOString(), merge, replace: d.replace },
    };
    if (hires !== undefined) args.hiresLongEdge = hires;
    if (!i.solidState) args.concurrency = 2;
    results = (await whileHoldingUpdates(CAPTURE_HOLD, () => invoke<BatchResult[]>("generate_thumbnails", args))) ?? [];
  } finally {
    for (const off of offs) await off();
  }
  const stored = results.filter((r) => !r.error && !r.slateOnly).length;
  const cancelled = await cancelledNow();
  if ((replaceAsked || d.resumed) && !cancelled && stored > 0) {
    try {
      const n = await pruneDriveCaptures(i.driveId, captureId);
      if (n > 0) console.info("[thumbstore] pruned " + n + " superseded capture(s)");
    } catch (e) {
      console.warn("[thumbstore] prune failed", e);
    }
  }
  return done(stored, cancelled, slates);
}

/** `probe_clip_meta`'s answer, a list of {treePath, meta}, as tree path → metadata (clips without any left out). */
export function probedByPath(answer: unknown): Map<string, Record<string, unknown>> {
  const out = new Map<string, Record<string, unknown>>();
  if (!Array.isArray(answer)) return out;
  for (const r of answer) {
    const meta = r?.meta;
    if (typeof r?.treePath === "string" && meta && typeof meta === "object" && !Array.isArray(meta))
      out.set(r.treePath, meta as Record<string, unknown>);
  }
  return out;
}

let toolsOnce: Promise<unknown> | null = null;

/**
 * Look previews, stored nowhere: tree path → base64 JPEG (the hi-res frame when there is one);
 * clips without a good frame land in `failed`.
 */
export async function previewDecode(
  mount: string,
  clips: readonly ClipCandidate[],
  groups: readonly LookGroup[],
  size: "full" | "rail",
  failed: Set<string>,
  opts: { ungraded?: boolean; anamorphic?: string } = {},
): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  if (clips.length === 0) return out;
  if (clips.some((c) => CONTAINER_VIDEO.has(c.ext))) await (toolsOnce ??= ensureTools());
  const gs = opts.ungraded ? groups.map((g) => ({ ...g, lutPath: "" })) : groups;
  const { luts, looks } = resolveLooks(gs, clips);
  const requests = clips.map((c, k) => {
    const r: Record<string, unknown> = {
      path: absolutePath(mount, c.path),
      decoder: c.decoder,
      lut: looks[k].lut,
      colorMode: looks[k].colorMode,
    };
    if (looks[k].sourceColorSpace) r.sourceColorSpace = looks[k].sourceColorSpace;
    if (looks[k].squeeze) r.anamorphic = looks[k].anamorphic;
    return r;
  });
  const args: Record<string, unknown> = {
    clips: requests,
    luts,
    framesPerClip: 1,
    anamorphic: opts.anamorphic,
    preview: true,
    quick: size === "rail",
  };
  if (size !== "rail") args.hiresLongEdge = 1920;
  let results: { error?: string | null; frames?: string[]; hiresFrames?: string[] }[];
  try {
    results = (await invoke<typeof results>("generate_thumbnails", args)) ?? [];
  } catch {
    for (const c of clips) failed.add(c.path);
    return out;
  }
  clips.forEach((c, k) => {
    const r = results[k];
    const img = r && !r.error ? (r.hiresFrames?.[0] ?? r.frames?.[0]) : undefined;
    if (img) out.set(c.path, img);
    else failed.add(c.path);
  });
  return out;
}

/** Stops everything the runner started: the walk, the batch and a running cloud stills sync. */
export async function cancelAllCapture(setStop: () => void): Promise<void> {
  setStop();
  stopAll();
  await Promise.allSettled([invoke("cancel_snapshot"), invoke("cancel_thumbnails")]);
}

export interface SheetClip {
  path: string;
  name: string;
  ext: string;
  frames: string[];
  size: number | null;
  mtime: number | null;
  meta: Record<string, unknown>;
  posterFraction: number | null;
  slate: string | null;
}
export interface ContactSheetInput {
  driveId: string;
  mount: string;
  tree: FileNode | null | undefined;
  reportId: string;
  options: CaptureOptions;
  reuseCaptureId?: string | null;
  max?: number;
  solidState?: boolean;
  cancelled?: () => boolean;
  onStatus?: (text: string) => void;
  onProgress?: (done: number, total: number) => void;
  onFrame?: (name: string, jpegBase64: string) => void;
}
export interface ContactSheetResult {
  sheetData: { folders: { name: string; clips: SheetClip[] }[] } | null;
  clipCount: number;
  decodedCount: number;
  truncated: number;
  cancelled: boolean;
  persistedCaptureId: string | null;
  refreshPaths: string[];
}

async function inBatches<T>(items: readonly T[], size: number, fn: (t: T) => Promise<void>): Promise<void> {
  for (let k = 0; k < items.length; k += size) await Promise.all(items.slice(k, k + size).map(fn));
}

/** The frames of a drive report's contact sheet: stored frames reused where the look allows, the rest decoded. */
export async function contactSheetCapture(i: ContactSheetInput): Promise<ContactSheetResult> {
  const { clips, cut } = collectClips(i.tree, { max: i.max });
  const empty: ContactSheetResult = {
    sheetData: null,
    clipCount: 0,
    decodedCount: 0,
    truncated: cut,
    cancelled: false,
    persistedCaptureId: null,
    refreshPaths: [],
  };
  if (clips.length === 0) return empty;
  if (clips.some((c) => CONTAINER_VIDEO.has(c.ext))) {
    i.onStatus?.("Preparing video decoder…");
    await ensureTools();
  }
  const { luts, looks } = resolveLooks(i.options.groups, clips);
  const framesPerClip = i.options.framesPerClip ?? 3;
  const listed: StoredCapture[] = await listDriveCaptures(i.driveId).catch(() => []);
  const got = new Map<string, { frames: string[]; slate: string | null; meta: Record<string, unknown>; poster: number | null }>();
  const reuse = i.reuseCaptureId && luts.length === 0 ? listed.find((c) => c.captureId === i.reuseCaptureId) : undefined;
  if (i.reuseCaptureId && luts.length === 0 && !reuse) console.info("[thumbs] capture to reuse not found; decoding every clip");
  if (reuse) {
    await inBatches(clips, 24, async (c) => {
      const want = isVideoClip(c) ? framesPerClip : 1;
      const entries = (reuse.clips ?? []).filter((e) => e.path === c.path);
      const e = entries.find((x) => x.frames === want) ?? entries.sort((a, b) => b.frames - a.frames)[0];
      if (!e) return;
      try {
        const frames: string[] = [];
        for (let f = 0; f < e.frames; f++)
          frames.push(await invoke<string>("read_thumb", { driveId: i.driveId, captureId: reuse.captureId, key: e.key, frame: f }));
        const slate = e.slate
          ? await invoke<string>("read_thumb_slate", { driveId: i.driveId, captureId: reuse.captureId, key: e.key }).catch(() => null)
          : null;
        got.set(c.path, {
          frames,
          slate,
          meta: (e.meta ?? {}) as Record<string, unknown>,
          poster: typeof e.posterFraction === "number" ? e.posterFraction : null,
        });
      } catch {
        // an unreadable frame: decoded afresh below
      }
    });
    if (got.size < clips.length) console.info(`[thumbs] reused ${got.size} of ${clips.length} clips`);
  }
  const todo = clips.filter((c) => !got.has(c.path));
  const persistId =
    luts.length === 0
      ? (reuse?.captureId ?? [...listed].sort((a, b) => ((b.capturedAt ?? "") > (a.capturedAt ?? "") ? 1 : -1))[0]?.captureId ?? i.reportId)
      : null;
  if (todo.length > 0) {
    const lookOf = new Map(clips.map((c, k) => [c.path, looks[k]]));
    const offs = await Promise.all([
      listen<{ done: number; total: number }>("thumbnails://progress", (e) => i.onProgress?.(e.payload?.done ?? 0, e.payload?.total ?? 0)),
      listen<{ path?: string; jpegBase64?: string }>("thumbnails://item", (e) => {
        const p = e.payload;
        if (p?.path && p.jpegBase64) i.onFrame?.(p.path.slice(p.path.lastIndexOf("/") + 1), p.jpegBase64);
      }),
    ]);
    try {
      const args: Record<string, unknown> = {
        clips: todo.map((c) => clipRequest(i.mount, c, lookOf.get(c.path)!)),
        luts,
        framesPerClip,
        returnFrames: true,
        anamorphic: i.options.anamorphic ?? "auto",
      };
      if (!i.solidState) args.concurrency = 2;
      if (persistId)
        args.persist = { driveId: i.driveId, captureId: persistId, scanId: null, capturedAt: new Date().toISOString(), merge: true };
      const results =
        (await whileHoldingUpdates(CAPTURE_HOLD, () =>
          invoke<{ treePath?: string; error?: string | null; frames?: string[]; meta?: Record<string, unknown> }[]>(
            "generate_thumbnails",
            args,
          ),
        )) ?? [];
      todo.forEach((c, k) => {
        const r = results[k];
        if (r && !r.error) got.set(c.path, { frames: r.frames ?? [], slate: null, meta: r.meta ?? {}, poster: null });
      });
    } finally {
      for (const off of offs) await off();
    }
  }
  if (i.cancelled?.() || (todo.length > 0 && (await cancelledNow()))) return { ...empty, clipCount: clips.length, cancelled: true };
  // Clips decoded afresh take the slate crop of the first listed capture (a slate already read
  // wins) and the first poster position any capture holds for them.
  const first = listed[0];
  await inBatches(todo, 24, async (c) => {
    const g = got.get(c.path);
    if (!g) return;
    if (g.poster === null) {
      const held = listed.flatMap((cap) => cap.clips ?? []).find((e) => e.path === c.path && typeof e.posterFraction === "number");
      if (held) g.poster = held.posterFraction as number;
    }
    const e = g.slate === null && first ? (first.clips ?? []).find((x) => x.path === c.path && x.slate) : undefined;
    if (!e || !first) return;
    g.slate = await invoke<string>("read_thumb_slate", { driveId: i.driveId, captureId: first.captureId, key: e.key }).catch(() => null);
  });
  i.onStatus?.("Reading clip metadata…");
  const probed = probedByPath(
    await invoke<unknown>("probe_clip_meta", {
      clips: clips.map((c) => ({ path: absolutePath(i.mount, c.path), treePath: c.path, decoder: c.decoder })),
      workers: 6,
      silent: true,
    }).catch(() => []),
  );
  const folders = new Map<string, SheetClip[]>();
  for (const c of clips) {
    const g = got.get(c.path);
    const meta: Record<string, unknown> = { ...(probed.get(c.path) ?? {}) };
    for (const [k, v] of Object.entries(g?.meta ?? {})) if (v !== null && v !== undefined) meta[k] = v;
    if (!meta.colorSpace && defaultSourceSpace(c.decoder)) meta.colorSpace = defaultSourceSpace(c.decoder);
    const list = folders.get(c.dir) ?? [];
    list.push({
      path: c.path,
      name: c.name,
      ext: c.ext,
      frames: g?.frames ?? [],
      size: c.size,
      mtime: c.mtime,
      meta,
      posterFraction: g?.poster ?? null,
      slate: g?.slate ?? null,
    });
    folders.set(c.dir, list);
  }
  const held = reuse ?? listed[0];
  return {
    sheetData: { folders: [...folders].map(([name, cs]) => ({ name, clips: cs })) },
    clipCount: clips.length,
    decodedCount: todo.length,
    truncated: cut,
    cancelled: false,
    persistedCaptureId: persistId,
    refreshPaths: todo.filter((c) => held?.clips?.some((e) => e.path === c.path)).map((c) => c.path),
  };
}
