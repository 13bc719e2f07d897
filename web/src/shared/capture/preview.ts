// The capture panel's look previews: which clips stand for the drive, which clips a group owns,
// the decode cache with its remembered failures, and the schedule of a group's rail images
// (4 clips a call, 4 calls in flight, at most 16 clips, after a pause in the editing); and the
// report wizard's one-clip preview of a group's look.
import { CONTAINER_VIDEO, type ClipCandidate } from "./clips";
import { groupOf, lookKey, type LookGroup } from "./groups";
import { previewDecode } from "./runner";
import type { CaptureIndex } from "../stills/store";

export const SAMPLE_SIZE = 10;
export const RAIL_BATCH = 4;
export const RAIL_IN_FLIGHT = 4;
export const RAIL_MAX = 16;
export const RAIL_DELAY_MS = 220;
export const STORED_MAX = 24;

/**
 * Up to `n` clips spread over the list: one random pick in each of `n` equal slices, a pick
 * already taken moving on to the next clip. Cloud placeholders are left out first.
 */
export function sampleClips(clips: readonly ClipCandidate[], n = SAMPLE_SIZE, random: () => number = Math.random): ClipCandidate[] {
  const list = clips.filter((c) => !c.dataless);
  if (list.length <= n) return list;
  const taken = new Set<number>();
  const out: ClipCandidate[] = [];
  for (let s = 0; s < n; s++) {
    const lo = Math.floor((s * list.length) / n);
    const hi = Math.floor(((s + 1) * list.length) / n);
    let at = lo + Math.min(hi - lo - 1, Math.floor(random() * (hi - lo)));
    while (taken.has(at)) at = (at + 1) % list.length;
    taken.add(at);
    out.push(list[at]);
  }
  return out;
}

/** The clips group `index` of a normalised list owns (a clip belongs to the one group that takes it). */
export function clipsOfGroup(groups: readonly LookGroup[], index: number, clips: readonly ClipCandidate[]): ClipCandidate[] {
  const g = groups[index];
  return g ? clips.filter((c) => groupOf(groups, c) === g) : [];
}

/** The folders and file types the clips come in, for a group's choices. */
export function clipChoices(clips: readonly ClipCandidate[]): { folders: string[]; extensions: string[] } {
  const folders = new Set<string>();
  const exts = new Set<string>();
  for (const c of clips) {
    folders.add(c.dir);
    if (c.ext) exts.add(c.ext);
  }
  return { folders: [...folders].sort(), extensions: [...exts].sort() };
}

/** A decode's cache key: the clip, the look it is rendered with, and the size. */
export function previewKey(
  path: string,
  group: Pick<LookGroup, "lutPath" | "colorMode" | "sourceColorSpace" | "squeeze">,
  size: "full" | "rail" | "before",
): string {
  return JSON.stringify([path, lookKey(group) ?? "", group.squeeze ?? "", size]);
}

/**
 * Decoded previews per clip, look and size; a clip that failed is remembered and never asked
 * again for that look and size.
 */
export class PreviewCache {
  private images = new Map<string, string>();
  private failed = new Set<string>();
  get(key: string): string | undefined {
    return this.images.get(key);
  }
  hasFailed(key: string): boolean {
    return this.failed.has(key);
  }
  /** Whether the key still needs a decode. */
  wants(key: string): boolean {
    return !this.images.has(key) && !this.failed.has(key);
  }
  put(key: string, image: string): void {
    this.images.set(key, image);
  }
  fail(key: string): void {
    this.failed.add(key);
  }
}

/**
 * Runs `decode` over the clips a group's rail still needs (at most `RAIL_MAX`), `RAIL_BATCH` at a
 * time with at most `RAIL_IN_FLIGHT` calls running; stops starting calls once `stopped` answers true.
 */
export async function decodeRail<T>(
  clips: readonly T[],
  decode: (batch: T[]) => Promise<void>,
  stopped: () => boolean = () => false,
): Promise<void> {
  const todo = clips.slice(0, RAIL_MAX);
  const batches: T[][] = [];
  for (let i = 0; i < todo.length; i += RAIL_BATCH) batches.push(todo.slice(i, i + RAIL_BATCH));
  let next = 0;
  const worker = async () => {
    while (next < batches.length && !stopped()) {
      const b = batches[next++];
      await decode(b).catch(() => {});
    }
  };
  await Promise.all(Array.from({ length: Math.min(RAIL_IN_FLIGHT, batches.length) }, worker));
}

/**
 * For a drive that is not connected: the first stored frame of up to `STORED_MAX` of the clips,
 * each from the first listed capture that holds it. Answers clip path → capture id and key.
 */
export function storedFramesFor(
  clips: readonly Pick<ClipCandidate, "path">[],
  captures: readonly CaptureIndex[],
): { path: string; captureId: string; key: string }[] {
  const out: { path: string; captureId: string; key: string }[] = [];
  const byPath = new Map<string, { captureId: string; key: string }>();
  for (const cap of captures) {
    for (const e of cap.clips ?? []) {
      if (e.frames > 0 && !byPath.has(e.path)) byPath.set(e.path, { captureId: cap.captureId, key: e.key });
    }
  }
  for (const c of clips) {
    if (out.length >= STORED_MAX) break;
    const hit = byPath.get(c.path);
    if (hit) out.push({ path: c.path, ...hit });
  }
  return out;
}

/**
 * The clip a one-clip look preview renders: the first one the system decoder reads that is not a
 * video file (a photo shows a look best and decodes fastest), else the first video file, else
 * the first clip; null for none.
 */
export function lookSampleClip<T extends Pick<ClipCandidate, "ext" | "decoder">>(clips: readonly T[]): T | null {
  return (
    clips.find((c) => c.decoder === "native" && !CONTAINER_VIDEO.has(c.ext)) ??
    clips.find((c) => CONTAINER_VIDEO.has(c.ext)) ??
    clips[0] ??
    null
  );
}

/** What a one-clip preview renders again on: the LUT, its mode and space, the squeeze and its override. */
export function oneClipLookKey(g: Pick<LookGroup, "lutPath" | "colorMode" | "sourceColorSpace" | "squeeze" | "overrideDeclared">): string {
  return JSON.stringify([g.lutPath, g.colorMode, g.sourceColorSpace ?? "", g.squeeze ?? "", g.overrideDeclared === true]);
}

/**
 * One frame of `clip` on the drive mounted at `mount`, with the group's look as the only group
 * (covering every clip), at the preview size: base64 JPEG, or null when no frame came back.
 */
export async function oneClipPreview(mount: string, clip: ClipCandidate, group: LookGroup): Promise<string | null> {
  const only: LookGroup = { ...group, scope: { kind: "all", folders: [], extensions: [] }, excluded: undefined, isDefault: true };
  const got = await previewDecode(mount, [clip], [only], "full", new Set());
  return got.get(clip.path) ?? null;
}
