// Turning a catalogued disk into a drive record with an imported scan: the import context, the
// plans of the preview, and the commit of one plan, which leaves no drive record and no stored
// file list behind when any step fails.
import { currentSession, hosted, removeObjects, toHostedError, unwrap, uploadObject } from "../../shared/hosted";
import { readKey } from "../../shared/frame/storage";
import { messageSize, prepareRowForInsert } from "../../shared/scans/save";
import { TREE_BUCKET } from "../../shared/scans/treeCache";
import { errorText } from "../../shared/shell";
import { whileHoldingUpdates } from "../../shared/update/holds";
import type { FileNode } from "../../shared/verify/tree";
import type { DcmDisk } from "./dcm";

export interface ImportContext {
  userId: string;
  /** The team the import writes for; null for personal. */
  teamId: string | null;
}

/** The library's context: "personal" (or nothing) or a team id. */
export function importTeamId(): string | null {
  const v = readKey("fc.library.context");
  return v && v.trim() !== "" && v !== "personal" ? v : null;
}

export async function importContext(): Promise<ImportContext> {
  const userId = (await currentSession())?.user.id;
  if (!userId) throw new Error("Sign in to import drives.");
  return { userId, teamId: importTeamId() };
}

export const ownerFields = (ctx: ImportContext) =>
  ctx.teamId ? { customer_id: null, team_id: ctx.teamId } : { customer_id: ctx.userId, team_id: null };

/** The context's drives that are not deleted: their ids and labels. */
export async function contextDrives(ctx: ImportContext): Promise<{ id: string; label: string | null }[]> {
  let q = hosted().from("hard_drives").select("id,label").is("deleted_at", null);
  q = ctx.teamId ? q.eq("team_id", ctx.teamId) : q.eq("customer_id", ctx.userId).is("team_id", null);
  return unwrap(await q) as { id: string; label: string | null }[];
}

/** The labels of the context's drives that are not deleted. */
export async function contextLabels(ctx: ImportContext): Promise<string[]> {
  return (await contextDrives(ctx)).map((r) => r.label ?? "");
}

const CAPACITY_STEPS_GB = [250, 500, 1000, 2000, 4000, 5000, 8000, 12000, 16000, 20000, 24000];

/** A disk's capacity: its size rounded up to the next usual drive size; none at 0 or past 24 TB. */
export function planCapacityGb(totalBytes: number): number | null {
  if (totalBytes <= 0) return null;
  const gb = totalBytes / 1e9;
  return CAPACITY_STEPS_GB.find((s) => s >= gb) ?? null;
}

export interface ImportPlan {
  disk: DcmDisk;
  label: string;
  capacityGb: number | null;
  duplicate: boolean;
  selected: boolean;
}

const key = (s: string) => s.trim().toLowerCase();

export function buildPlans(disks: readonly DcmDisk[], labels: readonly string[]): ImportPlan[] {
  const taken = new Set(labels.map(key));
  return disks.map((disk) => {
    const duplicate = taken.has(key(disk.name));
    return { disk, label: disk.name, capacityGb: planCapacityGb(disk.totalBytes), duplicate, selected: !duplicate };
  });
}

export type ImportResult = { label: string; driveId: string; scanId?: string; stills?: number } | { label: string; error: string };

export interface CommitDeps {
  insertDrive(row: Record<string, unknown>): Promise<string | null>;
  deleteDrive(id: string): Promise<void>;
  insertScan(row: Record<string, unknown>): Promise<void>;
  upload(path: string, body: Uint8Array): Promise<void>;
  removeObject(path: string): Promise<void>;
  newId(): string;
  now(): Date;
}

export const hostedCommitDeps: CommitDeps = {
  async insertDrive(row) {
    const { data, error } = await hosted().from("hard_drives").insert(row).select("id").single();
    if (error) throw toHostedError(error);
    return (data as { id?: string } | null)?.id ?? null;
  },
  async deleteDrive(id) {
    const { error } = await hosted().from("hard_drives").delete().eq("id", id);
    if (error) throw toHostedError(error);
  },
  async insertScan(row) {
    const { error } = await hosted().from("drive_scans").insert(row);
    if (error) throw toHostedError(error);
  },
  upload: async (path, body) => {
    await uploadObject(TREE_BUCKET, path, body, { contentType: "application/gzip", upsert: true });
  },
  removeObject: async (path) => {
    await removeObjects(TREE_BUCKET, [path]);
  },
  newId: () => crypto.randomUUID(),
  now: () => new Date(),
};

export interface CommitInput {
  ctx: ImportContext;
  /** A drive imported earlier that gets this scan; none registers a new drive. */
  driveId?: string;
  label: string;
  capacityGb: number | null;
  volumeUuid: string | null;
  tree: FileNode;
  fileCount: number;
  folderCount: number;
  totalBytes: number;
  catalogedAt: string | null;
  /** The scan's label, e.g. "Imported from DiskCatalogMaker". */
  scanLabel: string;
  deviceMetadata: Record<string, unknown> | null;
  freeBytes?: number;
  clipMeta?: Record<string, unknown> | null;
  /** The sentence when the drive insert answers no row. */
  notRegistered?: string;
}

