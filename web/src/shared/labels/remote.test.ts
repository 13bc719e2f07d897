import { describe, expect, it } from "vitest";
import type { LabelDriveRecord } from "./designer";
import type { LabelPrinterProbe, DymoFacts, LabelPrintRequest } from "./printflow";
import { jobLogoScale, jobStyle, jobTextScaleId, runPrintLabelsJob, type PrintJob } from "./remote";

const record: LabelDriveRecord = {
  id: "d1",
  drive_crag_id: "FC00-1001",
  label: "A-cam",
  brand: "Samsung",
  model: "T7",
  capacity_gb: 1000,
  recovery_contact_name: "Stored",
  recovery_contact_value: null,
  recovery_contact_email: null,
  recovery_contact_phone: null,
  my_serial: null,
  manufacturer_serial: null,
  project_name: "P",
  owner_name: null,
  recovery_contact_address: null,
};
const ql = (over: Partial<LabelPrinterProbe> = {}): LabelPrinterProbe => ({
  state: "ok",
  message: null,
  model: "QL-700",
  widthMm: 29,
  lengthMm: 90,
  mediaType: "die-cut",
  noMedia: false,
  renderDots: 306,
  renderFeedDots: 991,
  ...over,
});
const lw = (isConnected: boolean) => ({ name: "DYMO LabelWriter 450", modelName: "LabelWriter 450", isConnected });

function setup(probe: LabelPrinterProbe, dymo: DymoFacts, drive: LabelDriveRecord | null = record) {
  const printed: LabelPrintRequest[] = [];
  const jobs: Record<string, unknown>[] = [];
  const invoke = async (cmd: string) => {
    if (cmd === "probe_label_printer") return probe;
    if (cmd === "dymo_status") return dymo;
    throw new Error("unexpected " + cmd);
  };
  return {
    printed,
    jobs,
    deps: {
      invoke,
      userId: async () => "u1",
      fetchDrive: async () => drive,
      context: async () => "personal" as const,
      insertJob: async (r: Record<string, unknown>) => void jobs.push(r),
      print: async (req: LabelPrintRequest) => {
        printed.push(req);
        return { printed: req.copies, error: null };
      },
    },
  };
}

const job = (params: Record<string, unknown> | null): PrintJob => ({ id: "j1", action: "print_labels", drive_id: "d1", params });
const noDymo: DymoFacts = { serviceUp: false, printers: [], error: null };
const nothing = () => {};

