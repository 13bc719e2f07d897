// The label formats the system produces: two US Letter sheets and ten thermal rolls, in the
// order the format cards show them. All lengths are millimetres.

export type LabelTrack = "pdf" | "thermal";

export interface LabelFormat {
  id: string;
  track: LabelTrack;
  name: string;
  description: string;
  widthMm: number;
  heightMm: number;
  durability: "Paper" | "Thermal paper" | "Durable";
  printMethod: string;
  printer?: string;
  labelsPerSheet?: number;
  gridCols?: number;
  gridRows?: number;
  marginTopMm?: number;
  marginLeftMm?: number;
  gutterXMm?: number;
  gutterYMm?: number;
  unprintableEdgeMm?: { x: number; y: number };
  compact?: boolean;
}

/** The Brother QL head cannot mark 2.96 mm along the feed and 1.52 mm across it. */
const QL_EDGE = { x: 2.96, y: 1.52 };

function thermal(
  id: string,
  name: string,
  description: string,
  widthMm: number,
  heightMm: number,
  durability: LabelFormat["durability"],
  printer: string,
  extra: Partial<LabelFormat> = {},
): LabelFormat {
  const brother = id.startsWith("brother");
  return {
    id,
    track: "thermal",
    name,
    description,
    widthMm,
    heightMm,
    durability,
    printMethod: brother ? "Print via PDF" : "Direct print",
    printer,
    ...(brother ? { unprintableEdgeMm: QL_EDGE } : {}),
    ...extra,
  };
}

export const LABEL_FORMATS: readonly LabelFormat[] = [
  {
    id: "avery_5160",
    track: "pdf",
    name: "Avery 5160",
    description: "30 labels per sheet",
    widthMm: 66.675,
    heightMm: 25.4,
    durability: "Paper",
    printMethod: "PDF download",
    labelsPerSheet: 30,
    gridCols: 3,
    gridRows: 10,
    marginTopMm: 12.7,
    marginLeftMm: 4.76,
    gutterXMm: 3.175,
    gutterYMm: 0,
  },
  {
    id: "avery_5163",
    track: "pdf",
    name: "Avery 5163",
    description: "10 labels per sheet",
    widthMm: 101.6,
    heightMm: 50.8,
    durability: "Paper",
    printMethod: "PDF download",
    labelsPerSheet: 10,
    gridCols: 2,
    gridRows: 5,
    marginTopMm: 12.7,
    marginLeftMm: 3.96875,
    gutterXMm: 4.7625,
    gutterYMm: 0,
  },
  thermal("dymo_30252", "DYMO 30252", "Address label", 88.9, 28.575, "Thermal paper", "DYMO LabelWriter 450, 550, 5XL"),
  thermal("dymo_30334", "DYMO 30334", "Asset tag", 57.15, 31.75, "Thermal paper", "DYMO LabelWriter 450, 550"),
  thermal("brother_dk1201", "Brother DK-1201", "Address style", 90, 29, "Thermal paper", "Brother QL-series"),
  thermal("brother_dk1209", "Brother DK-1209", "Small asset tag", 62, 29, "Thermal paper", "Brother QL-series"),
  thermal("dymo_30336", "DYMO 30336", "Small multipurpose · fits portable SSDs", 54, 25.4, "Thermal paper", "DYMO LabelWriter 450, 550"),
  thermal("brother_dk1204", "Brother DK-1204", "Small multipurpose · fits portable SSDs", 54, 17, "Thermal paper", "Brother QL-series", {
    compact: true,
  }),
  thermal(
    "dymo_durable_25x54",
    'DYMO LW Durable 1" × 2⅛"',
    "Poly — abrasion & moisture resistant",
    54,
    25.4,
    "Durable",
    "DYMO LabelWriter 550, 5XL",
  ),
  thermal(
    "brother_dk2113",
    "Brother DK-2113",
    "Continuous clear film · cut to length, durable",
    90,
    62,
    "Durable",
    "Brother QL-800 / 810 / 820",
  ),
  thermal("dymo_30256", "DYMO 30256", "Shipping · fits 3.5″ HDD / RAID", 102, 59, "Thermal paper", "DYMO LabelWriter 450, 550, 5XL"),
  thermal("brother_dk1202", "Brother DK-1202", "Shipping · fits 3.5″ HDD / RAID", 100, 62, "Thermal paper", "Brother QL-series"),
];

export const PDF_FORMATS = LABEL_FORMATS.filter((f) => f.track === "pdf");
export const THERMAL_FORMATS = LABEL_FORMATS.filter((f) => f.track === "thermal");
export const DYMO_FORMATS = THERMAL_FORMATS.filter((f) => f.id.startsWith("dymo"));
export const BROTHER_FORMATS = THERMAL_FORMATS.filter((f) => f.id.startsWith("brother"));

