// Gathering a contact sheet for a report run: the snapshot's clips, reused or freshly decoded
// stills, slates and probed metadata, grouped by folder.
import type { FileNode } from "../../verify/tree";
import type { SheetData } from "./sheet";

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
  lutAssignments?: unknown[] | null;
  reuseCaptureId?: string | null;
  solidState?: boolean | null;
}

export interface GatherResult {
  sheet: SheetData | null;
  clipCount: number;
  decodedCount: number;
  truncated: number;
  cancelled: boolean;
  persistedCaptureId: string | null;
  refreshPaths: string[];
}

export async function gatherContactSheet(o: GatherOptions): Promise<GatherResult> {
  void o;
  throw new Error("not built yet");
}