describe("print_labels jobs", () => {
  it.each([
    ["no params", ql(), noDymo, null, "That print request arrived without a label format."],
    ["an unknown format", ql(), noDymo, { format_id: "dymo_99999" }, "This version of the app does not know the dymo_99999 label format."],
    [
      "a DYMO printer that is off",
      ql(),
      { serviceUp: true, printers: [lw(false)], error: null },
      { format_id: "dymo_30252" },
      "The LabelWriter 450 on that Mac is registered but not answering. Check it is powered on and plugged in.",
    ],
    [
      "no LabelWriter",
      ql(),
      { serviceUp: true, printers: [], error: null },
      { format_id: "dymo_30252" },
      "DYMO Connect on that Mac has no LabelWriter added. Connect one and turn it on.",
    ],
    ["DYMO Connect stopped", ql(), noDymo, { format_id: "dymo_30252" }, "DYMO Connect is not running on that Mac."],
    [
      "a Brother unplugged",
      ql({ state: "notFound", message: "No Brother QL printer is connected." }),
      noDymo,
      { format_id: "brother_dk1201" },
      "No Brother QL printer is connected.",
    ],
    ["no roll", ql({ noMedia: true, widthMm: null }), noDymo, { format_id: "brother_dk1201" }, "There is no roll loaded in the printer."],
    [
      "DK-1201 on 62 mm",
      ql({ widthMm: 62, lengthMm: 0, mediaType: "continuous", renderDots: 696, renderFeedDots: 0 }),
      noDymo,
      { format_id: "brother_dk1201" },
      "The roll loaded is 62 x 0 mm, which does not fit Brother DK-1201.",
    ],
  ])("fails on %s, printing nothing", async (_n, probe, dymo, params, error) => {
    const s = setup(probe, dymo);
    expect(await runPrintLabelsJob(job(params), nothing, s.deps)).toEqual({ ok: false, error });
    expect(s.printed).toHaveLength(0);
    expect(s.jobs).toHaveLength(0);
  });

  it("fails for a drive the account cannot see", async () => {
    const s = setup(ql(), noDymo, null);
    expect(await runPrintLabelsJob(job({ format_id: "brother_dk1201" }), nothing, s.deps)).toEqual({
      ok: false,
      error: "That drive is not visible to the account signed in on that Mac.",
    });
    const unsigned = setup(ql(), noDymo);
    expect(await runPrintLabelsJob(job({ format_id: "brother_dk1201" }), nothing, { ...unsigned.deps, userId: async () => null })).toEqual({
      ok: false,
      error: "That Mac is not signed in.",
    });
  });

  it.each([
    [0, 1],
    [500, 99],
    [Number.NaN, 1],
    [undefined, 1],
    [3.6, 3],
  ])("copies %s print %s", async (copies, want) => {
    const s = setup(ql(), noDymo);
    const out = await runPrintLabelsJob(job({ format_id: "brother_dk1201", copies }), nothing, s.deps);
    expect(out).toEqual({ ok: true, result: { printed: want } });
    expect(s.printed[0].copies).toBe(want);
    expect(s.jobs[0]).toMatchObject({
      label_count: want,
      copies_per_drive: want,
      drive_ids: ["d1"],
      team_id: null,
      text_scale: "standard",
    });
  });

  it("prints with the job's overrides, values held in range, on the DYMO printer that is ready", async () => {
    const s = setup(ql({ state: "notFound" }), { serviceUp: true, printers: [lw(false), { ...lw(true), name: "LW B" }], error: null });
    const out = await runPrintLabelsJob(
      job({
        format_id: "dymo_30252",
        contact_name: "Job contact",
        drive_name: "Renamed",
        logo_scale: 40,
        text_scale: 1.16,
        template_style: "sideways",
        fields_config: { ownerName: true },
        show_project: false,
      }),
      nothing,
      s.deps,
    );
    expect(out.ok).toBe(true);
    const req = s.printed[0];
    expect(req.dymoPrinter).toBe("LW B");
    expect(req.drives[0]).toMatchObject({ label: "Renamed", recovery_contact_name: "Job contact", project_name: "" });
    expect(req.opts).toMatchObject({ logoScale: 2, textScale: 1.16, templateStyle: "command-strip" });
    expect(req.opts.fields).toMatchObject({ ownerName: true, capacity: false, brandModel: false });
    expect(s.jobs[0]).toMatchObject({ text_scale: "large", logo_scale: 2, template_style: "command-strip" });
  });

  it("records what printed before a failure and fails the job", async () => {
    const s = setup(ql(), noDymo);
    const out = await runPrintLabelsJob(job({ format_id: "brother_dk1201", copies: 2 }), nothing, {
      ...s.deps,
      print: async () => ({ printed: 1, error: "Cover open (1 of 2 printed)" }),
    });
    expect(out).toEqual({ ok: false, error: "Cover open (1 of 2 printed)" });
    expect(s.jobs[0]).toMatchObject({ label_count: 1 });
  });

  it.each([
    [0.1, 0.5],
    [9, 2],
    [1.25, 1.25],
    ["2", 1],
  ])("logo scale %s is %s", (v, want) => expect(jobLogoScale(v)).toBe(want));
  it.each([
    [0.88, "compact"],
    [1, "standard"],
    [1.16, "large"],
    [1.5, "standard"],
    [null, "standard"],
  ])("text scale %s is %s", (v, want) => expect(jobTextScaleId(v)).toBe(want));
  it("keeps the style to the two designs", () =>
    expect([jobStyle("portrait"), jobStyle("x"), jobStyle(undefined)]).toEqual(["portrait", "command-strip", "command-strip"]));
});