/** What an import is called while it holds automatic updates off. */
export const IMPORT_HOLD = "An import";

/**
 * Registers the drive, records its imported scan (the file list offloaded past 8 MiB) and
 * answers the new drive's id; every failure after the drive exists deletes it again, with the
 * file list stored for it. Automatic updates are held off meanwhile.
 */
export function commitImport(i: CommitInput, deps: CommitDeps = hostedCommitDeps): Promise<ImportResult> {
  return whileHoldingUpdates(IMPORT_HOLD, () => commitOne(i, deps));
}

async function commitOne(i: CommitInput, deps: CommitDeps): Promise<ImportResult> {
  const label = i.label;
  const notRegistered = i.notRegistered ?? "the drive could not be registered";
  let driveId: string | null = i.driveId ?? null;
  if (!driveId) {
    try {
      driveId = await deps.insertDrive({
        ...ownerFields(i.ctx),
        label,
        brand: "",
        model: "",
        manufacturer_serial: "",
        my_serial: "",
        notes: "",
        drive_crag_id: "",
        capacity_gb: i.capacityGb,
        volume_uuid: i.volumeUuid,
        location_id: null,
        status: "local",
        custom_fields: {},
      });
    } catch (e) {
      return { label, error: errorText(e) || notRegistered };
    }
    if (!driveId) return { label, error: notRegistered };
  }
  const scanId = deps.newId();
  const row: Record<string, unknown> = {
    id: scanId,
    drive_id: driveId,
    scan_label: i.scanLabel,
    file_tree: i.tree,
    total_bytes: i.totalBytes,
    free_bytes: i.freeBytes ?? 0,
    file_count: i.fileCount,
    folder_count: i.folderCount,
    scanned_at: i.catalogedAt ?? deps.now().toISOString(),
    scanned_by: i.ctx.userId,
    verification_status: "indexed",
    source: "import",
    device_metadata: i.deviceMetadata,
  };
  if (i.clipMeta && Object.keys(i.clipMeta).length > 0) row.clip_meta = i.clipMeta;
  const registered = !i.driveId;
  const undo = async () => {
    if (registered) await deps.deleteDrive(driveId!).catch(() => {});
    for (const k of ["tree_storage_path", "clip_meta_storage_path"]) {
      if (typeof row[k] === "string") await deps.removeObject(row[k] as string).catch(() => {});
    }
  };
  try {
    await prepareRowForInsert(row, {
      upload: deps.upload,
      uploadError: (size, e) => `couldn't upload the file list (${messageSize(size)}): ${errorText(e)}`,
    });
  } catch (e) {
    await undo();
    return { label, error: errorText(e) };
  }
  try {
    await deps.insertScan(row);
  } catch (e) {
    await undo();
    return { label, error: errorText(e) };
  }
  return { label, driveId, scanId };
}

/** The DiskCatalogMaker commit of one plan. */
export function commitDcmPlan(plan: ImportPlan, ctx: ImportContext, deps?: CommitDeps): Promise<ImportResult> {
  const d = plan.disk;
  return commitImport(
    {
      ctx,
      label: plan.label.trim() || d.name,
      capacityGb: plan.capacityGb,
      volumeUuid: d.volumeUuid,
      tree: d.fileTree,
      fileCount: d.fileCount,
      folderCount: d.folderCount,
      totalBytes: d.totalBytes,
      catalogedAt: d.catalogedAt,
      scanLabel: "Imported from DiskCatalogMaker",
      deviceMetadata: d.filesystem ? { filesystem: d.filesystem, source: "diskcatalogmaker" } : null,
    },
    deps,
  );
}

/** A count with its noun, "s" added unless it is 1, in the locale's digit grouping. */
export const countOf = (n: number, noun: string) => `${n.toLocaleString()} ${noun}${n === 1 ? "" : "s"}`;

/** A size in powers of 1,000 with one decimal, ".0" dropped. */
export function sizeText(bytes: number): string {
  if (bytes <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${(Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, "")} ${units[u]}`;
}

/** Where a chosen or dropped path is imported: the tab's route and file, or null to ignore it. */
export function importRouteFor(path: string): { segments: string[]; file: string } | null {
  const name = path.toLowerCase();
  if (name.endsWith(".neofinder7")) return { segments: ["import", "neofinder"], file: path };
  if (/\.(csv|xlsx|xls)$/.test(name)) return { segments: ["import", "sheet"], file: path };
  if (/\.dcmd?\/?$/.test(name)) return { segments: ["import"], file: path };
  return null;
}
