// The report record of a drive report built on this machine: everything the pages print, where
// each fact comes from, and the footage summary with its paragraph. Every source but the custody
// entries degrades to "not known" on failure; a failed custody read fails the report.
import { hosted, rpc, unwrap } from "../../hosted";
import { currentSession } from "../../hosted/session";
import { CHAIN_PAGE, fetchDriveCustody, HIDDEN_TYPES, type CustodySummary, type PersonSnapshot } from "../../custody/chain";
import type { DetectedDrive } from "../../drives/match";
import type { FileNode } from "../../verify/tree";
import type { ClipMeta } from "../../search/query";

import { fetchHostName } from "../../drives/volumes";

export { fetchHostName };

export interface IssuerLogo {
  dataUrl: string;
  width: number;
  height: number;
}

export interface ReportCustodian {
  name: string | null;
  since: string | null;
  kind: string | null;
}

export interface ReportCondition {
  operational: string | null;
  data: string | null;
  physical: string | null;
  notes: string | null;
}

export interface ReportIdentity {
  label: string | null;
  driveCragId: string | null;
  brand: string | null;
  model: string | null;
  manufacturerSerial: string | null;
  firmware: string | null;
  capacityGb: number | null;
  volumeUuid: string | null;
  filesystem: string | null;
  protocol: string | null;
  mediaKind: string | null;
  cardFormat: string | null;
}

export interface ReportHealth {
  smartStatus: string | null;
  solidState: boolean | null;
  encrypted: boolean | null;
  readOnly: boolean | null;
  totalBytes: number | null;
  freeBytes: number | null;
}

export interface ReportSnapshot {
  scanLabel: string | null;
  scannedAt: string | null;
  fileCount: number | null;
  folderCount: number | null;
  totalBytes: number | null;
  algo: string | null;
  rollupHash: string | null;
  verificationStatus: string | null;
  mismatchCount: number | null;
  agentVersion: string | null;
  hostName: string | null;
  source: "desktop";
  fileTree: FileNode | null;
  /** Unreadable files among the mismatches, when the verification counted them. */
  unreadableCount?: number | null;
}

export interface CustodyEntry {
  eventType: string;
  description: string | null;
  actorName: string | null;
  createdAt: string;
  metadata: Record<string, unknown> | null;
}

export interface BackupLastCheck {
  files_total?: number | null;
  files_differ?: number | null;
  files_missing?: number | null;
  files_dataless_backup?: number | null;
  method?: string | null;
  checked_at?: string | null;
  reported_by?: string | null;
}

export interface ReportBackupLink {
  direction: "backed_up_by";
  status: string | null;
  crossAccount: boolean;
  otherLabel: string | null;
  otherMediaKind: string | null;
  otherAccountName: string | null;
  otherLocationName: string | null;
  sourcePath: string | null;
  backupPath: string | null;
  lastCheck: BackupLastCheck | null;
}

export interface FootageSummary {
  cameras: string[];
  media: string[];
  lenses: string[];
  reels: string[];
  extra: { cameras: number; media: number; lenses: number; reels: number };
  shotFrom: string | null;
  shotTo: string | null;
  production: string | null;
  director: string | null;
  dop: string | null;
  clipsWithMetadata: number;
  clipsTotal: number;
}

export interface ReportRecord {
  reportId: string;
  generatedBy: string | null;
  generatedAt: string;
  notes: string | null;
  issuer: string | null;
  issuerLogo: IssuerLogo | null;
  custodian: ReportCustodian | null;
  ownedBy: string | null;
  projectName: string | null;
  locationName: string | null;
  condition: ReportCondition | null;
  identity: ReportIdentity;
  health: ReportHealth | null;
  snapshot: ReportSnapshot | null;
  custody: CustodyEntry[];
  backups: ReportBackupLink[];
  provenance: FootageSummary | null;
  /** Issued and registered by the hosted service (its own build of this record); else made offline. */
  certified?: boolean;
}

/** The hosted drive record fields the report reads. */
export interface ReportDriveRecord {
  id: string;
  label?: string | null;
  drive_crag_id?: string | null;
  brand?: string | null;
  model?: string | null;
  manufacturer_serial?: string | null;
  volume_uuid?: string | null;
  capacity_gb?: number | null;
  media_kind?: string | null;
  card_format?: string | null;
  team_id?: string | null;
  location_id?: string | null;
  project_id?: string | null;
  owner_contact_id?: string | null;
}

