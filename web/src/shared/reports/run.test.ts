// @vitest-environment happy-dom
import { createHash } from "node:crypto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { HostedError } from "../hosted";
import { listVerifyQueue, releaseTaskChannel, takeTaskChannel } from "../scans";
import type { GatherResult, SheetData } from "./drive";
import { listReportJobs } from "./jobs";
import {
  CertifyError,
  createReport,
  generateReport,
  issueCertifiedDriveReport,
  liveGenerateDeps,
  QueuedError,
  runQueuedReport,
  SHARE_PASSWORD_GONE,
  holdSharePassword,
  type ReportDeps,
  type ReportOptions,
} from "./run";

beforeEach(() => {
  localStorage.clear();
  releaseTaskChannel();
});

const drive = {
  name: "SHOOT",
  mount_point: "/media/SHOOT",
  volume_uuid: "u",
  serial: null,
  vendor: null,
  model: null,
  media_name: null,
  total_bytes: 1,
  free_bytes: 0,
  smart_status: null,
  protocol: null,
};
const options = (over: Partial<ReportOptions> = {}): ReportOptions => ({
  record: { id: "d1", label: "Day 3 / A001 (B-cam)", drive_crag_id: "FC-1" } as never,
  drive,
  result: {
    tree: { name: "", kind: "directory", children: [] } as never,
    fileCount: 1,
    folderCount: 1,
    totalBytes: 1,
    rollupHash: "r",
    algo: "xxh64",
    agentVersion: "1",
  },
  username: "me@x.test",
  verification: "verified",
  mismatchCount: 0,
  includeContactSheet: false,
  framesPerClip: 3,
  showTimecode: true,
  cameraDetail: false,
  includeHtml: true,
  includeCsv: true,
  groups: null,
  reuseCaptureId: null,
  notes: null,
  share: null,
  scanId: "s1",
  outputDir: null,
  ...over,
});
const sheet = { clipCount: 2, folders: [], reportId: "x" } as unknown as SheetData;
const gathered = (over: Partial<GatherResult> = {}): GatherResult => ({
  sheet,
  clipCount: 2,
  decodedCount: 2,
  truncated: 0,
  cancelled: false,
  persistedCaptureId: null,
  refreshPaths: [],
  ...over,
});
const PDF = new TextEncoder().encode("%PDF-local");

function fakeDeps(over: Partial<ReportDeps> = {}) {
  const writes: { cmd: string; path: string }[] = [];
  const deps: ReportDeps = {
    now: () => new Date(2026, 2, 17, 9, 15, 2),
    invoke: async (cmd, args) => {
      if (cmd.startsWith("write_")) writes.push({ cmd, path: String(args?.path) });
    },
    emit: async () => {},
    certify: async () => {
      throw new CertifyError("offline", false);
    },
    gather: async () => gathered(),
    buildRecord: async () => ({}) as never,
    renderReport: async () => PDF,
    renderSheet: async () => PDF,
    html: () => "<html>",
    csv: () => "a,b\r\n",
    share: async () => "tok",
    syncStills: async () => null,
    watchStop: () => ({ stopped: () => false, off: () => {} }),
    ...over,
  };
  return { deps, writes };
}

