import { describe, expect, it } from "vitest";
import type { DesktopJob, JobProgress } from "./agent";
import { printRemoteLabels } from "./print";
import { PrinterCache, readAgentLabelPrinters } from "./printers";
import type { LabelPrinterProbe } from "../../shared/labels/printers";
import { runJob, type RunDeps } from "./run";

const job = (action: string, o: Partial<DesktopJob> = {}): DesktopJob => ({ id: "j", action, drive_id: "rec-1", params: null, ...o });
const drive = { mount_point: "/media/CARD" } as never;
const deps = (o: Partial<RunDeps> = {}): RunDeps => ({
  userId: () => "u",
  connected: () => [{ drive, record: { id: "rec-1" } as never }],
  openLibrary: async () => {},
  runTask: async () => "done",
  ...o,
});

describe("remote job runner", () => {
  it.each([
    ["deep_verify", "done", { ok: true }, "Verifying"],
    ["snapshot", "done", { ok: true }, "Indexing"],
    ["deep_verify", "refused", { ok: false, error: "Another drive task was already running. Try again shortly." }, "Verifying"],
    ["deep_verify", "error", { ok: false, error: "The task did not finish. Check the app for details." }, "Verifying"],
  ] as const)("%s answered %s", async (action, answer, outcome, phase) => {
    const seen: JobProgress[] = [];
    let deep: boolean | null = null;
    const r = await runJob(job(action), (p) => seen.push(p), deps({ runTask: async (_d, _r, dp) => ((deep = dp), answer) }));
    expect(r).toEqual(outcome);
    expect(seen[0]).toEqual({ phase, progress: 0 });
    expect(deep).toBe(action === "deep_verify");
  });

  it("a drive that is not connected fails; stills opens the drive's previews", async () => {
    expect(await runJob(job("deep_verify", { drive_id: "other" }), () => {}, deps())).toEqual({
      ok: false,
      error: "That drive is no longer connected to this Mac.",
    });
    const opened: string[] = [];
    expect(await runJob(job("stills"), () => {}, deps({ openLibrary: async (r) => void opened.push(r) }))).toEqual({ ok: true });
    expect(opened).toEqual(["/drive/rec-1/previews"]);
  });

  it.each([
    [null, { format_id: "dymo_30252" }, "That Mac is not signed in."],
    ["u", null, "That print request arrived without a label format."],
    ["u", { copies: 2 }, "That print request arrived without a label format."],
    ["u", { format_id: "zebra_1" }, "This version of the app does not know the zebra_1 label format."],
    ["u", { format_id: "brother_dk1201" }, "No Brother QL printer is connected."],
  ])("print for %s with %j", async (user, params, error) => {
    const invoke = async (cmd: string) =>
      cmd === "dymo_status"
        ? { serviceUp: false, printers: [], error: null }
        : { state: "notFound", message: "No Brother QL printer is connected.", noMedia: false };
    expect(await printRemoteLabels("rec-1", params, user, { invoke })).toEqual({ ok: false, error });
  });

  it("a print job empties the heartbeat's printer list when it reads the printers", async () => {
    const cache = new PrinterCache(async () => [{ vendor: "dymo", model: "LW 550" }]);
    await cache.refresh();
    expect(cache.current()).not.toBeNull();
    const invoke = async (cmd: string) =>
      cmd === "dymo_status"
        ? { serviceUp: false, printers: [], error: null }
        : { state: "notFound", message: "No Brother QL printer is connected.", noMedia: false };
    const r = await printRemoteLabels("rec-1", { format_id: "brother_dk1201" }, "u", { invoke, printers: cache });
    expect(r.ok).toBe(false);
    expect(cache.current()).toBeNull();
  });
});

describe("label printers of the heartbeat", () => {
  const brother = { state: "ok", noMedia: false, widthMm: 62, lengthMm: null, model: null };
  const dymo = {
    state: "ready" as const,
    printers: [
      { name: "LW 550", isConnected: true },
      { name: "LW 450", isConnected: true },
    ],
    error: null,
  };
  it.each([
    [
      "both, Brother first",
      brother,
      dymo,
      [
        { vendor: "brother", model: "Brother QL", widthMm: 62, lengthMm: 0 },
        { vendor: "dymo", model: "LW 550" },
        { vendor: "dymo", model: "LW 450" },
      ],
    ],
    ["no roll", { ...brother, noMedia: true }, { ...dymo, state: "printer-off" as const }, []],
    ["no width", { ...brother, widthMm: null }, { state: "no-service" as const, printers: [], error: "x" }, []],
    [
      "probe failed",
      { state: "error", noMedia: false },
      dymo,
      [
        { vendor: "dymo", model: "LW 550" },
        { vendor: "dymo", model: "LW 450" },
      ],
    ],
  ])("%s", async (_, p, d, want) => {
    expect(
      await readAgentLabelPrinters(
        async () => p as LabelPrinterProbe,
        async () => d,
      ),
    ).toEqual(want);
  });

  it("is read once per 120 s, concurrent readers sharing the read; clear empties it until the next read", async () => {
    let reads = 0;
    let now = 0;
    const cache = new PrinterCache(
      async () => (reads++, []),
      () => now,
    );
    expect(cache.current()).toBeNull();
    await Promise.all([cache.refresh(), cache.refresh()]);
    expect(reads).toBe(1);
    expect(cache.current()).toEqual([]);
    now = 119_000;
    await cache.refresh();
    expect(reads).toBe(1);
    cache.clear();
    expect(cache.current()).toBeNull();
    await cache.refresh();
    expect(reads).toBe(2);
  });
});
