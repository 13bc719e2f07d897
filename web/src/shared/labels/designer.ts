// The label designer's logic apart from the view: the snapshots a batch prints, the template
// and job rows, restoring a past batch, the blank-logo check and the label PDFs.
import { jsPDF } from "jspdf";
import {
  DEFAULT_FIELDS,
  displaySize,
  formatById,
  isBrotherFormat,
  layoutEdges,
  TEXT_SCALES,
  type FieldsConfig,
  type LabelDriveSnapshot,
  type LabelFormat,
  type TextScaleId,
} from "./formats";

/** A drive as the designer lists it: the printed values and the owner's name for the search. */
export interface LabelDriveRecord extends Omit<LabelDriveSnapshot, "custom_text"> {
  status?: string | null;
  owner_name: string | null;
}

export interface ContactState {
  name: string;
  email: string;
  phone: string;
  address1: string;
  address2: string;
  city: string;
  state: string;
  zip: string;
}

export interface DesignState {
  contact: ContactState;
  customText: string;
  customNames: Record<string, string>;
  customBrands: Record<string, string>;
  showCompany: boolean;
  customCompany: string;
  showProject: boolean;
  customProject: string;
}

/** Street lines, "city, state" and the ZIP, non-empty parts joined by spaces. */
export function contactAddress(c: Pick<ContactState, "address1" | "address2" | "city" | "state" | "zip">): string {
  const cityState = [c.city.trim(), c.state.trim()].filter(Boolean).join(", ");
  return [c.address1.trim(), c.address2.trim(), cityState, c.zip.trim()].filter(Boolean).join(" ");
}

export function companyPrinted(d: Pick<DesignState, "showCompany" | "customCompany">, accountCompany: string): string {
  if (!d.showCompany) return "";
  return d.customCompany.trim() || accountCompany.trim();
}

/** The fields as printed: the eyebrow's project flag follows whether company or project shows. */
export function fieldsPrinted(fields: FieldsConfig, d: Pick<DesignState, "showCompany" | "showProject">): FieldsConfig {
  return { ...fields, projectName: d.showCompany || d.showProject };
}

const orNull = (v: string) => (v.trim() ? v : null);

/** Snapshots of the selected drives, in list order, with the designer's overrides. */
export function makeDriveObjs(drives: readonly LabelDriveRecord[], selection: ReadonlySet<string>, d: DesignState): LabelDriveSnapshot[] {
  const address = contactAddress(d.contact);
  return drives
    .filter((r) => selection.has(r.id))
    .map((r) => ({
      id: r.id,
      drive_crag_id: r.drive_crag_id,
      label: d.customNames[r.id] || r.label,
      brand: d.customBrands[r.id] || r.brand,
      model: r.model,
      capacity_gb: r.capacity_gb,
      my_serial: r.my_serial,
      manufacturer_serial: r.manufacturer_serial,
      recovery_contact_name: orNull(d.contact.name) ?? r.recovery_contact_name,
      recovery_contact_address: orNull(address) ?? r.recovery_contact_address,
      recovery_contact_phone: orNull(d.contact.phone) ?? r.recovery_contact_phone,
      recovery_contact_email: orNull(d.contact.email) ?? r.recovery_contact_email,
      recovery_contact_value: r.recovery_contact_value,
      project_name: d.showProject ? d.customProject.trim() || r.project_name || "" : "",
      custom_text: orNull(d.customText.trim()),
    }));
}

// --- templates and jobs --------------------------------------------------------------------

export interface TemplateDesign {
  formatId: string;
  fields: FieldsConfig;
  copies: number;
  style: "command-strip" | "portrait";
  calib: { x: number; y: number };
  logo: string | null;
  logoScale: number;
  textScale: TextScaleId;
}

export function templateRow(ownerId: string, teamId: string | null, name: string, t: TemplateDesign): Record<string, unknown> {
  return {
    owner_id: ownerId,
    team_id: teamId,
    name: name.trim(),
    format_track: formatById(t.formatId)?.track ?? "thermal",
    format_id: t.formatId,
    fields_config: t.fields,
    copies_per_drive: t.copies,
    template_style: t.style,
    calib_offset_x: t.calib.x,
    calib_offset_y: t.calib.y,
    logo_scale: t.logoScale,
    logo_url: t.logo,
    text_scale: t.textScale,
  };
}

