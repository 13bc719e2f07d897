// What the Search view searches: the drives of the current context with the tree of each one's
// latest scan (tree cache first) and its clip metadata (an imported scan's own, then the stills
// library's), the search texts of the drive records, and This Mac's latest local scan.
import { hosted, rpc, unwrap, downloadObject } from "../../shared/hosted";
import { invoke } from "../../shared/shell";
import type { DriveRecord } from "../../shared/drives/records";
import { TREE_BUCKET, loadScanTree, objectText } from "../../shared/scans/treeCache";
import { detectThisMac, listScans, thisMacVolumeKey } from "../../shared/localscan";
import type { CorpusEntry, IndexNode } from "../../shared/search/fileIndex";
import type { ClipMeta } from "../../shared/search/query";

/** The records of a context: a team's (and those borrowed into it), or the personal ones (team null). */
export function recordsOfContext(records: DriveRecord[], teamId: string | null): DriveRecord[] {
  return records.filter((r) => (r.borrowed ? (r.borrowed_team_id ?? null) === teamId : (r.team_id ?? null) === teamId));
}

export function driveLabel(r: DriveRecord): string {
  return r.label || r.drive_crag_id || "Untitled drive";
}

interface LatestRow {
  drive_id: string;
  id: string;
  scanned_at: string;
  source: string | null;
}

async function latestScans(driveIds: string[]): Promise<LatestRow[]> {
  if (driveIds.length === 0) return [];
  try {
    return (await rpc<LatestRow[]>("latest_scans_for_drives", { p_drive_ids: driveIds })) ?? [];
  } catch {
    const rows = unwrap(
      await hosted()
        .from("drive_scans")
        .select("drive_id,id,scanned_at,source")
        .in("drive_id", driveIds)
        .order("scanned_at", { ascending: false }),
    ) as LatestRow[];
    const seen = new Set<string>();
    return rows.filter((r) => !seen.has(r.drive_id) && (seen.add(r.drive_id), true));
  }
}

/** A scan's own clip metadata by tree path (its row's, else its stored object); empty when unavailable. */
export async function importedMeta(scanId: string): Promise<Map<string, ClipMeta>> {
  try {
    const rows = unwrap(await hosted().from("drive_scans").select("clip_meta,clip_meta_storage_path").eq("id", scanId).limit(1)) as {
      clip_meta: Record<string, ClipMeta> | null;
      clip_meta_storage_path: string | null;
    }[];
    let meta = rows[0]?.clip_meta ?? null;
    if (!meta && rows[0]?.clip_meta_storage_path)
      meta = JSON.parse(await objectText(await downloadObject(TREE_BUCKET, rows[0].clip_meta_storage_path)));
    return new Map(Object.entries(meta ?? {}));
  } catch {
    console.warn("[search] imported metadata unavailable");
    return new Map();
  }
}

/** The corpus of the context's drives; a tree that cannot be read leaves that drive without files. */
export async function fetchCorpus(records: DriveRecord[]): Promise<CorpusEntry[]> {
  const latest = await latestScans(records.map((r) => r.id));
  const byDrive = new Map(latest.map((r) => [r.drive_id, r]));
  return Promise.all(
    records.map(async (r): Promise<CorpusEntry> => {
      const scan = byDrive.get(r.id);
      const entry: CorpusEntry = {
        driveId: r.id,
        label: driveLabel(r),
        teamId: r.borrowed ? (r.borrowed_team_id ?? null) : r.team_id,
        tree: null,
        meta: new Map(),
      };
      if (!scan) return entry;
      const [tree, meta] = await Promise.all([
        loadScanTree(scan.id).catch(() => null),
        scan.source === "import" ? importedMeta(scan.id) : Promise.resolve(new Map<string, ClipMeta>()),
      ]);
      entry.tree = tree as IndexNode | null;
      entry.meta = meta;
      return entry;
    }),
  );
}

export interface CaptureMeta {
  driveId: string;
  clips: { path: string; meta: ClipMeta | null }[];
}

export async function fetchCaptureMeta(): Promise<CaptureMeta[]> {
  return (await invoke<CaptureMeta[]>("list_all_captures_meta")) ?? [];
}

/** The corpus with the stills library's metadata merged in: a clip's metadata replaces the entry's for that path. */
export function mergeCaptureMeta(corpus: CorpusEntry[], captures: CaptureMeta[]): CorpusEntry[] {
  const byDrive = new Map(captures.map((c) => [c.driveId, c.clips]));
  return corpus.map((e) => {
    const clips = byDrive.get(e.driveId);
    if (!clips) return e;
    const meta = new Map(e.meta);
    for (const c of clips) if (c.meta) meta.set(c.path, c.meta);
    return { ...e, meta };
  });
}

// ---- drive records ----

export interface RecordHit {
  record: DriveRecord;
  text: string;
}

export interface Names {
  locations: Map<string, string>;
  projects: Map<string, string>;
  custody: Map<string, string[]>;
  contacts: Map<string, string[]>;
  /** The owning customer's name and e-mail, by user id. */
  owners?: Map<string, string[]>;
}

async function rows<T>(q: PromiseLike<{ data: unknown; error: unknown }>): Promise<T[]> {
  try {
    return unwrap(await q) as T[];
  } catch {
    return [];
  }
}

