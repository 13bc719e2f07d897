// The page side of the report benchmark: a snapshot of 1,000,000 files held in the page, 500
// clips with reused stills, and "Generate" as a report built here (the service unreachable)
// whose PDF goes to the real agent's write_binary_file.
import { createReport, type ReportDeps, CertifyError, liveReportDeps } from "../../web/src/shared/reports/run";
import type { FileNode } from "../../web/src/shared/verify/tree";
import type { ReportRecord, SheetData } from "../../web/src/shared/reports/drive";

type Shell = { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };

let held: { tree: FileNode; sheet: SheetData } | null = null;

/** Builds and holds the tree (folders × files) and the sheet (clips, each with `stills[i % n]`). */
export function hold(folders: number, files: number, clips: number, stills: string[]): number {
  const children: FileNode[] = [];
  for (let f = 0; f < folders; f++) {
    const kids: FileNode[] = [];
    for (let i = 0; i < files; i++) kids.push({ name: `C${String(i).padStart(4, "0")}.mov`, kind: "file", size: 1_000_000 + i } as FileNode);
    children.push({ name: `A${String(f).padStart(4, "0")}`, kind: "directory", children: kids } as FileNode);
  }
  const tree = { name: "", kind: "directory", children } as FileNode;
  const perFolder = 10;
  const sheetFolders = [];
  for (let f = 0; f * perFolder < clips; f++) {
    const list = [];
    for (let i = f * perFolder; i < Math.min(clips, (f + 1) * perFolder); i++) {
      list.push({ name: `A${String(f).padStart(3, "0")}C${String(i).padStart(3, "0")}.mov`, ext: "mov", frames: [stills[i % stills.length]],
        sizeBytes: 2_000_000_000 + i, modifiedMs: Date.UTC(2026, 2, 17, 9, 0, i % 60), meta: null, posterFraction: null, slate: null });
    }
    sheetFolders.push({ path: `A${String(f).padStart(3, "0")}`, clips: list });
  }
  const sheet: SheetData = { title: "BENCH", driveCragId: "FC-1", capturedAt: new Date().toISOString(), generatedAt: new Date().toISOString(),
    reportId: "x", generatedBy: "bench@fennelcrag.test", folders: sheetFolders, clipCount: clips, decodedCount: clips, truncated: 0,
    luts: [], renders: [], showTimecode: true, cameraDetail: false };
  held = { tree, sheet };
  return folders * files;
}

function record(tree: FileNode, files: number): ReportRecord {
  return {
    reportId: "x", generatedBy: "bench@fennelcrag.test", generatedAt: new Date().toISOString(), notes: null, issuer: null, issuerLogo: null,
    custodian: null, ownedBy: null, projectName: null, locationName: null, condition: null,
    identity: { label: "BENCH", driveCragId: "FC-1", brand: null, model: null, manufacturerSerial: null, firmware: null, capacityGb: 4000,
      volumeUuid: null, filesystem: "ext4", protocol: null, mediaKind: "drive", cardFormat: null },
    health: null,
    snapshot: { scanLabel: null, scannedAt: new Date().toISOString(), fileCount: files, folderCount: 1000, totalBytes: files * 1_000_000,
      algo: "xxh64", rollupHash: "0".repeat(16), verificationStatus: "verified", mismatchCount: 0, agentVersion: "1.0.37", hostName: "bench",
      source: "desktop", fileTree: tree },
    custody: [], backups: [], provenance: null,
  };
}

/** One "Generate" into `folder`; answers {ms, pdfPath, bytes}. */
export async function generate(shell: Shell, folder: string, files: number): Promise<{ ms: number; pdfPath: string | null; error: string | null }> {
  if (!held) throw new Error("hold() first");
  const h = held;
  const deps: ReportDeps = {
    ...liveReportDeps,
    invoke: (cmd, args) => shell.invoke(cmd, args),
    emit: async () => {},
    certify: async () => { throw new CertifyError("unreachable", false); },
    gather: async () => ({ sheet: h.sheet, clipCount: h.sheet.clipCount, decodedCount: h.sheet.clipCount, truncated: 0, cancelled: false,
      persistedCaptureId: null, refreshPaths: [] }),
    buildRecord: async () => record(h.tree, files),
    syncStills: async () => null,
  };
  const t0 = performance.now();
  const out = await createReport({
    record: { id: "bench", label: "BENCH", drive_crag_id: "FC-1" } as never,
    drive: { name: "BENCH", mount_point: folder, volume_uuid: null, serial: null, vendor: null, model: null, media_name: null, total_bytes: 0,
      free_bytes: 0, smart_status: null, protocol: null },
    result: { tree: h.tree, fileCount: files, folderCount: 1000, totalBytes: files * 1_000_000, rollupHash: null, algo: "xxh64", agentVersion: "1.0.37" },
    username: "bench@fennelcrag.test", verification: "verified", mismatchCount: 0, includeContactSheet: true, framesPerClip: 1, showTimecode: true,
    cameraDetail: false, includeHtml: false, includeCsv: false, groups: null, reuseCaptureId: "reused", notes: null, share: null, scanId: null,
    outputDir: folder,
  }, deps);
  return { ms: performance.now() - t0, pdfPath: out.pdfPath, error: out.driveError };
}
