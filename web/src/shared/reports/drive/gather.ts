// Gathering a contact sheet for a report run: the capture runner's contact-sheet capture (clips
// of the tree, reused or freshly decoded stills, probed metadata), shaped as sheet data.
import { contactSheetCapture, type ContactSheetResult, type SheetClip as CapturedClip } from "../../capture/runner";
import { decoderFor } from "../../capture/clips";
import { normaliseGroups, type LookGroup } from "../../capture/groups";
import { PLAIN_RENDER, renderLabel } from "../../looks/looks";
import type { FileNode } from "../../verify/tree";
import { isBase64, type SheetClip, type SheetData } from "./sheet";

export interface GatherOptions {
  reportId: string;
  driveId: string;
  mountPoint: string;
  title: string;
  driveCragId: string | null;
  generatedBy: string | null;
  tree: FileNode;
  framesPerClip?: number | null;
  showTimecode?: boolean;
  cameraDetail?: boolean;
  /** Look assignments (groups) as the capture runner takes them. */
  lutAssignments?: LookGroup[] | null;
  reuseCaptureId?: string | null;
  solidState?: boolean | null;
  cancelled?: () => boolean;
  onStatus?: (text: string) => void;
  onProgress?: (done: number, total: number) => void;
}

/** The capture's counts and stored-capture facts, with the sheet data in place of its raw folders. */
export type GatherResult = Omit<ContactSheetResult, "sheetData"> & { sheet: SheetData | null };

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

/** The look descriptions of the assigned groups, for the "Color conversion" line. */
export function lookDescriptions(groups: readonly LookGroup[] | null | undefined): string[] {
  const out: string[] = [];
  for (const g of normaliseGroups(groups ?? [])) {
    if (!g.lutPath) continue;
    const text = `${baseName(g.lutPath)}${g.colorMode && g.colorMode !== "direct" ? ` (${g.colorMode})` : ""}`;
    if (!out.includes(text)) out.push(text);
  }
  return out;
}

/** The vendor renders of clips with stills, without repeats; empty when the only one is the plain render. */
export function vendorRenders(clips: readonly { name: string; frames: readonly string[] }[]): string[] {
  const out: string[] = [];
  for (const c of clips) {
    if (c.frames.length === 0) continue;
    const r = renderLabel(decoderFor(c.name) ?? "native");
    if (!out.includes(r)) out.push(r);
  }
  return out.length === 1 && out[0] === PLAIN_RENDER ? [] : out;
}

const sheetClip = (c: CapturedClip): SheetClip => ({
  name: c.name,
  ext: c.ext.toLowerCase(),
  frames: c.frames.filter(isBase64),
  sizeBytes: c.size,
  modifiedMs: c.mtime,
  meta: c.meta,
  posterFraction: c.posterFraction,
  slate: isBase64(c.slate) ? c.slate : null,
});

export async function gatherContactSheet(o: GatherOptions): Promise<GatherResult> {
  const r = await contactSheetCapture({
    driveId: o.driveId,
    mount: o.mountPoint,
    tree: o.tree,
    reportId: o.reportId,
    reuseCaptureId: o.reuseCaptureId ?? null,
    options: { enabled: true, framesPerClip: o.framesPerClip ?? 3, groups: o.lutAssignments ?? undefined, anamorphic: "auto" },
    solidState: o.solidState ?? false,
    cancelled: o.cancelled,
    onStatus: o.onStatus,
    onProgress: o.onProgress,
  });
  const base = {
    clipCount: r.clipCount,
    truncated: r.truncated,
    cancelled: r.cancelled,
    persistedCaptureId: r.persistedCaptureId,
    refreshPaths: r.refreshPaths,
  };
  if (r.cancelled || !r.sheetData || r.clipCount === 0) return { ...base, sheet: null, decodedCount: 0 };
  const folders = r.sheetData.folders.map((f) => ({ path: f.name, clips: f.clips.map(sheetClip) }));
  const all = folders.flatMap((f) => f.clips);
  const decodedCount = all.filter((c) => c.frames.length > 0).length;
  const now = new Date().toISOString();
  const sheet: SheetData = {
    title: o.title,
    driveCragId: o.driveCragId,
    capturedAt: now,
    generatedAt: now,
    reportId: o.reportId,
    generatedBy: o.generatedBy,
    folders,
    clipCount: r.clipCount,
    decodedCount,
    truncated: r.truncated,
    luts: lookDescriptions(o.lutAssignments),
    renders: vendorRenders(all),
    showTimecode: o.showTimecode ?? true,
    cameraDetail: o.cameraDetail ?? false,
  };
  return { ...base, sheet, decodedCount };
}
