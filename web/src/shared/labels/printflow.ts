// Printing drive labels on a Brother QL over USB or a DYMO LabelWriter through DYMO Connect:
// the printers' state, the loaded roll against the formats, the one-click choice, the print of
// a batch one drive at a time, and the sentences shown for each outcome.
import { realClock, type Clock } from "../frame/clock";
import { readKey, removeKey, writeKey } from "../frame/storage";
import { base64Of, errorText, invoke } from "../shell";
import { BROTHER_FORMATS, isBrotherFormat, isDymoFormat, type FieldsConfig, type LabelDriveSnapshot, type LabelFormat } from "./formats";
import {
  buildDymoLabelXml,
  fetchLogoForPrint,
  hasDymoTemplate,
  renderBrotherRaster,
  renderDymoRaster,
  RENDER_FAILED,
  type LabelImage,
  type RenderOptions,
} from "./raster";

export interface LabelPrinterProbe {
  state: "ok" | "notFound" | "busy" | "error";
  message: string | null;
  model?: string | null;
  widthMm?: number | null;
  lengthMm?: number | null;
  mediaType?: string;
  noMedia: boolean;
  renderDots?: number | null;
  renderFeedDots?: number | null;
}

export interface PrinterInfo {
  name: string;
  modelName?: string | null;
  isConnected: boolean;
}
export interface DymoFacts {
  serviceUp: boolean;
  printers: PrinterInfo[];
  error: string | null;
}
export interface PrintOutcome {
  ok: boolean;
  message: string | null;
  printed: number;
}

