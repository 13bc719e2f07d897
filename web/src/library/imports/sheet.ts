// Spreadsheets of drives: which column fills which drive field, where the header row is, and
// the rows to import with their capacities, types and warnings. Pure: the readers and the hosted
// writes live elsewhere. Headers and custom field names key null-prototype maps, so a column
// named "__proto__" is a column like any other.
import { cardFormatOf, parseCapacity, type CardFormat, type MediaKind } from "../../shared/drives/match";

export { parseCapacity };

export const SHEET_FIELDS = [
  ["label", "Name"],
  ["brand", "Brand"],
  ["model", "Model"],
  ["capacity_gb", "Capacity"],
  ["manufacturer_serial", "Manufacturer Serial"],
  ["my_serial", "Custom ID"],
  ["notes", "Notes"],
  ["location", "Location"],
  ["owner", "Owner"],
  ["media_kind", "Type (drive, card, tape)"],
] as const;

export type SheetField = (typeof SHEET_FIELDS)[number][0];
/** A column's target: a drive field, "custom:" + a custom field's name, or "ignore". */
export type ColumnTarget = SheetField | `custom:${string}` | "ignore";

const SYNONYMS: Record<SheetField, string[]> = {
  label: ["name", "label", "drivename", "title", "description"],
  brand: ["brand", "make", "manufacturer", "vendor"],
  model: ["model", "modelnumber", "modelname", "partno"],
  capacity_gb: ["capacity", "size", "storage", "capgb", "capacitygb", "gb", "tb", "disksize", "drivesize", "capacitytb"],
  manufacturer_serial: ["serial", "serialnumber", "mfrserial", "mfgserial", "manufacturerserial", "sn", "hddsn", "hdserial", "mfrno"],
  my_serial: [
    "myserial",
    "customid",
    "internalid",
    "internalserial",
    "myid",
    "custid",
    "ownserial",
    "localid",
    "assetid",
    "assettag",
    "assetno",
  ],
  notes: ["notes", "note", "comment", "comments", "description", "memo", "remarks"],
  location: ["location", "locationname", "loc", "site", "place", "room", "shelf", "bay"],
  owner: ["owner", "ownedby", "client", "customer", "belongsto", "belongingto", "clientname", "ownername"],
  media_kind: ["type", "kind", "mediatype", "mediakind", "itemtype", "drivetype", "formfactor"],
};

export const normaliseHeader = (h: string) => h.toLowerCase().replace(/[^a-z0-9]/g, "");

/** The target a header is recognised as, or null. */
export function recogniseColumn(header: string, customFields: readonly string[] = []): ColumnTarget | null {
  const h = normaliseHeader(header);
  if (!h) return null;
  for (const [f] of SHEET_FIELDS) if (SYNONYMS[f].includes(h)) return f;
  for (const c of customFields) if (normaliseHeader(c) === h) return `custom:${c}`;
  for (const [f] of SHEET_FIELDS) {
    if (f === "media_kind") continue;
    if (SYNONYMS[f].some((s) => h.includes(s) || s.includes(h))) return f;
  }
  for (const c of customFields) {
    const n = normaliseHeader(c);
    if (n && (h.includes(n) || n.includes(h))) return `custom:${c}`;
  }
  return null;
}

/** Each header's target; a target an earlier header took leaves the later one ignored. */
export function autoMap(headers: readonly string[], customFields: readonly string[] = []): ColumnTarget[] {
  const taken = new Set<string>();
  return headers.map((h) => {
    const t = recogniseColumn(h, customFields);
    if (t === null || taken.has(t)) return "ignore";
    taken.add(t);
    return t;
  });
}

/** The header row: the first of the first 10 rows with 2 recognised cells, else row 0. */
export function findHeaderRow(rows: readonly (readonly string[])[]): number {
  for (let i = 0; i < Math.min(10, rows.length); i++) {
    const hits = rows[i].filter((c) => String(c ?? "").trim() !== "" && recogniseColumn(String(c)) !== null).length;
    if (hits >= 2) return i;
  }
  return 0;
}

export interface Sheet {
  headers: string[];
  /** Data rows: header text to cell text (the later of two equal headers wins). */
  rows: Map<string, string>[];
}

/** Cell rows (the header row found among them) as a sheet. */
export function toSheet(cells: readonly (readonly unknown[])[]): Sheet {
  const at = findHeaderRow(cells.map((r) => r.map((c) => String(c ?? ""))));
  const headers = (cells[at] ?? []).map((c) => String(c ?? ""));
  const rows = cells.slice(at + 1).map((r) => {
    const m = new Map<string, string>();
    headers.forEach((h, i) => m.set(h, String(r[i] ?? "")));
    return m;
  });
  return { headers, rows };
}

/** The unit word ("pb", "tb", "gb", "mb") a capacity column's header names, else "gb". */
export function headerUnit(header: string): string {
  return /(?:^|[^a-z0-9])(pb|tb|gb|mb)(?![a-z0-9])/i.exec(header)?.[1].toLowerCase() ?? "gb";
}

