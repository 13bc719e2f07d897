// @vitest-environment happy-dom
// The upload queue and the sweep against a scripted hosted service and native side.
import { beforeEach, describe, expect, it } from "vitest";
import type { Clock } from "../frame/clock";
import { testClock } from "../frame/testClock";
import { uploadCapture, type UploadDeps, type UploadOutcome, type UploadRequest } from "./upload";
import { startSweep, LOOK_AGAIN_MS, FIRST_LOOK_MS, type SweepDeps } from "./sweep";
import { BACKOFF_KEY, backoffActive, startBackoff, uploadAfterRun } from "./consent";
import type { CloudService } from "./cloud";
import type { CaptureIndex } from "./store";

beforeEach(() => localStorage.clear());

const capture: CaptureIndex = { driveId: "d", captureId: "c", clips: [{ path: "A/x.mov", key: "k", frames: 2 }] };

function uploadDeps(gate: Promise<void>, seen: { refreshPaths: string[][] }): UploadDeps {
  // The manifest as record_thumbnails leaves it; every recorded object is in the bucket.
  const manifest: { tree_path: string; frame: number; storage_path: string }[] = [];
  const cloud = {
    quotaStatus: async () => {
      await gate;
      return { bytes_remaining: 1e9, bytes_quota: 1e9 };
    },
    manifestRows: async () => [...manifest],
    captureObjects: async () => manifest.map((r) => r.storage_path),
    recordThumbnails: async (
      _d: string,
      _s: string | null,
      _c: string,
      items: { tree_path: string; frame: number; storage_path: string }[],
    ) => {
      for (const i of items) if (!manifest.some((r) => r.storage_path === i.storage_path)) manifest.push(i);
      return { accepted: items.map((i) => ({ storage_path: i.storage_path })), skipped: 0, replaced_storage_paths: [] };
    },
    upload: async () => {},
    deleteRows: async () => {},
    remove: async () => {},
  } as unknown as CloudService;
  return {
    cloud,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "list_drive_captures") return [capture] as T;
      if (cmd === "read_thumbs_webp_batch") return (args!.frames as unknown[]).map(() => "UklGRg==") as T;
      throw new Error(cmd);
    },
    emit: () => {},
    log: (line) => {
      if (line.startsWith("[cloud-thumbs] preflight")) seen.refreshPaths.push([]);
    },
    updateRequired: () => false,
    keepAwake: (work) => work(),
  };
}

describe("the per-capture upload queue", () => {
  it("runs once more for the requests that waited, with the union of their paths, and settles them all", async () => {
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const seen = { refreshPaths: [] as string[][] };
    const deps = uploadDeps(gate, seen);
    const progress: string[] = [];
    const req = (paths: string[], who: string): UploadRequest => ({
      driveId: "d",
      scanId: null,
      captureId: "c",
      refreshPaths: paths,
      onProgress: (n) => progress.push(`${who}${n}`),
    });
    const first = uploadCapture(req([], "a"), deps);
    const second = uploadCapture(req(["A/x.mov"], "b"), deps);
    const third = uploadCapture(req(["A/y.mov"], "c"), deps);
    open();
    const [o1, o2, o3] = (await Promise.all([first, second, third])) as UploadOutcome[];
    expect(seen.refreshPaths.length).toBe(2); // two runs, not three
    expect(o1.uploaded).toBe(2);
    expect(o2).toBe(o3);
    expect(o2.uploaded).toBe(2); // the merged run sent the clip the second request asked for again
    expect(progress.filter((p) => p.startsWith("b")).length).toBe(progress.filter((p) => p.startsWith("c")).length);
  });
});

function sweepDeps(over: Partial<SweepDeps>, clock: Clock) {
  const events: { event: string; payload: unknown }[] = [];
  const handlers = new Map<string, () => void>();
  const uploads: UploadRequest[] = [];
  const deps: SweepDeps = {
    clock,
    userId: () => "u",
    syncOn: () => true,
    drives: async () => [
      { id: "d2", label: "B", team_id: null, customer_id: "u" },
      { id: "d1", label: "A", team_id: null, customer_id: "u" },
    ],
    taskRunning: () => false,
    emit: (event, payload) => events.push({ event, payload }),
    listen: (event, h) => (handlers.set(event, h), () => handlers.delete(event)),
    download: async () => ({ downloaded: 0, skipped: 0, dangling: 0, cancelled: false, aborted: false }),
    upload: async (r) => (uploads.push(r), { uploaded: 0, skipped: 0, full: false, cancelled: false, aborted: false, hdRefreshed: false }),
    captures: async (id) => [
      { driveId: id, captureId: `${id}-old`, capturedAt: "2026-01-01", clips: [] },
      { driveId: id, captureId: `${id}-new`, capturedAt: "2026-02-01", clips: [] },
    ],
    log: () => {},
    ...over,
  };
  return { deps, events, handlers, uploads };
}