export function textScaleId(v: unknown): TextScaleId {
  return typeof v === "string" && v in TEXT_SCALES ? (v as TextScaleId) : "compact";
}

const numOr = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

export function templateDesign(row: Record<string, unknown>, accountLogo: string | null): TemplateDesign {
  return {
    formatId: String(row.format_id ?? ""),
    fields: { ...DEFAULT_FIELDS, ...((row.fields_config as Partial<FieldsConfig>) ?? {}) },
    copies: Math.min(10, Math.max(1, Math.floor(numOr(row.copies_per_drive, 1)))),
    style: row.template_style === "portrait" ? "portrait" : "command-strip",
    calib: { x: numOr(row.calib_offset_x, 0), y: numOr(row.calib_offset_y, 0) },
    logo: (row.logo_url as string | null) || accountLogo,
    logoScale: numOr(row.logo_scale, 1),
    textScale: textScaleId(row.text_scale),
  };
}

export function jobRow(a: {
  ownerId: string;
  teamId: string | null;
  format: LabelFormat;
  snapshots: LabelDriveSnapshot[];
  copies: number;
  fields: FieldsConfig;
  labelCount: number;
  style?: string;
  company: string;
  logo: string | null;
  logoScale?: number;
  textScale: TextScaleId;
  calib?: { x: number; y: number };
}): Record<string, unknown> {
  return {
    owner_id: a.ownerId,
    team_id: a.teamId,
    format_track: a.format.track,
    format_id: a.format.id,
    drive_ids: a.snapshots.map((s) => s.id),
    copies_per_drive: a.copies,
    fields_config: a.fields,
    label_count: a.labelCount,
    drive_snapshots: a.snapshots,
    template_style: a.style ?? "command-strip",
    company_name: a.company,
    logo_url: a.logo,
    logo_scale: a.logoScale ?? 1,
    text_scale: a.textScale,
    calib_offset_x: a.calib?.x ?? 0,
    calib_offset_y: a.calib?.y ?? 0,
  };
}

const shared = (vals: (string | null | undefined)[]): string => {
  const s = new Set(vals.map((v) => v ?? ""));
  return s.size === 1 ? [...s][0] : "";
};

/** What reprinting a past batch restores. */
export function restoreFromJob(job: Record<string, unknown>, drives: readonly LabelDriveRecord[], accountCompany: string) {
  const snaps = (job.drive_snapshots as LabelDriveSnapshot[] | null) ?? [];
  const byId = new Map(drives.map((d) => [d.id, d]));
  const customNames: Record<string, string> = {};
  const customBrands: Record<string, string> = {};
  for (const s of snaps) {
    const d = byId.get(s.id);
    if (!d) continue;
    if (s.label && s.label !== d.label) customNames[s.id] = s.label;
    if (s.brand && s.brand !== d.brand) customBrands[s.id] = s.brand;
  }
  const showProject = snaps.length === 0 || snaps.some((s) => !!(s.project_name ?? "").trim());
  const projectMoved = snaps.some((s) => {
    const d = byId.get(s.id);
    return !d || (d.project_name ?? "") !== (s.project_name ?? "");
  });
  const out = {
    formatId: String(job.format_id ?? ""),
    fields: { ...DEFAULT_FIELDS, ...((job.fields_config as Partial<FieldsConfig>) ?? {}) },
    copies: Math.min(10, Math.max(1, Math.floor(numOr(job.copies_per_drive, 1)))),
    style: (job.template_style === "portrait" ? "portrait" : "command-strip") as TemplateDesign["style"],
    selection: new Set(snaps.map((s) => s.id)),
    customNames,
    customBrands,
    contact: {
      name: shared(snaps.map((s) => s.recovery_contact_name)),
      phone: shared(snaps.map((s) => s.recovery_contact_phone)),
      email: shared(snaps.map((s) => s.recovery_contact_email)),
      address1: shared(snaps.map((s) => s.recovery_contact_address)),
      address2: "",
      city: "",
      state: "",
      zip: "",
    },
    customText: shared(snaps.map((s) => s.custom_text)),
    showProject,
    customProject: projectMoved ? shared(snaps.map((s) => s.project_name)) : "",
    design: null as null | {
      showCompany: boolean;
      customCompany: string;
      logo: string | null;
      logoScale: number;
      textScale: TextScaleId;
      calib: { x: number; y: number };
    },
  };
  if (job.text_scale != null) {
    const company = String(job.company_name ?? "");
    out.design = {
      showCompany: company.trim() !== "",
      customCompany: company === accountCompany ? "" : company,
      logo: (job.logo_url as string | null) ?? null,
      logoScale: numOr(job.logo_scale, 1),
      textScale: textScaleId(job.text_scale),
      calib: { x: numOr(job.calib_offset_x, 0), y: numOr(job.calib_offset_y, 0) },
    };
  }
  return out;
}