/** The records' search texts: identity, placement and people, lower-cased. */
export async function recordTexts(records: DriveRecord[]): Promise<RecordHit[]> {
  const ids = records.map((r) => r.id);
  const ownerIds = [...new Set(records.map((r) => r.customer_id).filter((x): x is string => !!x))];
  const [locations, projects, custody, contacts, owners] =
    ids.length === 0
      ? [[], [], [], [], []]
      : await Promise.all([
          rows<{ id: string; name: string | null }>(hosted().from("locations").select("id,name")),
          rows<{ id: string; name: string | null }>(hosted().from("projects").select("id,name")),
          rows<{
            drive_id: string;
            custodian_name: string | null;
            contact_name: string | null;
            contact_email: string | null;
            custodian_email: string | null;
          }>(
            hosted()
              .from("v_current_custody")
              .select("drive_id,custodian_name,custodian_email,contact_name,contact_email")
              .in("drive_id", ids),
          ),
          rows<{ id: string; name: string | null; company: string | null; email: string | null }>(
            hosted().from("contacts").select("id,name,company,email"),
          ),
          ownerIds.length === 0
            ? Promise.resolve([])
            : rows<{ id: string; full_name: string | null; email: string | null }>(
                hosted().from("profiles").select("id,full_name,email").in("id", ownerIds),
              ),
        ]);
  const names: Names = {
    locations: new Map(locations.map((l) => [l.id, l.name ?? ""])),
    projects: new Map(projects.map((p) => [p.id, p.name ?? ""])),
    custody: new Map(
      custody.map((c) => [
        c.drive_id,
        [c.custodian_name, c.custodian_email, c.contact_name, c.contact_email].filter((x): x is string => !!x),
      ]),
    ),
    contacts: new Map(contacts.map((c) => [c.id, [c.name, c.company, c.email].filter((x): x is string => !!x)])),
    owners: new Map(owners.map((o) => [o.id, [o.full_name, o.email].filter((x): x is string => !!x)])),
  };
  return records.map((r) => ({ record: r, text: recordText(r, names) }));
}

export function recordText(r: DriveRecord, n: Names): string {
  const custom =
    r.custom_fields && typeof r.custom_fields === "object"
      ? Object.values(r.custom_fields as Record<string, unknown>).map((v) => String(v ?? ""))
      : [];
  const parts = [
    r.label,
    r.brand,
    r.model,
    r.manufacturer_serial,
    r.my_serial,
    r.drive_crag_id,
    r.notes,
    r.media_kind?.replace(/_/g, " "),
    r.card_format,
    r.capacity_gb ? capacityText(r.capacity_gb) : null,
    r.status?.replace(/_/g, " "),
    r.location_id ? n.locations.get(r.location_id) : null,
    r.project_id ? n.projects.get(r.project_id) : null,
    ...custom,
    ...(n.custody.get(r.id) ?? []),
    ...(r.owner_contact_id ? (n.contacts.get(r.owner_contact_id) ?? []) : []),
    ...(r.customer_id ? (n.owners?.get(r.customer_id) ?? []) : []),
    r.borrowed_from,
  ];
  return parts
    .filter((p): p is string => !!p)
    .join(" ")
    .toLowerCase();
}

/** "500 GB" below 1,000 GB, else TB with one decimal, a trailing ".0" dropped. */
export function capacityText(gb: number): string {
  return gb < 1000 ? `${gb} GB` : `${(Math.round(gb / 100) / 10).toFixed(1).replace(/\.0$/, "")} TB`;
}

export function matchRecords(hits: RecordHit[], query: string): DriveRecord[] {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (terms.length === 0) return [];
  return hits.filter((h) => terms.every((t) => h.text.includes(t))).map((h) => h.record);
}

// ---- This Mac ----

export interface ThisMacSource {
  volumeKey: string;
  mount: string;
  scanId: string;
}

export async function thisMacSource(): Promise<ThisMacSource | null> {
  try {
    const d = await detectThisMac();
    if (!d) return null;
    const key = thisMacVolumeKey(d);
    const rows = await listScans(key);
    return rows[0] ? { volumeKey: key, mount: d.mount_point, scanId: rows[0].id } : null;
  } catch {
    return null;
  }
}

export interface LocalHit {
  name: string;
  path: string;
  size: number | null;
}

/** The files of a search answer's tree: largest first, then by path in the locale's order; at most `max`. */
export function flattenLocal(tree: { name: string; kind: string; size?: number; children?: unknown[] } | null, max = 50): LocalHit[] {
  const out: LocalHit[] = [];
  const walk = (n: { name: string; kind: string; size?: number; children?: unknown[] }, path: string) => {
    for (const c of (n.children ?? []) as { name: string; kind: string; size?: number; children?: unknown[] }[]) {
      const p = path ? path + "/" + c.name : c.name;
      if (c.kind === "directory") walk(c, p);
      else out.push({ name: c.name, path: p, size: typeof c.size === "number" ? c.size : null });
    }
  };
  if (tree) walk(tree, tree.name);
  out.sort((a, b) => (b.size ?? -1) - (a.size ?? -1) || a.path.localeCompare(b.path));
  return out.slice(0, max);
}
