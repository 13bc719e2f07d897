// What a capture remembers in page storage: the drives the user chose stills for, the pending
// first-stills prompt, the capture panel's look groups per drive and the slate-cost answer; and
// the panel's presets, slate cost factor and storage forecast.
import { readJson, readKey, removeKey, writeKey } from "../frame/storage";
import { fireLocal, LocalEvent } from "../frame/events";
import { realClock, type Clock } from "../frame/clock";
import { COLOR_MODES, type LookGroup } from "./groups";
import { CONTAINER_VIDEO, isVideoClip, STILLS, type ClipCandidate } from "./clips";

export interface CaptureOptions {
  enabled: boolean;
  framesPerClip?: number;
  replace?: boolean;
  groups?: LookGroup[];
  hiresTier?: string;
  anamorphic?: string;
  detectSlate?: boolean;
  onlyNew?: boolean;
}

export const PER_DRIVE_PRESET: CaptureOptions = {
  enabled: true,
  framesPerClip: 1,
  replace: false,
  anamorphic: "auto",
  hiresTier: "1080p",
  onlyNew: true,
};
export const OFF_PRESET: CaptureOptions = { enabled: false, framesPerClip: 1, replace: false };
export const SETTINGS_PRESET: CaptureOptions = { enabled: true, framesPerClip: 3, replace: false };

export const DRIVE_STILLS_PREFIX = "fc_drive_stills:";
export const FIRST_STILLS_KEY = "fc_first_stills_prompt";
export const PLANS_KEY = "fc_clip_plans_v1";
export const SLATE_ACK_KEY = "fc_slate_cost_ack";
export const PROMPT_TTL_MS = 600_000;
export const MAX_PLANS = 60;

export function driveStillsList(userId: string): string[] {
  const v = readJson<unknown>(DRIVE_STILLS_PREFIX + userId);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}
export function setDriveStills(userId: string, driveId: string, on: boolean): void {
  const list = driveStillsList(userId).filter((d) => d !== driveId);
  if (on) list.push(driveId);
  writeKey(DRIVE_STILLS_PREFIX + userId, JSON.stringify(list));
}

export interface FirstStillsPrompt {
  driveId: string;
  driveName: string;
  askedAt: number;
}
export function writeFirstStillsPrompt(p: { driveId: string; driveName: string }, clock: Clock = realClock): FirstStillsPrompt {
  const rec = { driveId: p.driveId, driveName: p.driveName, askedAt: clock.now() };
  writeKey(FIRST_STILLS_KEY, JSON.stringify(rec));
  fireLocal(LocalEvent.firstStillsPrompt, rec);
  return rec;
}
/** The pending prompt, or null when none, damaged or older than ten minutes. */
export function readFirstStillsPrompt(clock: Clock = realClock): FirstStillsPrompt | null {
  const v = readJson<Partial<FirstStillsPrompt>>(FIRST_STILLS_KEY);
  if (!v || typeof v.driveId !== "string" || typeof v.askedAt !== "number") return null;
  if (clock.now() - v.askedAt > PROMPT_TTL_MS) return null;
  return { driveId: v.driveId, driveName: typeof v.driveName === "string" ? v.driveName : "this drive", askedAt: v.askedAt };
}
export const clearFirstStillsPrompt = () => removeKey(FIRST_STILLS_KEY);

function validGroup(g: unknown): LookGroup | null {
  if (!g || typeof g !== "object") return null;
  const o = g as Record<string, unknown>;
  const scope = o.scope as Record<string, unknown> | undefined;
  if (typeof o.lutPath !== "string" || !COLOR_MODES.includes(o.colorMode as never)) return null;
  if (!scope || typeof scope !== "object" || !["all", "filter", "folders", "extensions"].includes(scope.kind as string)) return null;
  const list = (v: unknown) => (v === undefined ? [] : Array.isArray(v) && v.every((x) => typeof x === "string") ? (v as string[]) : null);
  const folders = list(scope.folders);
  const extensions = list(scope.extensions);
  if (!folders || !extensions) return null;
  const out: LookGroup = {
    ...(o as unknown as LookGroup),
    scope: { kind: scope.kind === "all" ? "all" : "filter", folders, extensions },
    isDefault: o.isDefault === true,
  };
  if (!out.isDefault) {
    if (typeof out.squeeze !== "string") out.squeeze = "auto";
    if (out.scope.kind === "all") out.scope = { kind: "filter", folders: [], extensions: [] };
  }
  return out;
}