// --- logos ---------------------------------------------------------------------------------

export const LOGO_BLANK =
  "This logo would print blank: labels print black-on-white, and this image is almost entirely white or transparent. Use a dark version of the mark.";

/** Share of pixels that print black once blended over white. */
export function darkShare(rgba: Uint8ClampedArray): number {
  let dark = 0;
  const n = rgba.length / 4;
  for (let i = 0; i < rgba.length; i += 4) {
    const a = rgba[i + 3] / 255;
    const blend = (c: number) => c * a + 255 * (1 - a);
    if (299 * blend(rgba[i]) + 587 * blend(rgba[i + 1]) + 114 * blend(rgba[i + 2]) < 128000) dark++;
  }
  return n ? dark / n : 0;
}

export function logoPrintsBlank(rgba: Uint8ClampedArray): boolean {
  return darkShare(rgba) < 0.02;
}

// --- PDFs ------------------------------------------------------------------------------------

const LETTER = { w: 215.9, h: 279.4 };

export function labelsPdfName(now: Date): string {
  return `fennel-crag-labels-${now.toISOString().slice(0, 10)}.pdf`;
}

export interface Cell {
  page: number;
  x: number;
  y: number;
  w: number;
  h: number;
}

function grid(f: LabelFormat) {
  return {
    cols: f.gridCols ?? 3,
    rows: f.gridRows ?? 10,
    top: f.marginTopMm ?? 12.7,
    left: f.marginLeftMm ?? 4.76,
    gx: f.gutterXMm ?? 3.175,
    gy: f.gutterYMm ?? 0,
  };
}

/** Where label k of a sheet batch goes, in millimetres from the page's top-left corner. */
export function sheetCells(f: LabelFormat, count: number, calib = { x: 0, y: 0 }): Cell[] {
  const g = grid(f);
  const per = g.cols * g.rows;
  return Array.from({ length: count }, (_, k) => {
    const i = k % per;
    const col = i % g.cols,
      row = Math.floor(i / g.cols);
    return {
      page: Math.floor(k / per),
      w: f.widthMm,
      h: f.heightMm,
      x: g.left + calib.x + col * (f.widthMm + g.gx),
      y: g.top + calib.y + row * (f.heightMm + g.gy),
    };
  });
}

/** Each snapshot repeated `copies` times in a row. */
export function repeatCopies<T>(items: readonly T[], copies: number): T[] {
  return items.flatMap((it) => Array.from({ length: Math.max(1, copies) }, () => it));
}

/** A blank PDF whose first page is `w` × `h` millimetres; jsPDF measures from the top-left corner. */
function newPdf(w: number, h: number): jsPDF {
  return new jsPDF({ unit: "mm", format: [w, h], orientation: w > h ? "landscape" : "portrait", compress: true, putOnlyUsedFonts: true });
}

/**
 * Places PNG label images, each embedded once however often it is drawn. jsPDF would key images by a
 * hash of the first half of their bytes, so two labels that differ only near the bottom would share one
 * picture: equal images are found here by their whole bytes instead. PNGs stay lossless (Flate).
 */