/** A type text as a media kind and card format; null when it is not recognised. */
export function parseMediaKind(text: string): { mediaKind: MediaKind; cardFormat: CardFormat | null } | null {
  const t = text.trim().toLowerCase();
  if (!t) return null;
  if (/\blto\b/.test(t) || /lto-?\d/.test(t) || t.includes("tape") || t.includes("ultrium"))
    return { mediaKind: "lto_tape", cardFormat: null };
  const f = cardFormatOf(t);
  if (f) return { mediaKind: "camera_card", cardFormat: f };
  if (/\b(card|mag)\b/.test(t) || t.includes("camera media")) return { mediaKind: "camera_card", cardFormat: null };
  if (/\b(drive|disk|hdd|ssd|nvme|raid)\b/.test(t) || t.includes("harddrive")) return { mediaKind: "drive", cardFormat: null };
  return null;
}

export interface SheetRow {
  rowIndex: number;
  label: string;
  brand: string;
  model: string;
  capacityRaw: string;
  capacityGb: number | null;
  manufacturerSerial: string;
  mySerial: string;
  notes: string;
  locationName: string;
  ownerName: string;
  mediaKind: MediaKind | null;
  cardFormat: CardFormat | null;
  customFields: Record<string, string>;
  warnings: string[];
  isDuplicate: boolean;
  duplicateAction: "skip" | "update" | null;
  selected: boolean;
}

export interface SheetContext {
  /** Manufacturer serials of the context's drives. */
  serials: readonly string[];
  contacts: readonly { name?: string | null; company?: string | null }[];
  locations: readonly { name: string }[];
}

const lower = (s: string | null | undefined) => (s ?? "").toLowerCase();

/** The rows to review, one per data row with any text. */
export function buildRows(sheet: Sheet, mapping: readonly ColumnTarget[], ctx: SheetContext): SheetRow[] {
  const byField = Object.create(null) as Record<string, string>;
  const customs: [string, string][] = [];
  sheet.headers.forEach((h, i) => {
    const t = mapping[i] ?? "ignore";
    if (t === "ignore") return;
    if (t.startsWith("custom:")) customs.push([h, t.slice(7)]);
    else byField[t] = h;
  });
  const unit = byField.capacity_gb !== undefined ? headerUnit(byField.capacity_gb) : "gb";
  const existing = new Set(ctx.serials.map(lower));
  const contactNames = new Set(ctx.contacts.flatMap((c) => [lower(c.name), lower(c.company)]).filter(Boolean));
  const locationNames = new Set(ctx.locations.map((l) => lower(l.name)));
  const firstRowOfSerial = new Map<string, number>();
  const out: SheetRow[] = [];
  sheet.rows.forEach((cells, i) => {
    if ([...cells.values()].every((v) => v.trim() === "")) return;
    const get = (f: SheetField) => (byField[f] === undefined ? "" : (cells.get(byField[f]) ?? "").trim());
    const rowIndex = i + 1;
    const capacityRaw = get("capacity_gb");
    const capacityGb = capacityRaw ? parseCapacity(capacityRaw, unit) : null;
    const typeText = get("media_kind");
    const type = parseMediaKind(typeText);
    const customFields = Object.create(null) as Record<string, string>;
    for (const [h, name] of customs) {
      const v = (cells.get(h) ?? "").trim();
      if (v) customFields[name] = v;
    }
    const row: SheetRow = {
      rowIndex,
      label: get("label"),
      brand: get("brand"),
      model: get("model"),
      capacityRaw,
      capacityGb,
      manufacturerSerial: get("manufacturer_serial"),
      mySerial: get("my_serial"),
      notes: get("notes"),
      locationName: get("location"),
      ownerName: get("owner"),
      mediaKind: type?.mediaKind ?? null,
      cardFormat: type?.cardFormat ?? null,
      customFields,
      warnings: [],
      isDuplicate: false,
      duplicateAction: null,
      selected: true,
    };
    if (!row.label) row.warnings.push("No label — will be named automatically");
    if (capacityRaw && capacityGb === null) row.warnings.push(`Unrecognized capacity "${capacityRaw}" — will be left blank`);
    const serial = lower(row.manufacturerSerial);
    if (serial) {
      if (existing.has(serial)) {
        row.warnings.push("Serial number already exists in your account");
        row.isDuplicate = true;
        row.duplicateAction = "skip";
      }
      const earlier = firstRowOfSerial.get(serial);
      if (earlier !== undefined) {
        row.warnings.push(`Same serial as row ${earlier}`);
        row.selected = false;
      } else firstRowOfSerial.set(serial, rowIndex);
    }
    if (row.ownerName && !contactNames.has(lower(row.ownerName)))
      row.warnings.push(`Owner "${row.ownerName}" is not a contact yet. It will be left blank`);
    if (row.locationName && !locationNames.has(lower(row.locationName)))
      row.warnings.push(`Location "${row.locationName}" doesn't exist yet. It will be left blank`);
    if (typeText && !type) row.warnings.push(`Type "${typeText}" isn't a drive, camera card or tape. The type will be left as it is`);
    out.push(row);
  });
  return out;
}

/** The rows an import writes: selected, leaving out duplicates set to "skip". */
export const rowsToWrite = (rows: readonly SheetRow[]) =>
  rows.filter((r) => r.selected && !(r.isDuplicate && r.duplicateAction === "skip"));

/** A capacity as the review shows it: whole GB below 1,000 GB, else TB with one decimal. */
export function capacityText(gb: number): string {
  if (gb < 1000) return `${Math.round(gb)} GB`;
  return `${(gb / 1000).toFixed(1).replace(/\.0$/, "")} TB`;
}

/** A serial as an ilike pattern that matches only itself. */
export const likeExact = (s: string) => s.replace(/[\\%_]/g, (c) => "\\" + c);