type Plans = Record<string, { groups: LookGroup[]; savedAt: number }>;
function readPlans(): Plans {
  const v = readJson<unknown>(PLANS_KEY);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Plans) : {};
}
/** The drive's stored look groups, sound ones only; null when none are left. */
export function loadPlan(driveId: string): LookGroup[] | null {
  const p = readPlans()[driveId];
  if (!p || !Array.isArray(p.groups)) return null;
  const groups = p.groups.map(validGroup).filter((g): g is LookGroup => g !== null);
  return groups.length > 0 ? groups : null;
}
/** Stores the drive's groups; the oldest drives beyond sixty are dropped. */
export function savePlan(driveId: string, groups: LookGroup[], clock: Clock = realClock): void {
  const plans = readPlans();
  plans[driveId] = { groups, savedAt: clock.now() };
  const ids = Object.keys(plans).sort((a, b) => (plans[b].savedAt ?? 0) - (plans[a].savedAt ?? 0));
  for (const id of ids.slice(MAX_PLANS)) delete plans[id];
  writeKey(PLANS_KEY, JSON.stringify(plans));
}

export const slateCostAcknowledged = () => readKey(SLATE_ACK_KEY) === "1";
export function setSlateCostAck(on: boolean): void {
  if (on) writeKey(SLATE_ACK_KEY, "1");
  else removeKey(SLATE_ACK_KEY);
}

const RAW = new Set(["r3d", "braw", "arriraw", "canonraw"]);
const STILL_EXTS = new Set(STILLS);
function weight(c: Pick<ClipCandidate, "ext" | "decoder">, n: number, slate: boolean): number {
  if (RAW.has(c.decoder) || c.ext === "mxf") return 12 + 24 * n + (slate ? 90 : 0);
  if (STILL_EXTS.has(c.ext)) return 2;
  if (CONTAINER_VIDEO.has(c.ext)) return 10 + 12 * n + (slate ? 90 : 0);
  return 40;
}
/** How many times longer a capture takes with slate detection. */
export function slateCostFactor(clips: readonly Pick<ClipCandidate, "ext" | "decoder">[], framesPerClip: number): number {
  if (clips.length === 0) return 1;
  const sum = (s: boolean) => clips.reduce((t, c) => t + weight(c, framesPerClip, s), 0);
  return sum(true) / sum(false);
}
/** Whether switching the slate on asks first. */
export const slateNeedsAsk = (factor: number) => factor >= 1.3 && !slateCostAcknowledged();

const TIER_BYTES: Record<string, number> = { "720p": 60_000, "1080p": 115_000, "4k": 420_000, full: 1_000_000 };
const TIER_LABEL: Record<string, string> = { "720p": "720p", "1080p": "1080p", "4k": "4K", full: "Full" };
export function storageForecast(
  clips: readonly Pick<ClipCandidate, "ext" | "decoder">[],
  framesPerClip: number,
  tier: string | null,
): { text: string; warn: boolean } {
  const videos = clips.filter(isVideoClip).length;
  const frames = clips.length - videos + videos * framesPerClip;
  const bytes = frames * (30_000 + (tier ? (TIER_BYTES[tier] ?? 0) : 0));
  const size =
    bytes >= 1e9 ? (bytes / 1e9).toFixed(1) + " GB" : bytes >= 1e6 ? Math.round(bytes / 1e6) + " MB" : Math.round(bytes / 1e3) + " KB";
  const parts = [size];
  if (frames !== clips.length) parts.push(frames + " frames");
  parts.push(clips.length + " clips", tier && TIER_LABEL[tier] ? TIER_LABEL[tier] + " stills" : "thumbnail only");
  return { text: parts.join(" · "), warn: bytes > 15e9 };
}