function pngPlacer(doc: jsPDF) {
  const seen: Uint8Array[] = [];
  const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);
  return (png: Uint8Array, x: number, y: number, w: number, h: number) => {
    let k = seen.findIndex((s) => same(s, png));
    if (k < 0) k = seen.push(png) - 1;
    doc.addImage(png, "PNG", x, y, w, h, `label-${k}`, "SLOW");
  };
}

const pdfBytes = (doc: jsPDF) => new Uint8Array(doc.output("arraybuffer"));

/** A US Letter sheet PDF of label images (PNG bytes) in grid order. */
export async function sheetPdf(f: LabelFormat, pngs: readonly Uint8Array[], calib = { x: 0, y: 0 }): Promise<Uint8Array> {
  const doc = newPdf(LETTER.w, LETTER.h);
  const place = pngPlacer(doc);
  const cells = sheetCells(f, pngs.length, calib);
  let pages = 1;
  for (let k = 0; k < pngs.length; k++) {
    const c = cells[k];
    for (; pages <= c.page; pages++) doc.addPage([LETTER.w, LETTER.h], "portrait");
    doc.setPage(c.page + 1);
    place(pngs[k], c.x, c.y, c.w, c.h);
  }
  return pdfBytes(doc);
}

/** The page and printable rectangle of a label-sized PDF, in millimetres from the top-left corner. */
export function thermalPage(f: LabelFormat): {
  w: number;
  h: number;
  turned: boolean;
  rect: { x: number; y: number; w: number; h: number };
} {
  const turned = f.widthMm > f.heightMm;
  const w = Math.min(f.widthMm, f.heightMm),
    h = Math.max(f.widthMm, f.heightMm);
  const e = f.id.startsWith("brother") ? layoutEdges(f) : { x: 0, y: 0 };
  const ex = turned ? e.y : e.x,
    ey = turned ? e.x : e.y;
  return { w, h, turned, rect: { x: ex, y: ey, w: Math.max(1, w - 2 * ex), h: Math.max(1, h - 2 * ey) } };
}

/** One page per label image, each stretched over the printable rectangle. */
export async function thermalPdf(f: LabelFormat, pngs: readonly Uint8Array[]): Promise<Uint8Array> {
  const p = thermalPage(f);
  const doc = newPdf(p.w, p.h);
  const place = pngPlacer(doc);
  pngs.forEach((png, k) => {
    if (k > 0) doc.addPage([p.w, p.h], "portrait");
    place(png, p.rect.x, p.rect.y, p.rect.w, p.rect.h);
  });
  return pdfBytes(doc);
}

/** Every grid cell outlined with crosses at its corners, without calibration. */
export async function alignmentTestPdf(f: LabelFormat): Promise<Uint8Array> {
  const doc = newPdf(LETTER.w, LETTER.h);
  const g = grid(f);
  doc.setDrawColor(0, 0, 0);
  for (const c of sheetCells(f, g.cols * g.rows)) {
    doc.setLineWidth(0.2);
    doc.rect(c.x, c.y, c.w, c.h, "S");
    doc.setLineWidth(0.15);
    for (const [cx, cy] of [
      [c.x, c.y],
      [c.x + c.w, c.y],
      [c.x, c.y + c.h],
      [c.x + c.w, c.y + c.h],
    ]) {
      doc.line(cx - 2, cy, cx + 2, cy);
      doc.line(cx, cy - 2, cx, cy + 2);
    }
  }
  return pdfBytes(doc);
}

// --- format step: device chips -------------------------------------------------------------

export type DeviceChip = "3.5″ HDD" | "Portable SSD" | "RAID";
export const DEVICE_CHIPS: readonly DeviceChip[] = ["3.5″ HDD", "Portable SSD", "RAID"];

/** The devices a format's label fits: by its longer and shorter side in millimetres. */
export function deviceChipsFor(f: Pick<LabelFormat, "widthMm" | "heightMm">): DeviceChip[] {
  const long = Math.max(f.widthMm, f.heightMm),
    short = Math.min(f.widthMm, f.heightMm);
  const out: DeviceChip[] = [];
  if (long <= 140 && short <= 95) out.push("3.5″ HDD");
  if (long <= 100 && short <= 60) out.push("Portable SSD");
  out.push("RAID");
  return out;
}