describe("issueCertifiedDriveReport", () => {
  const call = (f: () => unknown) => (async () => f()) as never;
  it.each([
    [
      "a 4xx answer is a refusal with its error field",
      () => {
        throw new HostedError("Notes can be at most 2,000 characters.", { status: 400 });
      },
      "Notes can be at most 2,000 characters.",
      true,
    ],
    [
      "a 5xx answer is no refusal",
      () => {
        throw new HostedError("boom", { status: 503 });
      },
      "boom",
      false,
    ],
    [
      "no connection is no refusal",
      () => {
        throw new TypeError("Failed to fetch");
      },
      "Failed to fetch",
      false,
    ],
    ["an answer without pdf_base64 is incomplete", () => ({ report_id: "FC-DR-1", sha256: "x" }), "The report could not be issued.", false],
    ["an answer without report_id is incomplete", () => ({ pdf_base64: "JVBERg==" }), "The report could not be issued.", false],
  ])("%s", async (_n, answer, text, refused) => {
    const e = await issueCertifiedDriveReport("d1", null, call(answer)).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CertifyError);
    expect([(e as CertifyError).message, (e as CertifyError).refused]).toEqual([text, refused]);
  });
  it("decodes the PDF and sends the drive, time zone and notes", async () => {
    const seen: unknown[] = [];
    const out = await issueCertifiedDriveReport("d1", "n", (async (name: string, body: unknown) => {
      seen.push(name, body);
      return { report_id: "FC-DR-20260317-ABCD", pdf_base64: btoa("%PDF-1.4"), sha256: "s" };
    }) as never);
    expect(new TextDecoder().decode(out.bytes)).toBe("%PDF-1.4");
    expect(seen).toEqual([
      "issue-report",
      { kind: "drive", driveId: "d1", timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone, notes: "n", listInAccount: false },
    ]);
  });
});

