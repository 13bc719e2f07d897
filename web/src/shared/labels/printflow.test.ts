import { describe, expect, it } from "vitest";
import { testClock } from "../frame/testClock";
import { formatById } from "./formats";
import {
  BUSY_REFRESH_MS,
  clampCopies,
  describeRollWithFormat,
  directPrintChoice,
  dymoStateOf,
  formatForRoll,
  isPrintBusy,
  loadedRoll,
  matchRoll,
  printerStatusLine,
  printLabels,
  PRINT_BUSY_KEY,
  rollMismatch,
  shouldSkipFormatStep,
  type LabelPrinterProbe,
  type LabelPrintRequest,
  type LoadedRoll,
} from "./printflow";
import { drive } from "./testing";

const fmt = (id: string) => formatById(id)!;
const roll = (widthMm: number, lengthMm: number): LoadedRoll => ({ widthMm, lengthMm, mediaType: lengthMm ? "die-cut" : "continuous" });
const ids = (fs: { id: string }[]) => fs.map((f) => f.id);
const probe = (over: Partial<LabelPrinterProbe> = {}): LabelPrinterProbe => ({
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

describe("rolls", () => {
  it.each([
    [roll(29, 90), "brother_dk1201", ["brother_dk1201"]],
    [roll(90, 29), "brother_dk1201", ["brother_dk1201"]],
    [roll(30, 91), "brother_dk1201", ["brother_dk1201"]],
    [roll(31, 90), null, []],
    [roll(62, 0), null, ["brother_dk2113", "brother_dk1202"]],
    [{ widthMm: 62, lengthMm: 0, mediaType: "none" }, null, []],
  ])("%j matches %s", (r, exact, compatible) => {
    const m = matchRoll(r);
    expect(m.exact?.id ?? null).toBe(exact);
    expect(ids(m.compatible)).toEqual(compatible);
  });
  it("names the roll, with its format when it is the only one", () => {
    expect(describeRollWithFormat(roll(29, 90))).toBe("DK-1201 (29 × 90 mm die-cut)");
    expect(describeRollWithFormat(roll(62, 0))).toBe("62 mm continuous");
    expect(describeRollWithFormat(null)).toBe("No roll loaded");
  });
  it("selects a format for an exact roll only when none is chosen", () => {
    expect(formatForRoll(roll(29, 90), null)).toEqual({
      formatId: "brother_dk1201",
      reason: "Selected to match the roll in your printer.",
    });
    expect(formatForRoll(roll(62, 0), null)).toEqual({ formatId: null, reason: null });
    expect(formatForRoll(roll(29, 90), "dymo_30252").formatId).toBeNull();
    expect(shouldSkipFormatStep({ pinned: false, media: roll(29, 90), formatId: "brother_dk1201" })).toBe(true);
    expect(shouldSkipFormatStep({ pinned: true, media: roll(29, 90), formatId: "brother_dk1201" })).toBe(false);
  });
  it("explains mismatches", () => {
    expect(rollMismatch(fmt("brother_dk2113"), roll(62, 100))).toEqual({
      kind: "size",
      message: "Brother DK-2113 is 90 × 62 mm, and the roll loaded is 62 × 100 mm. Change the roll or pick a format that matches it.",
    });
    expect(rollMismatch(fmt("brother_dk1202"), roll(29, 0))).toEqual({
      kind: "diecut-on-continuous",
      message: "Brother DK-1202 is 100 × 62 mm, and the roll loaded is 29 mm continuous. The widths do not match.",
    });
    expect(rollMismatch(fmt("brother_dk1201"), roll(62, 0)).kind).toBe("diecut-on-continuous");
    expect(rollMismatch(fmt("brother_dk2113"), roll(62, 0)).kind).toBe("none");
  });
  it("reads a roll only from a good probe", () => {
    expect(loadedRoll(probe())).toEqual({ widthMm: 29, lengthMm: 90, mediaType: "die-cut" });
    expect(loadedRoll(probe({ noMedia: true }))).toBeNull();
    expect(loadedRoll(probe({ state: "busy" }))).toBeNull();
  });
});

describe("printers", () => {
  const a = { name: "LW A", modelName: "LabelWriter 450", isConnected: false };
  const b = { name: "LW B", modelName: "LabelWriter 550", isConnected: true };
  it.each([
    [{ serviceUp: false, printers: [b], error: "down" }, "no-service", []],
    [{ serviceUp: true, printers: [], error: null }, "no-printers", []],
    [{ serviceUp: true, printers: [a], error: null }, "printer-off", ["LW A"]],
    [{ serviceUp: true, printers: [a, b], error: null }, "ready", ["LW B"]],
  ])("DYMO %j is %s", (facts, state, names) => {
    const s = dymoStateOf(facts);
    expect(s.state).toBe(state);
    expect(s.printers.map((p) => p.name)).toEqual(names);
  });
  it("chooses one printer family per format", () => {
    const ready = dymoStateOf({ serviceUp: true, printers: [b], error: null });
    expect(directPrintChoice(fmt("dymo_30252"), null, null, ready)).toEqual({ kind: "dymo", printer: "LW B" });
    expect(directPrintChoice(fmt("brother_dk1201"), probe(), roll(29, 90), ready)).toEqual({ kind: "brother" });
    expect(directPrintChoice(fmt("brother_dk1201"), probe({ state: "busy" }), null, ready).kind).toBe("none");
    expect(directPrintChoice(fmt("brother_dk1201"), probe({ renderDots: null }), roll(29, 90), ready).kind).toBe("none");
    expect(directPrintChoice(fmt("brother_dk1202"), probe(), roll(29, 90), ready).kind).toBe("none");
    expect(directPrintChoice(fmt("avery_5160"), probe(), roll(29, 90), ready).kind).toBe("none");
    expect(
      directPrintChoice(fmt("dymo_30252"), probe(), roll(29, 90), dymoStateOf({ serviceUp: true, printers: [a], error: null })).kind,
    ).toBe("none");
  });
  it("words the status line", () => {
    const off = dymoStateOf({ serviceUp: true, printers: [a], error: null });
    expect(printerStatusLine({ probe: null, roll: null, dymo: off, format: fmt("dymo_30252") })?.title).toBe(
      "Turn on your LabelWriter 450",
    );
    expect(
      printerStatusLine({
        probe: null,
        roll: null,
        dymo: dymoStateOf({ serviceUp: false, printers: [], error: null }),
        format: fmt("dymo_30252"),
      }),
    ).toBeNull();
    expect(
      printerStatusLine({
        probe: null,
        roll: null,
        dymo: dymoStateOf({ serviceUp: false, printers: [], error: null }),
        format: fmt("dymo_30252"),
        installHint: true,
      })?.title,
    ).toBe("Start DYMO Connect");
    expect(printerStatusLine({ probe: probe({ state: "busy" }), roll: null, dymo: null, format: fmt("brother_dk1201") })?.text).toBe(
      "Printer is busy. The roll can't be read while a print job is running.",
    );
    expect(printerStatusLine({ probe: probe(), roll: roll(29, 90), dymo: null, format: null })?.text).toBe(
      "QL-700 · DK-1201 (29 × 90 mm die-cut) roll",
    );
    expect(printerStatusLine({ probe: probe({ state: "notFound" }), roll: null, dymo: null, format: null })).toBeNull();
    expect(
      printerStatusLine({ probe: probe({ state: "error", message: null }), roll: null, dymo: null, format: null, installHint: true })?.text,
    ).toBe("The printer did not answer. Reconnect it and it will be picked up.");
    expect(printerStatusLine({ probe: null, roll: null, dymo: null, format: fmt("avery_5160") })).toBeNull();
  });
});

describe("print-busy mark", () => {
  it("counts for 60 s", () => {
    const read = () => "1000";
    expect(isPrintBusy(1000 + 59_999, read)).toBe(true);
    expect(isPrintBusy(1000 + 60_000, read)).toBe(false);
    expect(isPrintBusy(5, () => "nonsense")).toBe(false);
    expect(isPrintBusy(5, () => "0")).toBe(false);
  });
  it.each([
    [0, 1],
    [Number.NaN, 1],
    [2.7, 2],
    [500, 99],
    ["3", 3],
    [-4, 1],
  ])("copies %s are %s", (c, want) => expect(clampCopies(c)).toBe(want));
});

/** A fake clock whose timers run when advanced, and a recording of every command call. */
function harness(outcomes: Record<string, { ok: boolean; message: string | null; printed: number }[]>) {
  const clock = testClock();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const marks: [string, string | null][] = [];
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    clock.advance(25_000); // each label takes 25 s to print
    return outcomes[cmd].shift();
  };
  const image = async () => ({ dataUrl: "data:image/png;base64,iVBO", base64: "iVBO", widthPx: 1, heightPx: 1, logoOmitted: false });
  return {
    calls,
    marks,
    clock,
    deps: {
      invoke,
      clock,
      brother: image,
      dymo: image,
      fetchLogo: async (u?: string | null) => (u === "bad" ? { url: null, omitted: true } : { url: u ?? null, omitted: false }),
      mark: { write: (k: string, v: string) => void marks.push([k, v]), remove: (k: string) => void marks.push([k, null]) },
    },
  };
}

const request = (over: Partial<LabelPrintRequest> = {}): LabelPrintRequest => ({
  drives: [drive({ id: "a" }), drive({ id: "b" }), drive({ id: "c" })],
  format: fmt("brother_dk1201"),
  copies: 2,
  opts: {},
  probe: probe(),
  dymoPrinter: null,
  ...over,
});

describe("printLabels", () => {
  it("stops at the first failing drive, counting what printed, and keeps the busy mark fresh meanwhile", async () => {
    const h = harness({
      print_label: [
        { ok: true, message: null, printed: 2 },
        { ok: false, message: "Cover open (1 of 2 printed)", printed: 1 },
        { ok: true, message: null, printed: 2 },
      ],
    });
    const r = await printLabels(request(), h.deps);
    expect(r).toEqual({ printed: 3, error: "Cover open (1 of 2 printed)" });
    expect(h.calls.map((c) => c.cmd)).toEqual(["print_label", "print_label"]);
    expect(h.calls[0].args).toEqual({ png: "iVBO", copies: 2 });
    expect(h.marks[0]).toEqual([PRINT_BUSY_KEY, "1000000"]);
    expect(h.marks.filter(([, v]) => v !== null).map(([, v]) => Number(v) - 1_000_000)).toEqual([0, BUSY_REFRESH_MS, 2 * BUSY_REFRESH_MS]);
    expect(h.marks.at(-1)).toEqual([PRINT_BUSY_KEY, null]);
    expect(h.clock.pending()).toBe(0);
  });
  it("refuses without a roll size, a bad logo, or a DYMO format without a template", async () => {
    const h = harness({});
    expect(await printLabels(request({ probe: probe({ renderDots: null }) }), h.deps)).toEqual({
      printed: 0,
      error: "The printer did not report a roll size to print at.",
    });
    expect(await printLabels(request({ opts: { logoUrl: "bad" } }), h.deps)).toEqual({
      printed: 0,
      error: "Couldn't load your logo for printing. Check your connection and try again.",
    });
    expect(await printLabels(request({ format: { ...fmt("dymo_30252"), id: "dymo_99999" }, dymoPrinter: "LW" }), h.deps)).toEqual({
      printed: 0,
      error: "DYMO 30252 has no DYMO template, so it cannot be printed directly.",
    });
    expect(h.calls).toHaveLength(0);
  });
  it("sends each drive's DYMO document once with the copies", async () => {
    const h = harness({
      dymo_print: [
        { ok: true, message: null, printed: 99 },
        { ok: false, message: null, printed: 0 },
      ],
    });
    const r = await printLabels(
      request({ format: fmt("dymo_30252"), dymoPrinter: "LW B", copies: 500, drives: [drive(), drive()] }),
      h.deps,
    );
    expect(r).toEqual({ printed: 99, error: "DYMO Connect refused the job." });
    expect(h.calls[0].args.printer).toBe("LW B");
    expect(h.calls[0].args.copies).toBe(99);
    expect(String(h.calls[0].args.labelXml)).toContain("<Image>iVBO</Image>");
  });
  it("turns a rendering failure into its sentence", async () => {
    const h = harness({});
    const r = await printLabels(request(), {
      ...h.deps,
      brother: async () => {
        throw new Error("Label image failed to render.");
      },
    });
    expect(r).toEqual({ printed: 0, error: "Label image failed to render." });
  });
});