/** The chips offered above the formats: those that fit at least one of them, in chip order. */
export function offeredChips(formats: readonly Pick<LabelFormat, "widthMm" | "heightMm">[]): DeviceChip[] {
  const fit = new Set(formats.flatMap(deviceChipsFor));
  return DEVICE_CHIPS.filter((c) => fit.has(c));
}

// --- design step: collapsed headers and logo texts -----------------------------------------

/** The style section's collapsed header: the style's name, plus " · Logo" with a logo set. */
export function styleSummary(styleName: string, logo: string | null): string {
  return logo ? `${styleName} · Logo` : styleName;
}

/** The content section's collapsed header: the items shown, or "Nothing selected". */
export function contentSummary(fields: FieldsConfig, d: Pick<DesignState, "showCompany" | "showProject">, compact: boolean): string {
  const items = [
    d.showCompany && "Company",
    d.showProject && "Project",
    !compact && fields.capacity && "Capacity",
    !compact && fields.brandModel && "Brand",
    fields.ownerName && "Name",
    fields.ownerPhone && "Phone",
    fields.ownerEmail && "Email",
    fields.ownerAddress && "Address",
  ].filter((v): v is string => typeof v === "string");
  return items.length ? items.join(", ") : "Nothing selected";
}

export interface LogoTexts {
  title: string;
  detail: string;
  /** "Use my company logo" with no logo chosen and an account logo to go back to. */
  useAccount: boolean;
  /** "Reset" back to the account logo: a custom logo while an account logo exists. */
  reset: boolean;
  removeTitle: string;
}

/** What the logo section says about the logo printed and the account's own. */
export function logoTexts(logo: string | null, accountLogo: string | null): LogoTexts {
  if (!logo)
    return accountLogo
      ? {
          title: "No logo on these labels",
          detail: "Upload one, or reset to your company logo",
          useAccount: true,
          reset: false,
          removeTitle: "",
        }
      : { title: "Add a logo", detail: "PNG, JPG, SVG · Bottom-right corner", useAccount: false, reset: false, removeTitle: "" };
  if (accountLogo && logo === accountLogo)
    return {
      title: "Your company logo",
      detail: "Replace to use a different one on these labels only",
      useAccount: false,
      reset: false,
      removeTitle: "Print these labels without a logo",
    };
  return {
    title: "Custom logo for these labels",
    detail: "Used here only. Your company logo is unchanged",
    useAccount: false,
    reset: !!accountLogo,
    removeTitle: "Remove this logo",
  };
}

// --- preview zoom --------------------------------------------------------------------------

export const ZOOM_STEPS = [1, 1.5, 2, 3] as const;

/** The next zoom step up (+1) or down (−1), held within the steps. */
export function stepZoom(zoom: number, dir: 1 | -1): number {
  const i = Math.max(
    0,
    ZOOM_STEPS.findIndex((z) => z === zoom),
  );
  return ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, Math.max(0, i + dir))];
}

/** The review step's PDF section: its title and how to print the saved file. */
export function pdfSection(f: LabelFormat, locale?: string): { title: string; text: string } {
  if (f.track === "pdf") {
    return { title: "Sheet PDF", text: `Saves a US Letter sheet for ${f.name} labels. Print on a laser or inkjet at 100% / Actual Size.` };
  }
  const paper = displaySize({ ...f, widthMm: Math.min(f.widthMm, f.heightMm), heightMm: Math.max(f.widthMm, f.heightMm) }, locale);
  return {
    title: "Print-ready PDF",
    text:
      `Saves a PDF sized exactly to the label. Open it, choose your ${isBrotherFormat(f) ? "Brother QL" : "label"} printer, set the paper size to ${paper}, ` +
      `and print at 100% / Actual Size ("Scale to Fit" shrinks the label and its QR).`,
  };
}

/** "What will print"'s count: the drives' labels, and the copies of each when more than one. */
export function whatWillPrint(drives: number, copies: number): string {
  return `${drives} label${drives === 1 ? "" : "s"}${copies > 1 ? `, ×${copies} each` : ""}`;
}
