// Pure rules of drive matching and set-up: which record a connected volume is, the identity
// columns a volume can fill in, the SMART reading, and the kind and capacity guesses of the
// set-up form.

export interface DetectedDrive {
  name: string;
  mount_point: string;
  volume_uuid: string | null;
  serial: string | null;
  vendor: string | null;
  model: string | null;
  firmware_revision?: string | null;
  media_name: string | null;
  filesystem?: string | null;
  total_bytes: number;
  free_bytes: number;
  removable?: boolean;
  is_local?: boolean;
  smart_status: string | null;
  solid_state?: boolean | null;
  protocol: string | null;
  read_only?: boolean | null;
  encrypted?: boolean | null;
  block_size?: number | null;
  [key: string]: unknown;
}

export interface DriveRecordLike {
  id: string;
  drive_crag_id?: string | null;
  label?: string | null;
  manufacturer_serial?: string | null;
  volume_uuid?: string | null;
  capacity_gb?: number | null;
  brand?: string | null;
  model?: string | null;
  team_id?: string | null;
  customer_id?: string | null;
  location_id?: string | null;
  operational_status?: string | null;
}

const same = (a: string | null | undefined, b: string | null | undefined) => !!a && !!b && a.toLowerCase() === b.toLowerCase();

/** The record that is this volume: by volume UUID first, else by serial, any letter case. */
export function matchDrive<R extends DriveRecordLike>(
  drive: Pick<DetectedDrive, "volume_uuid" | "serial">,
  records: readonly R[],
): R | null {
  if (drive.volume_uuid) {
    const byUuid = records.find((r) => same(r.volume_uuid, drive.volume_uuid));
    if (byUuid) return byUuid;
  }
  if (drive.serial) return records.find((r) => same(r.manufacturer_serial, drive.serial)) ?? null;
  return null;
}

/** The one connected volume of a record; none or several give null. */
export function mountForRecord<D extends Pick<DetectedDrive, "volume_uuid" | "serial">>(
  recordId: string,
  drives: readonly D[],
  records: readonly DriveRecordLike[],
): D | null {
  if (!records.some((r) => r.id === recordId)) return null;
  const hits = drives.filter((d) => matchDrive(d, records)?.id === recordId);
  return hits.length === 1 ? hits[0] : null;
}

export function operationalStatusFromSmart(status: string | null | undefined): "Working" | "Failed" | null {
  const s = (status ?? "").trim().toLowerCase();
  if (s === "verified") return "Working";
  if (s.startsWith("failing")) return "Failed";
  return null;
}

export interface IdentityPatch {
  brand?: string;
  model?: string;
  manufacturer_serial?: string;
  capacity_gb?: number;
  operational_status?: string;
  volume_uuid?: string;
}

const blankText = (v: unknown) => typeof v !== "string" || v.trim() === "";
const blankNumber = (v: unknown) => v === undefined || v === null || v === "" || v === 0;
const given = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

/** The identity columns the volume can fill: only those empty in the record. */
export function identityBackfillPatch(record: Partial<DriveRecordLike>, drive: Partial<DetectedDrive>): IdentityPatch {
  const patch: IdentityPatch = {};
  const text: [keyof IdentityPatch & keyof DriveRecordLike, unknown][] = [
    ["brand", drive.vendor],
    ["model", drive.model],
    ["manufacturer_serial", drive.serial],
  ];
  for (const [col, v] of text) if (blankText(record[col]) && given(v)) (patch as Record<string, unknown>)[col] = given(v);
  if (blankNumber(record.capacity_gb) && typeof drive.total_bytes === "number" && drive.total_bytes > 0) {
    patch.capacity_gb = Math.round(drive.total_bytes / 1e9);
  }
  const op = operationalStatusFromSmart(drive.smart_status);
  if (blankNumber(record.operational_status) && op !== null) patch.operational_status = op;
  if (blankText(record.volume_uuid) && given(drive.volume_uuid)) patch.volume_uuid = given(drive.volume_uuid)!;
  return patch;
}

/** How long to wait before reading a changed volume again. */
export function rescanDelayMs(lastReadMs: number, sinceLastRunMs: number): number {
  const wait = Math.max(3000, 3 * Math.max(0, lastReadMs));
  return Math.max(0, wait - Math.max(0, sinceLastRunMs));
}

export type MediaKind = "drive" | "camera_card" | "lto_tape";
export interface KindGuess {
  kind: MediaKind;
  cardFormat: string | null;
}