export interface LoadedRoll {
  widthMm: number;
  lengthMm: number;
  mediaType: string;
}
export type DymoStateName = "no-service" | "no-printers" | "printer-off" | "ready";
export interface DymoState {
  state: DymoStateName;
  printers: PrinterInfo[];
  error: string | null;
}
export interface RollMatch {
  exact: LabelFormat | null;
  compatible: LabelFormat[];
}
export interface DirectPrintChoice {
  kind: "none" | "brother" | "dymo";
  printer?: string;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
const call: Invoke = (cmd, args) => invoke(cmd, args ?? {});

// --- command wrappers: never reject ------------------------------------------------------

export async function probeLabelPrinter(inv: Invoke = call): Promise<LabelPrinterProbe> {
  try {
    return (await inv("probe_label_printer")) as LabelPrinterProbe;
  } catch (e) {
    return { state: "error", message: errorText(e), noMedia: false };
  }
}

export async function dymoStatus(inv: Invoke = call): Promise<DymoFacts> {
  try {
    return (await inv("dymo_status")) as DymoFacts;
  } catch (e) {
    return { serviceUp: false, printers: [], error: errorText(e) };
  }
}

/** Copies as the printers take them: whole, 1 to 99. */
export function clampCopies(copies: unknown): number {
  const n = Math.floor(Number(copies));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(99, n);
}

export async function dymoPrint(printer: string, labelXml: string, copies: number, inv: Invoke = call): Promise<PrintOutcome> {
  try {
    return (await inv("dymo_print", { printer, labelXml, copies: clampCopies(copies) })) as PrintOutcome;
  } catch (e) {
    return { ok: false, message: errorText(e), printed: 0 };
  }
}

export async function printLabelPng(png: Uint8Array, copies: number, inv: Invoke = call): Promise<PrintOutcome> {
  try {
    return (await inv("print_label", { png: base64Of(png), copies: clampCopies(copies) })) as PrintOutcome;
  } catch (e) {
    return { ok: false, message: errorText(e), printed: 0 };
  }
}

// --- printer state -----------------------------------------------------------------------

export async function readDymoState(inv: Invoke = call): Promise<DymoState> {
  const f = await dymoStatus(inv);
  return dymoStateOf(f);
}

export function dymoStateOf(f: DymoFacts): DymoState {
  const printers = Array.isArray(f.printers) ? f.printers : [];
  if (!f.serviceUp) return { state: "no-service", printers: [], error: f.error ?? null };
  if (!printers.length) return { state: "no-printers", printers: [], error: f.error ?? null };
  const on = printers.filter((p) => p.isConnected);
  if (!on.length) return { state: "printer-off", printers, error: f.error ?? null };
  return { state: "ready", printers: on, error: f.error ?? null };
}

export function loadedRoll(probe: LabelPrinterProbe | null | undefined): LoadedRoll | null {
  if (!probe || probe.state !== "ok" || probe.noMedia || probe.widthMm == null) return null;
  return { widthMm: probe.widthMm, lengthMm: probe.lengthMm ?? 0, mediaType: probe.mediaType ?? "unknown" };
}

const sides = (f: LabelFormat): [number, number] => [Math.min(f.widthMm, f.heightMm), Math.max(f.widthMm, f.heightMm)];
const near = (a: number, b: number) => Math.abs(a - b) <= 1 + 1e-9;

export function matchRoll(roll: LoadedRoll | null, formats: readonly LabelFormat[] = BROTHER_FORMATS): RollMatch {
  if (!roll || roll.mediaType === "none" || !(roll.widthMm > 0)) return { exact: null, compatible: [] };
  if (roll.lengthMm > 0) {
    const rs = Math.min(roll.widthMm, roll.lengthMm),
      rl = Math.max(roll.widthMm, roll.lengthMm);
    const compatible = formats.filter((f) => {
      const [s, l] = sides(f);
      return near(s, rs) && near(l, rl);
    });
    return { exact: compatible[0] ?? null, compatible };
  }
  const compatible = formats.filter((f) => near(sides(f)[0], roll.widthMm)).sort((a, b) => sides(a)[1] - sides(b)[1]);
  return { exact: null, compatible };
}

export function describeRoll(roll: LoadedRoll | null): string {
  if (!roll || roll.mediaType === "none" || !(roll.widthMm > 0)) return "No roll loaded";
  return roll.lengthMm > 0 ? `${roll.widthMm} × ${roll.lengthMm} mm die-cut` : `${roll.widthMm} mm continuous`;
}

export function describeRollWithFormat(roll: LoadedRoll | null): string {
  const text = describeRoll(roll);
  const m = matchRoll(roll);
  if (m.exact && m.compatible.length === 1) return `${m.exact.name.replace(/^brother /i, "")} (${text})`;
  return text;
}

export function formatForRoll(
  roll: LoadedRoll | null,
  currentFormatId: string | null | undefined,
): { formatId: string | null; reason: string | null } {
  if (roll && !currentFormatId) {
    const m = matchRoll(roll);
    if (m.exact) return { formatId: m.exact.id, reason: "Selected to match the roll in your printer." };
  }
  return { formatId: null, reason: null };
}

export function rollMismatch(
  format: LabelFormat | null | undefined,
  roll: LoadedRoll | null,
): { kind: "none" | "diecut-on-continuous" | "size"; message: string | null } {
  if (!format || !isBrotherFormat(format) || !roll || roll.mediaType === "none") return { kind: "none", message: null };
  if (matchRoll(roll).compatible.some((f) => f.id === format.id)) return { kind: "none", message: null };
  const head = `${format.name} is ${format.widthMm} × ${format.heightMm} mm, and the roll loaded is `;
  if (!(roll.lengthMm > 0))
    return { kind: "diecut-on-continuous", message: `${head}${roll.widthMm} mm continuous. The widths do not match.` };
  return { kind: "size", message: `${head}${roll.widthMm} × ${roll.lengthMm} mm. Change the roll or pick a format that matches it.` };
}

export function directPrintChoice(
  format: LabelFormat | null | undefined,
  probe: LabelPrinterProbe | null | undefined,
  roll: LoadedRoll | null,
  dymo: DymoState | null | undefined,
): DirectPrintChoice {
  if (!format || format.track !== "thermal") return { kind: "none" };
  if (isBrotherFormat(format)) {
    const ok =
      !!probe &&
      probe.state === "ok" &&
      !probe.noMedia &&
      !!probe.renderDots &&
      probe.renderDots > 0 &&
      rollMismatch(format, roll).kind === "none";
    return ok ? { kind: "brother" } : { kind: "none" };
  }
  if (isDymoFormat(format)) {
    if (dymo?.state === "ready" && dymo.printers.length > 0 && hasDymoTemplate(format.id))
      return { kind: "dymo", printer: dymo.printers[0].name };
    return { kind: "none" };
  }
  return { kind: "none" };
}

export function shouldSkipFormatStep(a: { pinned: boolean; media: LoadedRoll | null; formatId: string | null | undefined }): boolean {
  if (a.pinned || !a.media) return false;
  const m = matchRoll(a.media);
  return !!m.exact && m.exact.id === a.formatId;
}

// --- print-busy mark ---------------------------------------------------------------------

export const PRINT_BUSY_KEY = "fc.printBusy";
const BUSY_FOR_MS = 60_000;
/** The mark is written again this often while a print runs, so a long batch never looks stale. */
export const BUSY_REFRESH_MS = 20_000;

export function isPrintBusy(now: number, read: (k: string) => string | null = readKey): boolean {
  const v = Number(read(PRINT_BUSY_KEY));
  return Number.isFinite(v) && v > 0 && now - v < BUSY_FOR_MS;
}

// --- the print ---------------------------------------------------------------------------

export interface LabelPrintRequest {
  drives: LabelDriveSnapshot[];
  format: LabelFormat;
  copies: number;
  opts: {
    fields?: Partial<FieldsConfig> | null;
    companyName?: string;
    templateStyle?: string;
    logoUrl?: string | null;
    logoScale?: number;
    textScale?: number;
  };
  probe: LabelPrinterProbe | null;
  dymoPrinter: string | null;
}

export interface LabelPrintResult {
  printed: number;
  error: string | null;
}

export const LOGO_FAILED = "Couldn't load your logo for printing. Check your connection and try again.";

export interface PrintDeps {
  invoke: Invoke;
  clock: Clock;
  fetchLogo: typeof fetchLogoForPrint;
  brother: (d: LabelDriveSnapshot, f: LabelFormat, dots: number, feed: number | null | undefined, o: RenderOptions) => Promise<LabelImage>;
  dymo: (d: LabelDriveSnapshot, f: LabelFormat, o: RenderOptions) => Promise<LabelImage>;
  mark: { write(k: string, v: string): void; remove(k: string): void };
}

const defaultDeps: PrintDeps = {
  invoke: call,
  clock: realClock,
  fetchLogo: fetchLogoForPrint,
  brother: renderBrotherRaster,
  dymo: renderDymoRaster,
  mark: { write: (k, v) => void writeKey(k, v), remove: removeKey },
};

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function printLabels(req: LabelPrintRequest, deps: Partial<PrintDeps> = {}): Promise<LabelPrintResult> {
  const d = { ...defaultDeps, ...deps };
  const stamp = () => d.mark.write(PRINT_BUSY_KEY, String(d.clock.now()));
  stamp();
  let timer: unknown = null;
  const again = () => {
    stamp();
    timer = d.clock.setTimeout(again, BUSY_REFRESH_MS);
  };
  timer = d.clock.setTimeout(again, BUSY_REFRESH_MS);
  try {
    return req.dymoPrinter ? await printDymo(req, req.dymoPrinter, d) : await printBrother(req, d);
  } finally {
    d.clock.clearTimeout(timer);
    d.mark.remove(PRINT_BUSY_KEY);
  }
}

async function printBrother(req: LabelPrintRequest, d: PrintDeps): Promise<LabelPrintResult> {
  const dots = req.probe?.renderDots;
  if (!dots) return { printed: 0, error: "The printer did not report a roll size to print at." };
  const feed =
    req.probe?.renderFeedDots && req.probe.renderFeedDots > 0
      ? req.probe.renderFeedDots
      : Math.round((Math.max(req.format.widthMm, req.format.heightMm) * 300) / 25.4);
  const logo = await d.fetchLogo(req.opts.logoUrl);
  if (logo.omitted) return { printed: 0, error: LOGO_FAILED };
  const opts: RenderOptions = { ...req.opts, logoUrl: logo.url };
  let total = 0;
  for (const drive of req.drives) {
    let png: Uint8Array;
    try {
      const img = await d.brother(drive, req.format, dots, feed, opts);
      png = base64ToBytes(img.base64);
    } catch (e) {
      return { printed: total, error: e instanceof Error && e.message ? e.message : RENDER_FAILED };
    }
    const out = await printLabelPng(png, req.copies, d.invoke);
    total += out.printed ?? 0;
    if (!out.ok) return { printed: total, error: out.message || "The printer refused the job." };
  }
  return { printed: total, error: null };
}

async function printDymo(req: LabelPrintRequest, printer: string, d: PrintDeps): Promise<LabelPrintResult> {
  if (!hasDymoTemplate(req.format.id))
    return { printed: 0, error: `${req.format.name} has no DYMO template, so it cannot be printed directly.` };
  const logo = await d.fetchLogo(req.opts.logoUrl);
  if (logo.omitted) return { printed: 0, error: LOGO_FAILED };
  const opts: RenderOptions = { ...req.opts, logoUrl: logo.url };
  let total = 0;
  for (const drive of req.drives) {
    let out: PrintOutcome;
    try {
      const img = await d.dymo(drive, req.format, opts);
      out = await dymoPrint(printer, buildDymoLabelXml(req.format.id, img.base64), req.copies, d.invoke);
    } catch (e) {
      return { printed: total, error: errorText(e) };
    }
    total += out.printed ?? 0;
    if (!out.ok) return { printed: total, error: out.message || "DYMO Connect refused the job." };
  }
  return { printed: total, error: null };
}

// --- printer status line -----------------------------------------------------------------

export interface StatusLine {
  tone: "info" | "warning";
  title?: string;
  /** The body; "{app}" marks where the DYMO Connect link goes. */
  text: string;
  note?: string;
}

export function readyLine(choice: DirectPrintChoice, probe: LabelPrinterProbe | null, roll: LoadedRoll | null): string | null {
  if (choice.kind === "brother" && roll) return `${probe?.model || "Label printer"} · ${describeRollWithFormat(roll)} roll`;
  if (choice.kind === "dymo") return `${choice.printer} · via DYMO Connect`;
  return null;
}

export function printerStatusLine(a: {
  probe: LabelPrinterProbe | null;
  roll: LoadedRoll | null;
  dymo: DymoState | null;
  format: LabelFormat | null;
  installHint?: boolean;
  note?: string | null;
}): StatusLine | null {
  const { probe, roll, dymo, format, installHint } = a;
  if (format && isDymoFormat(format)) {
    if (!dymo || (dymo.state === "no-service" && !installHint)) return null;
    if (dymo.state === "ready") return { tone: "info", text: `${dymo.printers[0]?.name} · via DYMO Connect` };
    if (dymo.state === "printer-off") {
      return {
        tone: "warning",
        title: `Turn on your ${dymo.printers[0]?.modelName || "DYMO LabelWriter"}`,
        text: "DYMO Connect is running, but the printer isn't responding. Check it's powered on and the USB cable is seated. One-click printing comes back the moment it answers.",
      };
    }
    if (dymo.state === "no-printers") {
      return {
        tone: "warning",
        title: "Plug in your LabelWriter",
        text: "DYMO Connect is running but doesn't know about a printer yet. Connect it and turn it on. It registers itself and appears here.",
      };
    }
    return {
      tone: "warning",
      title: "Start DYMO Connect",
      text: "One-click printing needs the free {app} app running on this computer. If it's installed, open it. If not, install it and plug the printer in.",
    };
  }
  if (format && !isBrotherFormat(format)) return null;
  if (!probe) return null;
  if (probe.state === "notFound" || probe.state === "error") {
    if (!installHint) return null;
    if (probe.state === "notFound") {
      return {
        tone: "warning",
        title: "No Brother printer found",
        text: "Nothing is answering over USB. Check the printer is powered on and its cable is connected. One-click printing appears the moment it does.",
      };
    }
    return {
      tone: "warning",
      title: "Couldn't check the printer",
      text: probe.message || "The printer did not answer. Reconnect it and it will be picked up.",
    };
  }
  const note = a.note ?? undefined;
  if (probe.state === "busy")
    return { tone: "warning", text: "Printer is busy. The roll can't be read while a print job is running.", note };
  if (probe.noMedia) return { tone: "warning", text: "No roll loaded.", note };
  const model = probe.model || "Label printer";
  if (roll) return { tone: "info", text: `${model} · ${describeRollWithFormat(roll)} roll`, note };
  return { tone: "info", text: `${model} connected.`, note };
}