export function formatById(id: string | null | undefined): LabelFormat | undefined {
  return LABEL_FORMATS.find((f) => f.id === id);
}

export function isBrotherFormat(f: LabelFormat | null | undefined): boolean {
  return !!f && f.track === "thermal" && f.id.startsWith("brother");
}

export function isDymoFormat(f: LabelFormat | null | undefined): boolean {
  return !!f && f.track === "thermal" && f.id.startsWith("dymo");
}

/** Tall enough for the wide landscape layout: not compact and at least 40 mm high. */
export function isWideFormat(f: LabelFormat): boolean {
  return !f.compact && f.heightMm >= 40;
}

function trimNumber(n: number, places: number): string {
  return String(Number(n.toFixed(places)));
}

/** The size shown on a format card: inches for a US locale, millimetres elsewhere. */
export function displaySize(f: LabelFormat, locale?: string): string {
  let region: string | undefined;
  try {
    const tag = locale ?? (typeof navigator !== "undefined" ? navigator.language : undefined);
    region = tag ? new Intl.Locale(tag).maximize().region : undefined;
  } catch {
    region = undefined;
  }
  if (region === "US") {
    return `${trimNumber(f.widthMm / 25.4, 2)}″ × ${trimNumber(f.heightMm / 25.4, 2)}″`;
  }
  return `${trimNumber(f.widthMm, 1)} × ${trimNumber(f.heightMm, 1)} mm`;
}

export interface Edges {
  x: number;
  y: number;
}

/** Edges the layout and PDF placement keep clear: a roll's head edges; sheets and DYMO rolls none. */
export function layoutEdges(f: LabelFormat): Edges {
  if (f.track !== "thermal") return { x: 0, y: 0 };
  return f.unprintableEdgeMm ?? { x: 0, y: 0 };
}

/** Edges the preview marks as outside the safe area. */
export function displayEdges(f: LabelFormat): Edges {
  if (f.unprintableEdgeMm) return f.unprintableEdgeMm;
  return f.track === "thermal" ? { x: 6.35, y: 2.54 } : { x: 0, y: 0 };
}

/** What a label shows. */
export interface FieldsConfig {
  brandModel: boolean;
  capacity: boolean;
  ownerName: boolean;
  ownerPhone: boolean;
  ownerEmail: boolean;
  ownerAddress: boolean;
  projectName: boolean;
}

export const DEFAULT_FIELDS: Readonly<FieldsConfig> = {
  brandModel: true,
  capacity: true,
  ownerName: true,
  ownerPhone: true,
  ownerEmail: true,
  ownerAddress: false,
  projectName: true,
};

/** The fields a format can carry: compact labels have no room for capacity and brand. */
export function effectiveFields(f: LabelFormat, fields: Partial<FieldsConfig> | null | undefined): FieldsConfig {
  const out = { ...DEFAULT_FIELDS, ...(fields ?? {}) };
  if (f.compact) {
    out.capacity = false;
    out.brandModel = false;
  }
  return out;
}

/** The values printed for one drive. */
export interface LabelDriveSnapshot {
  id: string;
  drive_crag_id: string | null;
  label: string | null;
  brand: string | null;
  model: string | null;
  capacity_gb: number | null;
  my_serial: string | null;
  manufacturer_serial: string | null;
  recovery_contact_name: string | null;
  recovery_contact_address: string | null;
  recovery_contact_phone: string | null;
  recovery_contact_email: string | null;
  recovery_contact_value: string | null;
  project_name: string | null;
  custom_text: string | null;
}

export type TemplateStyle = "command-strip" | "portrait";

export const TEMPLATE_STYLES: readonly { id: TemplateStyle; name: string; description: string }[] = [
  { id: "command-strip", name: "Landscape", description: "Bold accent bar, QR, and structured info block — horizontal" },
  { id: "portrait", name: "Portrait", description: "Vertical spine layout — reads down a racked drive" },
];

export type TextScaleId = "compact" | "standard" | "large";

export const TEXT_SCALES: Readonly<Record<TextScaleId, number>> = { compact: 0.88, standard: 1, large: 1.16 };

export function textScaleFactor(id: string | null | undefined): number {
  return TEXT_SCALES[id as TextScaleId] ?? 1;
}

/** Capacity as printed: "2 TB", "1.5 TB", "500 GB"; nothing for no or non-positive capacity. */
export function capacityText(gb: number | null | undefined): string {
  if (typeof gb !== "number" || !(gb > 0)) return "";
  if (gb >= 1000) return `${(gb / 1000).toFixed(1).replace(/\.0$/, "")} TB`;
  return `${gb} GB`;
}