describe("the sweep", () => {
  it.each([
    ["sync is off", { syncOn: () => false }],
    ["there are no drives", { drives: async () => [] }],
    ["a drive task runs", { taskRunning: () => true }],
  ])("waits while %s, looking again every 30 s without a sweep event", async (_n, over) => {
    const clock = testClock();
    const { deps, events } = sweepDeps(over as Partial<SweepDeps>, clock);
    const stop = startSweep(deps);
    await clock.settle(FIRST_LOOK_MS);
    await clock.settle(LOOK_AGAIN_MS);
    expect(events).toEqual([]);
    expect(clock.pending()).toBe(1);
    stop();
  });

  it("goes drive by drive in id order, sending the newest capture, and runs once until asked again", async () => {
    const clock = testClock();
    const { deps, events, handlers, uploads } = sweepDeps({}, clock);
    const stop = startSweep(deps);
    await clock.settle(FIRST_LOOK_MS);
    expect(events.map((e) => e.payload)).toEqual([
      { active: true, done: 0, total: 2, label: "A" },
      { active: true, done: 1, total: 2, label: "B" },
      { active: false, done: 2, total: 2, label: null },
    ]);
    expect(uploads.map((u) => u.captureId)).toEqual(["d1-new", "d2-new"]);
    await clock.settle(LOOK_AGAIN_MS * 3);
    expect(uploads.length).toBe(2);
    handlers.get("agent://request-preview-sync")!();
    await clock.settle(0);
    expect(uploads.length).toBe(4);
    stop();
  });

  it("only downloads during a back-off, and Sync now clears it and sends again", async () => {
    const clock = testClock();
    startBackoff(clock);
    const { deps, handlers, uploads } = sweepDeps({}, clock);
    const stop = startSweep(deps);
    await clock.settle(FIRST_LOOK_MS);
    expect(uploads).toEqual([]);
    handlers.get("agent://request-preview-sync")!();
    await clock.settle(0);
    expect(localStorage.getItem(BACKOFF_KEY)).toBeNull();
    expect(uploads.length).toBe(2);
    stop();
  });

  it("an upload that trips the breaker backs off and ends the pass; a full scope skips its other drives", async () => {
    const clock = testClock();
    const tripped = sweepDeps(
      { upload: async () => ({ uploaded: 0, skipped: 0, full: false, cancelled: false, aborted: true, hdRefreshed: false }) },
      clock,
    );
    const stop = startSweep(tripped.deps);
    await clock.settle(FIRST_LOOK_MS);
    expect(backoffActive(clock)).toBe(true);
    expect(tripped.events.at(-1)?.payload).toEqual({ active: false, done: 1, total: 2, label: null });
    stop();

    localStorage.clear();
    let sent = 0;
    const full = sweepDeps(
      { upload: async () => (sent++, { uploaded: 0, skipped: 0, full: true, cancelled: false, aborted: false, hdRefreshed: false }) },
      clock,
    );
    const stop2 = startSweep(full.deps);
    await clock.settle(FIRST_LOOK_MS);
    expect(sent).toBe(1);
    stop2();
  });
});

describe("the upload after a snapshot or a contact sheet", () => {
  const outcome = (aborted: boolean): UploadOutcome => ({
    uploaded: 1,
    skipped: 0,
    full: false,
    cancelled: false,
    aborted,
    hdRefreshed: false,
  });
  const req: UploadRequest = { driveId: "d", scanId: "s", captureId: "c", refreshPaths: [] };

  it.each([
    ["a tripped breaker starts the back-off", outcome(true), true],
    ["a run that went through leaves none", outcome(false), false],
  ])("%s", async (_name, out, backedOff) => {
    const clock = testClock();
    expect(await uploadAfterRun(req, { upload: async () => out, clock })).toEqual(out);
    expect(backoffActive(clock)).toBe(backedOff);
  });

  it("logs a failure as a sync error and passes it on", async () => {
    const clock = testClock();
    const warned: unknown[][] = [];
    const warn = console.warn;
    console.warn = (...a: unknown[]) => void warned.push(a);
    try {
      await expect(
        uploadAfterRun(req, {
          upload: async () => {
            throw new Error("offline");
          },
          clock,
        }),
      ).rejects.toThrow("offline");
    } finally {
      console.warn = warn;
    }
    expect(warned[0]?.[0]).toBe("[cloud-thumbs] sync error");
    expect(backoffActive(clock)).toBe(false);
  });
});