export type CardFormat = "cfast_2" | "cfexpress_b" | "cfexpress_a" | "codex_compact" | "red_mini_mag" | "sd";

/** The camera card format a lower-cased text names, or null. */
export function cardFormatOf(t: string): CardFormat | null {
  if (/cfast/.test(t)) return "cfast_2";
  if (/cf\s?express|cfe-?[ab]\b/.test(t)) return /type[\s-]?a\b|cfe-?a\b/.test(t) ? "cfexpress_a" : "cfexpress_b";
  if (/\bcodex\b/.test(t)) return "codex_compact";
  if (/mini[\s-]?mag/.test(t)) return "red_mini_mag";
  if (/\bsd(xc|hc|uc)?\b|secure digital/.test(t)) return "sd";
  return null;
}

/** The set-up form's kind: an LTO tape, a camera card of some format, or a drive. */
export function guessMediaKind(drive: Partial<DetectedDrive>): KindGuess {
  const t = [drive.vendor, drive.model, drive.media_name]
    .filter((x): x is string => !!x)
    .join(" ")
    .toLowerCase();
  if (/\blto\b|ultrium/.test(t)) return { kind: "lto_tape", cardFormat: null };
  const format = cardFormatOf(t);
  if (format) return { kind: "camera_card", cardFormat: format };
  if ((drive.protocol ?? "").toLowerCase().includes("secure digital")) return { kind: "camera_card", cardFormat: "sd" };
  return { kind: "drive", cardFormat: null };
}

export const CAPACITY_PRESETS_GB = [500, 1000, 2000, 4000, 5000, 8000, 12000, 16000, 20000] as const;

/** The names card formats are shown by. */
export const CARD_FORMAT_NAMES: Record<CardFormat | "other", string> = {
  cfast_2: "CFast 2.0",
  cfexpress_b: "CFexpress Type B",
  cfexpress_a: "CFexpress Type A",
  codex_compact: "Codex Compact Drive",
  red_mini_mag: "RED Mini-Mag",
  sd: "SD",
  other: "Other",
};

/** A card format's name; an id without one is shown as it is. */
export function cardFormatName(id: string): string {
  return (CARD_FORMAT_NAMES as Record<string, string>)[id] ?? id;
}

/**
 * The typed capacity an "Other" size is prefilled with: whole GB from 1 GB up (TB from 1000 GB),
 * whole MB below, so a small card never reads 0.
 */
export function otherCapacityText(totalBytes: number): string {
  if (!(totalBytes > 0)) return "";
  const gb = totalBytes / 1e9;
  if (gb >= 1000) return `${Math.round(gb / 100) / 10} TB`;
  if (gb >= 1) return `${Math.round(gb)} GB`;
  return `${Math.max(1, Math.round(totalBytes / 1e6))} MB`;
}

/** The capacity a drive's size preselects: a preset within 10 %, else "Other" with whole GB. */
export function guessCapacity(totalBytes: number): { preset: number } | { other: number } {
  const gb = totalBytes / 1e9;
  let best: number = CAPACITY_PRESETS_GB[0];
  for (const p of CAPACITY_PRESETS_GB) if (Math.abs(p - gb) < Math.abs(best - gb)) best = p;
  return Math.abs(best - gb) <= best * 0.1 ? { preset: best } : { other: Math.round(gb) };
}

/**
 * A typed capacity in whole GB ("4 TB", "500", "1,5t"; a comma is a decimal point), or null when
 * it does not parse. A number without a unit is in `defaultUnit` ("pb", "tb", "gb" or "mb").
 */
export function parseCapacity(text: string, defaultUnit = "gb"): number | null {
  const m = /^\s*(\d+(?:[.,]\d+)?)\s*(pb|tb|gb|mb|t|g|m)?\s*$/i.exec(text);
  if (!m) return null;
  const n = Number(m[1].replace(",", "."));
  const unit = (m[2] ?? defaultUnit).toLowerCase()[0];
  const factor = unit === "p" ? 1e6 : unit === "t" ? 1e3 : unit === "m" ? 1e-3 : 1;
  const gb = Math.round(n * factor);
  return Number.isFinite(gb) ? gb : null;
}

/** Sizes in decimal units with one decimal above bytes. */
export function formatDecimalBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let v = Math.max(0, bytes);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function setupNoun(kind: MediaKind): string {
  return kind === "camera_card" ? "card" : kind === "lto_tape" ? "tape" : "drive";
}
