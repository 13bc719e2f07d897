// The page side of the report benchmark (loaded after the report run's bundle, `fcRun`): a held
// snapshot of folders × files and a contact sheet of clips with reused stills; "Generate" as a
// report built here (the service unreachable) whose PDF goes to the agent's write_binary_file.
(() => {
  let held = null;

  function hold(folders, files, clips, stills) {
    const children = [];
    for (let f = 0; f < folders; f++) {
      const kids = [];
      for (let i = 0; i < files; i++) kids.push({ name: `C${String(i).padStart(4, "0")}.mov`, kind: "file", size: 1_000_000 + i });
      children.push({ name: `A${String(f).padStart(4, "0")}`, kind: "directory", children: kids });
    }
    const tree = { name: "", kind: "directory", children };
    const sheetFolders = [];
    for (let f = 0; f * 10 < clips; f++) {
      const list = [];
      for (let i = f * 10; i < Math.min(clips, (f + 1) * 10); i++) {
        list.push({ name: `A${String(f).padStart(3, "0")}C${String(i).padStart(3, "0")}.mov`, ext: "mov", frames: [stills[i % stills.length]],
          sizeBytes: 2_000_000_000 + i, modifiedMs: Date.UTC(2026, 2, 17, 9, 0, i % 60), meta: null, posterFraction: null, slate: null });
      }
      sheetFolders.push({ path: `A${String(f).padStart(3, "0")}`, clips: list });
    }
    const now = new Date().toISOString();
    const sheet = { title: "BENCH", driveCragId: "FC-1", capturedAt: now, generatedAt: now, reportId: "x", generatedBy: "bench@fennelcrag.test",
      folders: sheetFolders, clipCount: clips, decodedCount: clips, truncated: 0, luts: [], renders: [], showTimecode: true, cameraDetail: false };
    held = { tree, sheet, files: folders * files, folders };
    return held.files;
  }

  function record() {
    const now = new Date().toISOString();
    return {
      reportId: "x", generatedBy: "bench@fennelcrag.test", generatedAt: now, notes: null, issuer: null, issuerLogo: null, custodian: null,
      ownedBy: null, projectName: null, locationName: null, condition: null,
      identity: { label: "BENCH", driveCragId: "FC-1", brand: null, model: null, manufacturerSerial: null, firmware: null, capacityGb: 4000,
        volumeUuid: null, filesystem: "ext4", protocol: null, mediaKind: "drive", cardFormat: null },
      health: null,
      snapshot: { scanLabel: null, scannedAt: now, fileCount: held.files, folderCount: held.folders, totalBytes: held.files * 1_000_000, algo: "xxh64",
        rollupHash: "0".repeat(16), verificationStatus: "verified", mismatchCount: 0, agentVersion: "1.0.37", hostName: "bench", source: "desktop",
        fileTree: held.tree },
      custody: [], backups: [], provenance: null,
    };
  }

  async function generate(shell, folder) {
    const h = held;
    const deps = {
      ...window.fcRun.liveReportDeps,
      invoke: (cmd, args) => shell.invoke(cmd, args),
      emit: async () => {},
      certify: async () => { throw new window.fcRun.CertifyError("unreachable", false); },
      gather: async () => ({ sheet: h.sheet, clipCount: h.sheet.clipCount, decodedCount: h.sheet.clipCount, truncated: 0, cancelled: false,
        persistedCaptureId: null, refreshPaths: [] }),
      buildRecord: async () => record(),
      syncStills: async () => null,
      watchStop: () => ({ stopped: () => false, off: () => {} }),
    };
    const t0 = performance.now();
    const out = await window.fcRun.createReport({
      record: { id: "bench", label: "BENCH", drive_crag_id: "FC-1" },
      drive: { name: "BENCH", mount_point: folder, volume_uuid: null, serial: null, vendor: null, model: null, media_name: null, total_bytes: 0,
        free_bytes: 0, smart_status: null, protocol: null },
      result: { tree: h.tree, fileCount: h.files, folderCount: h.folders, totalBytes: h.files * 1_000_000, rollupHash: null, algo: "xxh64", agentVersion: "1.0.37" },
      username: "bench@fennelcrag.test", verification: "verified", mismatchCount: 0, includeContactSheet: true, framesPerClip: 1, showTimecode: true,
      cameraDetail: false, includeHtml: false, includeCsv: false, groups: null, reuseCaptureId: "reused", notes: null, share: null, scanId: null,
      outputDir: folder,
    }, deps);
    return { ms: performance.now() - t0, pdfPath: out.pdfPath, error: out.driveError };
  }

  window.fcReportBench = { hold, generate };
})();
