// Whether a capture resumes, merges into or replaces an earlier one, and which stored clips are
// taken again.
import type { CaptureIndex, ClipEntry } from "../stills/store";
import { isVideoClip, CONTAINER_VIDEO, type ClipCandidate } from "./clips";
import { lookKey, normaliseSqueeze, type ResolvedLook } from "./groups";

export interface StoredCapture extends CaptureIndex {
  startedByReplace?: boolean;
  framesPerClip?: number;
}

export interface ResumeDecision {
  target: StoredCapture | null;
  resumed: boolean;
  refreshAll: boolean;
  replace: boolean;
}

/** The capture a run adds to (or resumes), given the unfinished head, the listed captures and replace. */
export function resumeDecision(partial: StoredCapture | null, listed: readonly StoredCapture[], replace: boolean): ResumeDecision {
  if (replace) {
    const target = partial && partial.startedByReplace === true ? partial : null;
    return { target, resumed: target !== null, refreshAll: true, replace: true };
  }
  let latest: StoredCapture | null = null;
  for (const c of listed) if (!latest || (c.capturedAt ?? "") > (latest.capturedAt ?? "")) latest = c;
  if (partial && (!latest || latest.captureId === partial.captureId || (partial.capturedAt ?? "") > (latest.capturedAt ?? ""))) {
    const byReplace = partial.startedByReplace === true;
    return { target: partial, resumed: true, refreshAll: byReplace, replace: byReplace };
  }
  return { target: latest, resumed: false, refreshAll: false, replace: false };
}

/** The target's entry for a tree path, ignoring catalogue imports. */
export function entryFor(target: StoredCapture | null, treePath: string): ClipEntry | undefined {
  return target?.clips?.find((e) => e.path === treePath && e.origin !== "neofinder");
}

export interface RecaptureInput {
  clip: Pick<ClipCandidate, "ext" | "decoder">;
  look: Pick<ResolvedLook, "lutPath" | "colorMode" | "sourceColorSpace" | "squeeze">;
  entry: ClipEntry | undefined;
  /** The run's anamorphic option. */
  anamorphic?: string;
  framesPerClip: number;
  hiresLongEdge?: number;
  /** The target capture's frames per clip. */
  targetFrames: number;
}

/** Whether a clip is captured again against its stored entry. */
export function needsRecapture(i: RecaptureInput): boolean {
  const e = i.entry;
  if (!e) return true;
  const stored = typeof e.lut === "string" ? e.lut : null;
  if (stored !== lookKey(i.look)) return true;
  const storedSqueeze = typeof e.anamorphic === "string" ? normaliseSqueeze(e.anamorphic) : null;
  if (storedSqueeze !== normaliseSqueeze(i.look.squeeze ?? i.anamorphic)) return true;
  if ((i.hiresLongEdge ?? 0) > 0 && !e.hires) return true;
  if (!isVideoClip(i.clip)) return false;
  const n = Math.max(1, i.framesPerClip);
  const fmt = typeof e.fmt === "number" ? e.fmt : 0;
  if ((CONTAINER_VIDEO.has(i.clip.ext) || fmt >= 2) && i.targetFrames >= n) return false;
  return (e.frames ?? 0) < n;
}