describe("createReport", () => {
  it("builds here when the service is unreachable: local id, sha256 of the bytes written, not certified", async () => {
    const { deps, writes } = fakeDeps({ gather: async () => gathered() });
    const out = await createReport(options({ includeContactSheet: true }), deps);
    expect(out.reportId).toBe("FC-DR-20260317-091502-Day_3_A001_B-cam");
    expect(out.pdfPath).toBe("/media/SHOOT/FC-DR-20260317-091502-Day_3_A001_B-cam.pdf");
    expect(out.sha256).toBe(createHash("sha256").update(PDF).digest("hex"));
    expect([out.certified, out.registered, out.certifyError]).toEqual([false, false, "offline"]);
    expect(writes.map((w) => w.path.split("/").pop())).toEqual([
      "FC-DR-20260317-091502-Day_3_A001_B-cam.pdf",
      "FC-DR-20260317-091502-Day_3_A001_B-cam.html",
      "FC-DR-20260317-091502-Day_3_A001_B-cam.csv",
    ]);
  });

  it.each([
    ["a label of nothing but other characters", "///", "FC-DR-20260317-091502-drive"],
    ["no label: the volume's name", null, "FC-DR-20260317-091502-SHOOT"],
  ])("local id from %s", async (_n, label, id) => {
    const { deps } = fakeDeps();
    expect((await createReport(options({ record: { id: "d1", label, drive_crag_id: null } as never }), deps)).reportId).toBe(id);
  });

  it("certified: the service's bytes under its id, a separate contact sheet; an id with '/' or '..' stays in the folder", async () => {
    const { deps, writes } = fakeDeps({ certify: async () => ({ reportId: "FC-DR-../../etc/x", sha256: "svc", bytes: PDF }) });
    const out = await createReport(options({ includeContactSheet: true, includeCsv: false, outputDir: "/media/SHOOT/Reports" }), deps);
    expect([out.certified, out.sha256, out.reportId]).toEqual([true, "svc", "FC-DR-../../etc/x"]);
    expect(writes.map((w) => w.path)).toEqual([
      "/media/SHOOT/Reports/FC-DR-______etc_x.pdf",
      "/media/SHOOT/Reports/FC-DR-______etc_x Contact Sheet.pdf",
      "/media/SHOOT/Reports/FC-DR-______etc_x.html",
    ]);
    expect(out.csvPath).toBeNull();
  });

  it("a refusal writes no PDF and says why; the optional outputs still go", async () => {
    const { deps, writes } = fakeDeps({
      certify: async () => {
        throw new CertifyError("Notes can be at most 2,000 characters.", true);
      },
    });
    const out = await createReport(options({ includeContactSheet: true }), deps);
    expect([out.pdfPath, out.driveError, out.certifyError, out.sha256]).toEqual([
      null,
      "Notes can be at most 2,000 characters.",
      "Notes can be at most 2,000 characters.",
      null,
    ]);
    expect(writes.some((w) => w.path.endsWith(".pdf"))).toBe(false);
  });

  it("each optional output fails alone with its name; a failed PDF write goes to driveError", async () => {
    const { deps } = fakeDeps({
      invoke: async (cmd, args) => {
        if (String(args?.path).endsWith(".pdf")) throw "Not allowed: outside the volume";
        if (cmd === "write_text_file") throw new Error("disk full");
      },
      share: async () => {
        throw new Error("no scan");
      },
      syncStills: async () => "Some previews weren't synced — cloud storage is full.",
      gather: async () => gathered({ persistedCaptureId: "c1" }),
    });
    const out = await createReport(options({ includeContactSheet: true, share: { password: "pass", expiresAt: null } }), deps);
    expect([out.pdfPath, out.sha256, out.driveError]).toEqual([null, null, "Not allowed: outside the volume"]);
    expect(out.errors).toEqual([
      "HTML: disk full",
      "CSV: disk full",
      "Share link: no scan",
      "Some previews weren't synced — cloud storage is full.",
    ]);
  });

  it("without a contact sheet no HTML or CSV; a stop writes nothing and always ends keep-awake", async () => {
    const a = fakeDeps();
    const out = await createReport(options({ includeContactSheet: false, share: { password: "pass", expiresAt: null } }), a.deps);
    expect(a.writes.map((w) => w.path.split(".").pop())).toEqual(["pdf"]);
    expect(out.shareUrl).toMatch(/\/s\/tok$/);
    const calls: string[] = [];
    const b = fakeDeps({ gather: async () => gathered({ cancelled: true }), invoke: async (cmd) => void calls.push(cmd) });
    expect((await createReport(options({ includeContactSheet: true }), b.deps)).cancelled).toBe(true);
    expect(calls).toEqual(["power_assert_begin", "stat_file", "power_assert_end"]);
  });

  // The agent's own rule for a write that names a volume: it lands only while the path is still there.
  const pullable = () => {
    const drive = { pulled: false, written: [] as string[] };
    const token = () => (drive.pulled ? "1:2049:/" : "40:2065:/media/SHOOT");
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "stat_file") return { size: 0, created: null, modified: null, volume: token() };
      if (cmd.startsWith("write_")) {
        if (typeof args?.volume === "string" && args.volume !== token())
          throw `A drive went away. Nothing was written to ${String(args.path)}.`;
        drive.written.push(String(args?.path));
      }
      return undefined;
    };
    return { drive, invoke };
  };

  it("a drive pulled while the report is assembled gets no file in the folder it left behind", async () => {
    const { drive, invoke } = pullable();
    const { deps } = fakeDeps({
      invoke,
      gather: async () => {
        drive.pulled = true;
        return gathered();
      },
    });
    const out = await createReport(options({ includeContactSheet: true }), deps);
    expect(drive.written).toEqual([]);
    expect([out.pdfPath, out.htmlPath, out.csvPath]).toEqual([null, null, null]);
    expect(out.driveError).toMatch(/^A drive went away. Nothing was written to \/media\/SHOOT\/.*\.pdf\.$/);
  });

  it("a drive already gone when the report starts is never written to", async () => {
    const { drive, invoke } = pullable();
    drive.pulled = true;
    const { deps } = fakeDeps({ invoke });
    const out = await createReport(options(), deps);
    expect(drive.written).toEqual([]);
    expect(out.driveError).toBe("A drive went away. Nothing was written to /media/SHOOT.");
  });
});

