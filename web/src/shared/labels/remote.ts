// The popover agent's label side: "print_labels" jobs from the hosted service, printed on this
// Mac's label printer.
import { makeDriveObjs, jobRow, type LabelDriveRecord } from "./designer";
import { formatById, isDymoFormat, TEXT_SCALES, type FieldsConfig, type TextScaleId } from "./formats";
import type { LabelContext } from "./hosted";
import {
  clampCopies,
  directPrintChoice,
  loadedRoll,
  printLabels,
  probeLabelPrinter,
  readDymoState,
  type Invoke,
  type LabelPrintResult,
  type LabelPrintRequest,
} from "./printflow";

export interface PrintJob {
  id: string;
  action: string;
  drive_id: string | null;
  params: Record<string, unknown> | null;
}
export interface JobOutcome {
  ok: boolean;
  result?: { printed: number };
  error?: string;
}
export type Progress = (p: { phase: string | null; progress: number; message?: string }) => void;

// --- job values ----------------------------------------------------------------------------

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** The logo scale a job may ask for: 0.5 to 2, 1 when absent or not a number. */
export function jobLogoScale(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(2, Math.max(0.5, v)) : 1;
}

/** The text scale id whose factor the job names; "standard" otherwise. */
export function jobTextScaleId(v: unknown): TextScaleId {
  const hit = (Object.entries(TEXT_SCALES) as [TextScaleId, number][]).find(([, f]) => f === v);
  return hit ? hit[0] : "standard";
}

export function jobStyle(v: unknown): "command-strip" | "portrait" {
  return v === "portrait" ? "portrait" : "command-strip";
}

function jobFields(v: unknown): Partial<FieldsConfig> {
  const all: FieldsConfig = {
    brandModel: false,
    capacity: false,
    ownerName: false,
    ownerPhone: false,
    ownerEmail: false,
    ownerAddress: false,
    projectName: false,
  };
  if (!v || typeof v !== "object") return all;
  const o = v as Record<string, unknown>;
  return Object.fromEntries(Object.keys(all).map((k) => [k, o[k] === true])) as unknown as FieldsConfig;
}

// --- the job -------------------------------------------------------------------------------

export interface RemoteDeps {
  invoke?: Invoke;
  userId: () => Promise<string | null>;
  fetchDrive: (id: string) => Promise<LabelDriveRecord | null>;
  context: () => Promise<LabelContext>;
  insertJob: (row: Record<string, unknown>) => Promise<unknown>;
  print?: (req: LabelPrintRequest) => Promise<LabelPrintResult>;
  /** The heartbeat's printer list, emptied when the job reads the printers. */
  printers?: { clear(): void };
}

const fail = (error: string): JobOutcome => ({ ok: false, error });

export async function runPrintLabelsJob(job: PrintJob, progress: Progress, deps: RemoteDeps): Promise<JobOutcome> {
  progress({ phase: "Printing", progress: 0 });
  const userId = await deps.userId().catch(() => null);
  if (!userId) return fail("That Mac is not signed in.");
  const params = job.params && typeof job.params === "object" ? job.params : null;
  const formatId = params ? text(params.format_id) : "";
  if (!params || !formatId) return fail("That print request arrived without a label format.");
  const format = formatById(formatId);
  if (!format) return fail(`This version of the app does not know the ${formatId} label format.`);

  deps.printers?.clear();
  const [probe, dymo] = await Promise.all([probeLabelPrinter(deps.invoke), readDymoState(deps.invoke)]);
  const roll = loadedRoll(probe);
  const choice = directPrintChoice(format, probe, roll, dymo);
  if (choice.kind === "none") {
    if (isDymoFormat(format)) {
      if (dymo.state === "printer-off")
        return fail(
          `The ${dymo.printers[0]?.modelName || "LabelWriter"} on that Mac is registered but not answering. Check it is powered on and plugged in.`,
        );
      if (dymo.state === "no-printers") return fail("DYMO Connect on that Mac has no LabelWriter added. Connect one and turn it on.");
      if (dymo.state === "ready") return fail(`${format.name} has no one-click DYMO template. Print it as a PDF instead.`);
      return fail(dymo.error || "DYMO Connect is not running on that Mac.");
    }
    if (probe.state !== "ok") return fail(probe.message || "No label printer is connected to that Mac.");
    if (!roll) return fail("There is no roll loaded in the printer.");
    return fail(`The roll loaded is ${roll.widthMm} x ${roll.lengthMm} mm, which does not fit ${format.name}.`);
  }

  let record: LabelDriveRecord | null = null;
  try {
    record = job.drive_id ? await deps.fetchDrive(job.drive_id) : null;
  } catch {
    record = null;
  }
  if (!record) return fail("That drive is not visible to the account signed in on that Mac.");

  const [snapshot] = makeDriveObjs([record], new Set([record.id]), {
    contact: {
      name: text(params.contact_name),
      email: text(params.contact_email),
      phone: text(params.contact_phone),
      address1: text(params.contact_address),
      address2: "",
      city: "",
      state: "",
      zip: "",
    },
    customText: text(params.contact_custom),
    customNames: text(params.drive_name) ? { [record.id]: text(params.drive_name) } : {},
    customBrands: text(params.drive_brand) ? { [record.id]: text(params.drive_brand) } : {},
    showCompany: true,
    customCompany: "",
    showProject: params.show_project !== false,
    customProject: text(params.custom_project),
  });
  const copies = clampCopies(params.copies ?? 1);
  const fields = jobFields(params.fields_config);
  const textScaleId = jobTextScaleId(params.text_scale);
  const opts = {
    fields,
    companyName: text(params.company_name),
    templateStyle: jobStyle(params.template_style),
    logoUrl: text(params.logo_url) || null,
    logoScale: jobLogoScale(params.logo_scale),
    textScale: TEXT_SCALES[textScaleId],
  };
  const result = await (deps.print ?? printLabels)({
    drives: [snapshot],
    format,
    copies,
    opts,
    probe,
    dymoPrinter: choice.kind === "dymo" ? (choice.printer ?? null) : null,
  });
  if (result.printed > 0) {
    try {
      const ctx = await deps.context();
      await deps.insertJob(
        jobRow({
          ownerId: userId,
          teamId: ctx === "personal" ? null : ctx.teamId,
          format,
          snapshots: [snapshot],
          copies,
          fields: fields as FieldsConfig,
          labelCount: result.printed,
          style: opts.templateStyle,
          company: opts.companyName,
          logo: opts.logoUrl,
          logoScale: opts.logoScale,
          textScale: textScaleId,
          calib: { x: 0, y: 0 },
        }),
      );
    } catch {
      // the print happened; a failed record does not change the outcome
    }
  }
  if (result.error || result.printed <= 0) return fail(result.error || "The label did not print.");
  return { ok: true, result: { printed: result.printed } };
}