/** The snapshot result a report is made from. */
export interface ReportSnapshotResult {
  fileCount?: number | null;
  folderCount?: number | null;
  totalBytes?: number | null;
  algo?: string | null;
  rollupHash?: string | null;
  agentVersion?: string | null;
  tree?: FileNode | null;
  scanLabel?: string | null;
}

/** The clips of one contact-sheet folder as the footage summary reads them. */
export interface FootageFolder {
  clips: { meta: ClipMeta | null }[];
}

const trimmed = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

// ---------------------------------------------------------------- hosted sources

function loadImage(dataUrl: string): Promise<{ width: number; height: number }> {
  return new Promise((res, rej) => {
    const img = new Image();
    img.onload = () => res({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => rej(new Error("logo does not decode"));
    img.src = dataUrl;
  });
}

async function toDataUrl(address: string): Promise<string> {
  if (address.startsWith("data:")) return address;
  const r = await fetch(address);
  if (!r.ok) throw new Error(`logo: ${r.status}`);
  const blob = await r.blob();
  return await new Promise<string>((res, rej) => {
    const fr = new FileReader();
    fr.onload = () => res(String(fr.result));
    fr.onerror = () => rej(fr.error ?? new Error("logo read failed"));
    fr.readAsDataURL(blob);
  });
}

/** The issuing team's (team drive) or company's (personal drive) name and logo. */
export async function fetchIssuerIdentity(
  drive: ReportDriveRecord,
  userId?: string | null,
): Promise<{ issuer: string | null; issuerLogo: IssuerLogo | null }> {
  try {
    let name: unknown = null;
    let logoUrl: unknown = null;
    if (drive.team_id) {
      const rows = unwrap(await hosted().from("team_settings").select("team_name,logo_url").eq("team_id", drive.team_id).limit(1)) as {
        team_name: string | null;
        logo_url: string | null;
      }[];
      name = rows[0]?.team_name;
      logoUrl = rows[0]?.logo_url;
    } else {
      const id = userId ?? (await currentSession())?.user.id;
      if (!id) return { issuer: null, issuerLogo: null };
      const rows = unwrap(await hosted().from("profiles").select("company,logo_url").eq("id", id).limit(1)) as {
        company: string | null;
        logo_url: string | null;
      }[];
      name = rows[0]?.company;
      logoUrl = rows[0]?.logo_url;
    }
    const issuer = trimmed(name);
    const address = trimmed(logoUrl);
    let issuerLogo: IssuerLogo | null = null;
    if (address) {
      try {
        const dataUrl = await toDataUrl(address);
        const { width, height } = await loadImage(dataUrl);
        if (width > 0 && height > 0) issuerLogo = { dataUrl, width, height };
      } catch {
        issuerLogo = null;
      }
    }
    return { issuer, issuerLogo };
  } catch {
    return { issuer: null, issuerLogo: null };
  }
}

async function nameOf(table: "locations" | "projects", id: string | null | undefined): Promise<string | null> {
  if (!id) return null;
  try {
    const rows = unwrap(await hosted().from(table).select("name").eq("id", id).limit(1)) as { name: string | null }[];
    return trimmed(rows[0]?.name);
  } catch {
    return null;
  }
}

export async function fetchPlacementLabels(drive: ReportDriveRecord): Promise<{ locationName: string | null; projectName: string | null }> {
  const [locationName, projectName] = await Promise.all([nameOf("locations", drive.location_id), nameOf("projects", drive.project_id)]);
  return { locationName, projectName };
}

export async function fetchDriveCondition(drive: ReportDriveRecord): Promise<{ condition: ReportCondition | null }> {
  try {
    const rows = unwrap(
      await hosted()
        .from("hard_drives")
        .select("operational_status,data_status,physical_condition,condition_notes")
        .eq("id", drive.id)
        .limit(1),
    ) as {
      operational_status: string | null;
      data_status: string | null;
      physical_condition: string | null;
      condition_notes: string | null;
    }[];
    const r = rows[0];
    if (!r) return { condition: null };
    return {
      condition: {
        operational: r.operational_status ?? null,
        data: r.data_status ?? null,
        physical: r.physical_condition ?? null,
        notes: r.condition_notes ?? null,
      },
    };
  } catch {
    return { condition: null };
  }
}

export async function fetchOwnedByLabel(drive: ReportDriveRecord): Promise<string | null> {
  if (!drive.owner_contact_id) return null;
  try {
    const rows = unwrap(
      await hosted().from("contacts").select("id,name,company").eq("id", drive.owner_contact_id).is("deleted_at", null).limit(1),
    ) as { name: string | null; company: string | null }[];
    return rows[0] ? (trimmed(rows[0].company) ?? trimmed(rows[0].name)) : null;
  } catch {
    return null;
  }
}

/** The report's custodian from the current custody; null when the read failed. */
export async function fetchReportCustodian(driveId: string): Promise<ReportCustodian | null> {
  let map: Map<string, CustodySummary>;
  try {
    map = await fetchDriveCustody([driveId]);
  } catch {
    return null;
  }
  const c = map.get(driveId);
  if (!c) return { name: null, since: null, kind: "owner" };
  return { name: c.custodianName, since: c.since, kind: c.custodyType };
}

let flagCache: { at: number; value: boolean } | null = null;
const FLAG_TTL_MS = 10 * 60 * 1000;

/** The hosted "backups_enabled" flag, cached for ten minutes ("admin": administrators only). */
export async function backupsEnabled(isAdmin = false, now = Date.now()): Promise<boolean> {
  if (flagCache && now - flagCache.at < FLAG_TTL_MS) return flagCache.value;
  const rows = unwrap(await hosted().from("app_settings").select("value").eq("key", "backups_enabled").limit(1)) as { value: unknown }[];
  const v = rows[0]?.value;
  const value = v === true || v === "true" || (v === "admin" && isAdmin);
  flagCache = { at: now, value };
  return value;
}

export function forgetBackupsFlag(): void {
  flagCache = null;
}

interface BackupRow {
  direction: string;
  status: string | null;
  cross_account?: boolean | null;
  other_drive_id: string | null;
  other_drive_label?: string | null;
  other_media_kind?: string | null;
  other_account_name?: string | null;
  source_path?: string | null;
  backup_path?: string | null;
  last_check?: BackupLastCheck | null;
}

export async function fetchBackupsForReport(driveId: string, isAdmin = false): Promise<ReportBackupLink[]> {
  try {
    if (!(await backupsEnabled(isAdmin))) return [];
    const [links, risk] = await Promise.all([
      rpc<BackupRow[]>("get_drive_backups", { p_drive_id: driveId }),
      rpc<{ backup_drive_id?: string | null; backup_location_name?: string | null }[]>("get_backup_risk", { p_drive_ids: [driveId] }).catch(
        () => [],
      ),
    ]);
    const where = new Map<string, string | null>();
    for (const r of risk ?? []) if (r.backup_drive_id) where.set(r.backup_drive_id, r.backup_location_name ?? null);
    return (links ?? [])
      .filter((l) => l.direction === "backed_up_by")
      .map((l) => ({
        direction: "backed_up_by" as const,
        status: l.status ?? null,
        crossAccount: !!l.cross_account,
        otherLabel: l.other_drive_label ?? null,
        otherMediaKind: l.other_media_kind ?? null,
        otherAccountName: l.other_account_name ?? null,
        otherLocationName: l.other_drive_id ? (where.get(l.other_drive_id) ?? null) : null,
        sourcePath: l.source_path ?? null,
        backupPath: l.backup_path ?? null,
        lastCheck: l.last_check ?? null,
      }));
  } catch {
    return [];
  }
}

interface EventRow {
  event_type: string;
  description: string | null;
  actor_id: string | null;
  recipient_id: string | null;
  actor_snapshot: PersonSnapshot | null;
  recipient_snapshot: PersonSnapshot | null;
  created_at: string;
  metadata: Record<string, unknown> | null;
  event_seq: number;
}

async function again<T>(read: () => Promise<T>): Promise<T> {
  try {
    return await read();
  } catch {
    return await read();
  }
}

const personName = (p: PersonSnapshot | null | undefined): string | null => trimmed(p?.full_name) ?? trimmed(p?.email);

/** Maps stored custody rows (oldest first) to report entries; `baselines` answers a scan's baseline flag. */
export function custodyEntries(rows: readonly EventRow[]): CustodyEntry[] {
  const out: CustodyEntry[] = [];
  for (const r of rows) {
    if (HIDDEN_TYPES.has(r.event_type)) continue;
    const actorName = personName(r.actor_snapshot);
    let description = r.description;
    if (r.event_type === "scan_verified" && r.metadata?.baseline === true) description = "Checksum baseline recorded";
    else if (r.event_type === "connection_unloaned" && (!trimmed(r.description) || r.description!.trim() === "Drive returned to owner")) {
      const recipient = personName(r.recipient_snapshot);
      const actorIsRecipient = !!r.actor_id && r.actor_id === r.recipient_id;
      description =
        recipient && recipient !== actorName && !actorIsRecipient ? `Returned from ${recipient}` : (trimmed(r.description) ?? "Returned");
    }
    out.push({ eventType: r.event_type, description, actorName, createdAt: r.created_at, metadata: r.metadata });
  }
  return out;
}

/** The drive's custody entries for the report, oldest first. Throws when the read fails. */
export async function loadReportCustody(driveId: string): Promise<CustodyEntry[]> {
  const rows: EventRow[] = [];
  for (let from = 0; ; from += CHAIN_PAGE) {
    const page = await again(
      async () =>
        unwrap(
          await hosted()
            .from("drive_custody_events")
            .select("event_type,description,actor_id,recipient_id,actor_snapshot,recipient_snapshot,created_at,metadata,event_seq")
            .eq("drive_id", driveId)
            .order("event_seq", { ascending: true })
            .range(from, from + CHAIN_PAGE - 1),
        ) as EventRow[],
    );
    rows.push(...page);
    if (page.length < CHAIN_PAGE) break;
  }
  const scanIds = [
    ...new Set(
      rows
        .filter((r) => r.event_type === "scan_verified" && r.metadata?.source !== "mhl_import")
        .map((r) => r.metadata?.scan_id)
        .filter((v): v is string => typeof v === "string" && v !== ""),
    ),
  ];
  if (scanIds.length > 0) {
    try {
      const scans = unwrap(await hosted().from("drive_scans").select("id,baseline").in("id", scanIds)) as {
        id: string;
        baseline: boolean | null;
      }[];
      const base = new Map(scans.map((s) => [s.id, !!s.baseline]));
      for (const r of rows) {
        const id = r.metadata?.scan_id;
        if (r.event_type === "scan_verified" && r.metadata?.source !== "mhl_import" && typeof id === "string" && base.has(id))
          r.metadata = { ...r.metadata, baseline: base.get(id) };
      }
    } catch {
      /* events stay as stored */
    }
  }
  return custodyEntries(rows);
}

// ---------------------------------------------------------------- the record

export interface BuildRecordInput {
  reportId: string;
  generatedAt: string;
  generatedBy: string | null;
  notes: string | null;
  drive: ReportDriveRecord;
  volume: DetectedDrive | null;
  snapshot: ReportSnapshotResult | null;
  verificationStatus: string | null;
  mismatchCount: number | null;
  /** The contact sheet's folders, for the footage summary. */
  footage?: readonly FootageFolder[] | null;
  userId?: string | null;
  isAdmin?: boolean;
}

const vol = (v: DetectedDrive | null, k: string): string | null => trimmed(v?.[k]);

/** Gathers the report record from its sources. Fails only when the custody read fails. */
export async function buildReportRecord(i: BuildRecordInput): Promise<ReportRecord> {
  const [issuer, placement, condition, ownedBy, custodian, backups, hostName, custody] = await Promise.all([
    fetchIssuerIdentity(i.drive, i.userId),
    fetchPlacementLabels(i.drive),
    fetchDriveCondition(i.drive),
    fetchOwnedByLabel(i.drive),
    fetchReportCustodian(i.drive.id),
    fetchBackupsForReport(i.drive.id, i.isAdmin),
    fetchHostName(),
    loadReportCustody(i.drive.id),
  ]);
  const v = i.volume;
  const d = i.drive;
  return {
    reportId: i.reportId,
    generatedBy: i.generatedBy,
    generatedAt: i.generatedAt,
    notes: trimmed(i.notes),
    issuer: issuer.issuer,
    issuerLogo: issuer.issuerLogo,
    custodian,
    ownedBy,
    projectName: placement.projectName,
    locationName: placement.locationName,
    condition: condition.condition,
    identity: {
      label: d.label ?? null,
      driveCragId: d.drive_crag_id ?? null,
      brand: d.brand ?? null,
      capacityGb: d.capacity_gb ?? null,
      mediaKind: d.media_kind ?? null,
      cardFormat: d.card_format ?? null,
      model: trimmed(d.model) ?? vol(v, "model"),
      manufacturerSerial: trimmed(d.manufacturer_serial) ?? vol(v, "serial"),
      volumeUuid: trimmed(d.volume_uuid) ?? vol(v, "volume_uuid"),
      firmware: vol(v, "firmware_revision"),
      filesystem: vol(v, "filesystem"),
      protocol: vol(v, "protocol"),
    },
    health: v
      ? {
          smartStatus: v.smart_status ?? null,
          solidState: v.solid_state ?? null,
          encrypted: v.encrypted ?? null,
          readOnly: v.read_only ?? null,
          totalBytes: v.total_bytes ?? null,
          freeBytes: v.free_bytes ?? null,
        }
      : null,
    snapshot: i.snapshot
      ? {
          scanLabel: i.snapshot.scanLabel ?? null,
          scannedAt: i.generatedAt,
          fileCount: i.snapshot.fileCount ?? null,
          folderCount: i.snapshot.folderCount ?? null,
          totalBytes: i.snapshot.totalBytes ?? null,
          algo: i.snapshot.algo ?? null,
          rollupHash: i.snapshot.rollupHash ?? null,
          verificationStatus: i.verificationStatus,
          mismatchCount: i.mismatchCount,
          agentVersion: i.snapshot.agentVersion ?? null,
          hostName,
          source: "desktop",
          fileTree: i.snapshot.tree ?? null,
        }
      : null,
    custody,
    backups,
    provenance: i.footage ? summarizeFootage(i.footage) : null,
  };
}

// ---------------------------------------------------------------- footage

const LIST_MAX = 12;

function ranked(counts: Map<string, number>): { kept: string[]; extra: number } {
  const all = [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map(([k]) => k);
  return { kept: all.slice(0, LIST_MAX), extra: Math.max(0, all.length - LIST_MAX) };
}

const withSerial = (name: string | null, serial: string | null): string | null =>
  name && serial ? `${name} (${serial})` : (name ?? serial);

/** The footage summary over all clips of the contact sheet's folders. */
export function summarizeFootage(folders: readonly FootageFolder[]): FootageSummary {
  const lists = {
    cameras: new Map<string, number>(),
    media: new Map<string, number>(),
    lenses: new Map<string, number>(),
    reels: new Map<string, number>(),
  };
  let clipsTotal = 0,
    clipsWithMetadata = 0;
  let shotFrom: string | null = null,
    shotTo: string | null = null;
  let production: string | null = null,
    director: string | null = null,
    dop: string | null = null;
  const bump = (m: Map<string, number>, v: string | null) => {
    if (v) m.set(v, (m.get(v) ?? 0) + 1);
  };
  for (const f of folders)
    for (const c of f.clips) {
      clipsTotal++;
      const m = c.meta;
      if (!m) continue;
      const camera = withSerial(trimmed(m.camera), trimmed(m.cameraSerial));
      const lens = withSerial(trimmed(m.lens), trimmed(m.lensSerial));
      const media = trimmed(m.mediaSerial);
      const reel = trimmed(m.reel);
      bump(lists.cameras, camera);
      bump(lists.lenses, lens);
      bump(lists.media, media);
      bump(lists.reels, reel);
      const dt = typeof m.dateTaken === "string" ? m.dateTaken.slice(0, 10) : "";
      const date = /^\d{4}-\d{2}-\d{2}$/.test(dt) ? dt : null;
      if (date) {
        if (!shotFrom || date < shotFrom) shotFrom = date;
        if (!shotTo || date > shotTo) shotTo = date;
      }
      if (camera || media || lens || reel || date) clipsWithMetadata++;
      production ??= trimmed(m.production);
      director ??= trimmed(m.director);
      dop ??= trimmed(m.dop);
    }
  const cam = ranked(lists.cameras),
    med = ranked(lists.media),
    len = ranked(lists.lenses),
    ree = ranked(lists.reels);
  return {
    cameras: cam.kept,
    media: med.kept,
    lenses: len.kept,
    reels: ree.kept,
    extra: { cameras: cam.extra, media: med.extra, lenses: len.extra, reels: ree.extra },
    shotFrom,
    shotTo,
    production,
    director,
    dop,
    clipsWithMetadata,
    clipsTotal,
  };
}

/** Whether the summary has anything to print. */
export function footageHasContent(s: FootageSummary | null | undefined): boolean {
  return (
    !!s &&
    (s.cameras.length + s.media.length + s.lenses.length + s.reels.length > 0 || !!s.shotFrom || !!s.production || !!s.director || !!s.dop)
  );
}

const SERIAL = /^(.*?)\s*\(([^()]*)\)$/;

function splitSerial(entry: string): { name: string; serial: string | null } {
  const m = SERIAL.exec(entry);
  return m && m[1] !== "" ? { name: m[1], serial: m[2] } : { name: entry, serial: null };
}

function groupBySerial(entries: readonly string[]): { name: string; serials: string[] }[] {
  const groups: { name: string; serials: string[] }[] = [];
  for (const e of entries) {
    const { name, serial } = splitSerial(e);
    let g = groups.find((x) => x.name === name);
    if (!g) groups.push((g = { name, serials: [] }));
    if (serial !== null && !g.serials.includes(serial)) g.serials.push(serial);
  }
  return groups;
}

/** "A ×2 (1, 2), B, +3 more": entries grouped by the name before a trailing "(serial)". */
export function listText(entries: readonly string[], extra = 0): string {
  const text = groupBySerial(entries)
    .map((g) =>
      g.serials.length === 0
        ? g.name
        : g.serials.length === 1
          ? `${g.name} (${g.serials[0]})`
          : `${g.name} ×${g.serials.length} (${g.serials.join(", ")})`,
    )
    .join(", ");
  return extra > 0 ? `${text}, +${extra} more` : text;
}

/** The cover's camera count: per camera name its serials (at least 1), plus the left-out cameras. */
export function cameraCount(s: FootageSummary): number {
  return groupBySerial(s.cameras).reduce((n, g) => n + Math.max(1, g.serials.length), 0) + s.extra.cameras;
}

/** The first camera's name without its serial. */
export function firstCameraName(s: FootageSummary): string | null {
  return s.cameras.length > 0 ? splitSerial(s.cameras[0]).name : null;
}

const count = (n: number) => new Intl.NumberFormat("en-US").format(n);

export function footageParagraph(s: FootageSummary): string {
  const out: string[] = [];
  if (s.production) out.push(`${s.production}.`);
  const people = [s.director ? `${s.director}, dir.` : null, s.dop ? `${s.dop}, DP.` : null].filter(Boolean);
  if (people.length) out.push(people.join(" "));
  const gear = [
    s.cameras.length || s.extra.cameras ? listText(s.cameras, s.extra.cameras) : null,
    s.lenses.length || s.extra.lenses ? `on ${listText(s.lenses, s.extra.lenses)}` : null,
  ].filter(Boolean);
  if (gear.length) out.push(`${gear.join(" ")}.`);
  if (s.media.length) out.push(`Recorded to ${listText(s.media, s.extra.media)}.`);
  if (s.reels.length) {
    const n = s.reels.length + s.extra.reels;
    out.push(`${count(n)} camera roll${n === 1 ? "" : "s"}: ${listText(s.reels, s.extra.reels)}.`);
  }
  if (s.shotFrom && s.shotTo && s.shotTo !== s.shotFrom) out.push(`Shot ${s.shotFrom} to ${s.shotTo}.`);
  else if (s.shotFrom) out.push(`Shot ${s.shotFrom}.`);
  out.push(`Read from ${count(s.clipsWithMetadata)} of ${count(s.clipsTotal)} clips, recorded by the camera, not entered by hand.`);
  return out.join(" ");
}