describe("generateReport", () => {
  const outcome = { reportId: "r", pdfPath: "/p", errors: [], cancelled: false } as never;

  it("behind a running task: one queued item without the password, a second refreshes it", async () => {
    expect(takeTaskChannel("other", { label: "Snapshot" })).toBe(true);
    const handed: unknown[] = [];
    const deps = { ...liveGenerateDeps, handOver: (id: string, s: unknown) => void handed.push([id, s]) };
    for (const notes of ["first", "second"]) {
      const e = await generateReport(options({ notes, share: { password: "secret", expiresAt: null } }), deps).catch((x: unknown) => x);
      expect(e).toBeInstanceOf(QueuedError);
      expect((e as Error).message).toBe("Snapshot is still running. This report will start on its own as soon as that finishes.");
    }
    const items = listVerifyQueue();
    expect(items.map((i) => [i.kind, i.when, (i.report as { notes: string }).notes])).toEqual([["report", "now", "second"]]);
    expect(localStorage.getItem("fc_verify_queue")).not.toContain("secret");
    expect(handed).toEqual([
      ["d1", { password: "secret", expiresAt: null }],
      ["d1", { password: "secret", expiresAt: null }],
    ]);
  });

  it("runs under the lock, sends the events, stores the job; a failure is stored too and the lock is freed", async () => {
    const events: string[] = [];
    const deps = {
      ...liveGenerateDeps,
      emit: async (n: string, p: unknown) => void events.push(`${n} ${JSON.stringify(p)}`),
      create: async () => outcome,
    };
    await generateReport(options(), deps);
    expect(events).toEqual([
      'report://active {"driveId":"d1","active":true}',
      'agent://scan-started {"driveId":"d1"}',
      'report://active {"driveId":"d1","active":false}',
      'agent://scan-done {"driveId":"d1"}',
    ]);
    expect(listReportJobs().map((j) => [j.driveName, j.outcome.kind])).toEqual([["Day 3 / A001 (B-cam)", "ok"]]);
    await expect(
      generateReport(options(), {
        ...deps,
        create: async () => {
          throw new Error("custody read failed");
        },
      }),
    ).rejects.toThrow("custody read failed");
    expect(listReportJobs().map((j) => j.outcome)).toEqual([{ kind: "error", message: "custody read failed" }]);
    expect(takeTaskChannel("next")).toBe(true);
  });
});

describe("runQueuedReport", () => {
  const item = (share: boolean) => ({
    id: "i",
    driveId: "d1",
    driveLabel: "",
    kind: "report" as const,
    enqueuedAt: "",
    attempts: 0,
    report: { includeContactSheet: false, share: share ? { expiresAt: null } : null },
  });
  const snap = { result: options().result, verification: "verified", mismatchCount: 0, scanId: "s1" };

  it("drops the item with a notice when the drive has no snapshot any more", async () => {
    const notify = vi.fn(async () => {});
    expect(
      await runQueuedReport(item(false), { record: options().record, drive }, { rehydrate: async () => null, generate: vi.fn(), notify }),
    ).toBe("done");
    expect(notify).toHaveBeenCalledWith(
      expect.objectContaining({ body: "Report skipped: the drive has no snapshot to report on any more." }),
    );
  });

  it("takes the held password; without it the stored outcome says the link was not made", async () => {
    const shares: unknown[] = [];
    const run = {
      ...liveGenerateDeps,
      emit: async () => {},
      create: async (o: ReportOptions) => {
        shares.push([o.share, o.framesPerClip, o.scanId]);
        return { reportId: "r", errors: [], cancelled: false } as never;
      },
    };
    const c = { record: options().record, drive };
    holdSharePassword("d1", { password: "kept", expiresAt: null });
    await runQueuedReport(item(true), c, { rehydrate: async () => snap, generate: generateReport, notify: vi.fn(), run });
    expect((listReportJobs()[0].outcome as { outcome: { errors: string[] } }).outcome.errors).toEqual([]);
    await runQueuedReport(item(true), c, { rehydrate: async () => snap, generate: generateReport, notify: vi.fn(), run });
    expect(shares).toEqual([
      [{ password: "kept", expiresAt: null }, 1, "s1"],
      [null, 1, "s1"],
    ]);
    expect((listReportJobs()[0].outcome as { outcome: { errors: string[] } }).outcome.errors).toEqual([SHARE_PASSWORD_GONE]);
  });
});
