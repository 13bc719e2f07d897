// The certified drive report the stand-in issues: the same record and the same PDF pages the
// pages build on the Mac (their report layout runs here in Node), filled from the service's own
// records as the caller may read them: the drive's facts, its custody, its latest snapshot
// (integrity and contents) and its backups.
import { register } from 'node:module';
import { gunzipSync } from 'node:zlib';
import type { Tx } from './db.ts';

// The pages' report modules, loaded at run time (their types belong to the web build).
const WEB = new URL('../../web/src/shared/', import.meta.url);

interface ReportModules {
  renderDriveReportPdf(record: unknown, sheet: null): Promise<Uint8Array>;
  custodyEntries(rows: unknown[]): unknown[];
  custodySummary(row: unknown): { custodianName: string | null; since: string | null; custodyType: string | null };
}

let modules: Promise<ReportModules> | null = null;

function loadModules(): Promise<ReportModules> {
  modules ??= (async () => {
    register(new URL('./plex-fonts-hook.mjs', import.meta.url).href);
    const layout = await import(new URL('reports/drive/layout.ts', WEB).href);
    const record = await import(new URL('reports/drive/record.ts', WEB).href);
    const chain = await import(new URL('custody/chain.ts', WEB).href);
    return { renderDriveReportPdf: layout.renderDriveReportPdf, custodyEntries: record.custodyEntries, custodySummary: chain.custodySummary };
  })();
  modules.catch(() => { modules = null; });
  return modules;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
const num = (v: unknown): number | null => (v === null || v === undefined || v === '' || !Number.isFinite(Number(v)) ? null : Number(v));
const iso = (v: unknown): string | null => (v instanceof Date ? v.toISOString() : typeof v === 'string' ? v : null);

export interface IssueInput {
  driveId: string;
  userId: string;
  reportId: string;
  issuedAt: Date;
  notes: string | null;
}

interface DriveRow {
  id: string; label: string | null; drive_crag_id: string | null; brand: string | null; model: string | null;
  manufacturer_serial: string | null; volume_uuid: string | null; capacity_gb: number | null; media_kind: string | null;
  card_format: string | null; team_id: string | null; customer_id: string | null; location_id: string | null;
  project_id: string | null; owner_contact_id: string | null; operational_status: string | null; data_status: string | null;
  physical_condition: string | null; condition_notes: string | null;
}

async function one<T>(tx: Tx, sql: string, params: unknown[]): Promise<T | null> {
  return ((await tx.query<T>(sql, params)).rows[0] ?? null);
}

// The snapshot's file tree: kept inline, or as a stored (possibly gzipped) JSON payload.
async function treeOf(tx: Tx, scan: { file_tree: unknown; tree_storage_path: string | null }): Promise<unknown> {
  if (scan.file_tree && typeof scan.file_tree === 'object') return scan.file_tree;
  if (!scan.tree_storage_path) return null;
  try {
    const obj = await one<{ data: Uint8Array }>(tx, 'select data from storage.objects where name = $1 order by created_at desc limit 1', [scan.tree_storage_path]);
    if (!obj?.data) return null;
    let bytes = Buffer.from(obj.data);
    if (bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = gunzipSync(bytes);
    const parsed = JSON.parse(bytes.toString('utf8')) as Record<string, unknown>;
    return parsed && typeof parsed === 'object' && 'tree' in parsed ? parsed.tree : parsed;
  } catch {
    return null;
  }
}

/**
 * Builds the report record of one drive from what the caller may read (every query runs in the
 * caller's transaction, under the access rules) and renders it. Null when the drive is not the
 * caller's to read.
 */
export async function buildCertifiedReport(tx: Tx, i: IssueInput): Promise<Uint8Array | null> {
  const m = await loadModules();
  const d = await one<DriveRow>(tx, `select id, label, drive_crag_id, brand, model, manufacturer_serial, volume_uuid, capacity_gb, media_kind,
      card_format, team_id, customer_id, location_id, project_id, owner_contact_id, operational_status, data_status, physical_condition,
      condition_notes from public.hard_drives where id = $1 and deleted_at is null`, [i.driveId]);
  if (!d) return null;
  const quiet = async <T>(read: () => Promise<T>, fallback: T): Promise<T> => {
    try { return await read(); } catch { return fallback; }
  };

  const me = await quiet(() => one<{ full_name: string | null; email: string | null }>(tx, 'select full_name, email from public.profiles where id = $1', [i.userId]), null);
  const issuer = await quiet(async () => d.team_id
    ? text((await one<{ team_name: string | null }>(tx, 'select team_name from public.team_settings where team_id = $1', [d.team_id]))?.team_name)
    : text((await one<{ company: string | null }>(tx, 'select company from public.profiles where id = $1', [d.customer_id ?? i.userId]))?.company), null);
  const nameIn = (table: 'locations' | 'projects', id: string | null) => id
    ? quiet(async () => text((await one<{ name: string | null }>(tx, `select name from public.${table} where id = $1`, [id]))?.name), null)
    : Promise.resolve(null);
  const locationName = await nameIn('locations', d.location_id);
  const projectName = await nameIn('projects', d.project_id);
  const ownedBy = d.owner_contact_id
    ? await quiet(async () => {
      const c = await one<{ name: string | null; company: string | null }>(tx, 'select name, company from public.contacts where id = $1 and deleted_at is null', [d.owner_contact_id]);
      return c ? text(c.company) ?? text(c.name) : null;
    }, null)
    : null;
  const custodian = await quiet(async () => {
    const row = await one(tx, `select drive_id, custody_type, custodian_user_id, custodian_contact_id, custodian_name, custodian_email, contact_name,
        contact_email, assigned_at from public.v_current_custody where drive_id = $1`, [d.id]);
    if (!row) return { name: null, since: null, kind: 'owner' };
    const s = m.custodySummary({ ...row, assigned_at: iso((row as { assigned_at?: unknown }).assigned_at) });
    return { name: s.custodianName, since: s.since, kind: s.custodyType };
  }, null);

  // Custody: every stored event, oldest first, with the baseline flag of the scans they name.
  const events = (await tx.query<Record<string, unknown>>(`select event_type, description, actor_id, recipient_id, actor_snapshot, recipient_snapshot,
      created_at, metadata, event_seq from public.drive_custody_events where drive_id = $1 order by event_seq`, [d.id])).rows
    .map((r): Record<string, unknown> => ({ ...r, created_at: iso(r.created_at) }));
  const scanIds = [...new Set(events.map((e) => (e.metadata as Record<string, unknown> | null)?.scan_id).filter((v): v is string => typeof v === 'string' && v !== ''))];
  if (scanIds.length) {
    const base = new Map((await quiet(() => tx.query<{ id: string; baseline: boolean | null }>('select id, baseline from public.drive_scans where id = any($1::uuid[])', [scanIds]), { rows: [] })).rows
      .map((s) => [s.id, !!s.baseline]));
    for (const e of events) {
      const meta = e.metadata as Record<string, unknown> | null;
      const id = meta?.scan_id;
      if (e.event_type === 'scan_verified' && meta?.source !== 'mhl_import' && typeof id === 'string' && base.has(id)) e.metadata = { ...meta, baseline: base.get(id) };
    }
  }
  const custody = m.custodyEntries(events);

  // Integrity and contents: the latest snapshot the service holds.
  const scan = await quiet(() => one<Record<string, unknown> & { file_tree: unknown; tree_storage_path: string | null }>(tx,
    `select scan_label, scanned_at, file_count, folder_count, total_bytes, free_bytes, algo, rollup_hash, verification_status, mismatch_count,
       unreadable_count, agent_version, host_name, file_tree, tree_storage_path
     from public.drive_scans where drive_id = $1 order by scanned_at desc limit 1`, [d.id]), null);
  const snapshot = scan ? {
    scanLabel: text(scan.scan_label), scannedAt: iso(scan.scanned_at), fileCount: num(scan.file_count), folderCount: num(scan.folder_count),
    totalBytes: num(scan.total_bytes), algo: text(scan.algo), rollupHash: text(scan.rollup_hash), verificationStatus: text(scan.verification_status),
    mismatchCount: num(scan.mismatch_count), unreadableCount: num(scan.unreadable_count), agentVersion: text(scan.agent_version),
    hostName: text(scan.host_name), source: 'desktop' as const, fileTree: await treeOf(tx, scan),
  } : null;

  // Backups: the links that back this drive up, with where their copies are.
  const enabled = await quiet(async () => {
    const v = (await one<{ value: unknown }>(tx, "select value from public.app_settings where key = 'backups_enabled'", []))?.value;
    return v === true || v === 'true';
  }, false);
  const backups = enabled ? await quiet(async () => {
    const links = (await tx.query<Record<string, unknown>>('select * from public.get_drive_backups($1)', [d.id])).rows;
    const risk = (await quiet(() => tx.query<{ backup_drive_id: string | null; backup_location_name: string | null }>(
      'select backup_drive_id, backup_location_name from public.get_backup_risk($1::uuid[])', [[d.id]]), { rows: [] })).rows;
    const where = new Map(risk.filter((r) => r.backup_drive_id).map((r) => [r.backup_drive_id!, r.backup_location_name ?? null]));
    return links.filter((l) => l.direction === 'backed_up_by').map((l) => ({
      direction: 'backed_up_by' as const, status: text(l.status), crossAccount: !!l.cross_account, otherLabel: text(l.other_drive_label),
      otherMediaKind: text(l.other_media_kind), otherAccountName: text(l.other_account_name),
      otherLocationName: typeof l.other_drive_id === 'string' ? where.get(l.other_drive_id) ?? null : null,
      sourcePath: text(l.source_path), backupPath: text(l.backup_path), lastCheck: (l.last_check as Record<string, unknown> | null) ?? null,
    }));
  }, []) : [];

  const record = {
    reportId: i.reportId, generatedBy: text(me?.full_name) ?? text(me?.email), generatedAt: i.issuedAt.toISOString(), notes: text(i.notes),
    issuer, issuerLogo: null, custodian, ownedBy, projectName, locationName,
    condition: { operational: d.operational_status, data: d.data_status, physical: d.physical_condition, notes: d.condition_notes },
    identity: {
      label: d.label, driveCragId: d.drive_crag_id, brand: d.brand, model: text(d.model), manufacturerSerial: text(d.manufacturer_serial),
      firmware: null, capacityGb: num(d.capacity_gb), volumeUuid: text(d.volume_uuid), filesystem: null, protocol: null,
      mediaKind: d.media_kind, cardFormat: d.card_format,
    },
    health: scan ? { smartStatus: null, solidState: null, encrypted: null, readOnly: null, totalBytes: num(scan.total_bytes), freeBytes: num(scan.free_bytes) } : null,
    snapshot, custody, backups, provenance: null, certified: true,
  };
  return m.renderDriveReportPdf(record, null);
}
