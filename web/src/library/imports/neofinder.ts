// NeoFinder catalogues in the import view: the agent's summaries become one plan each (new,
// duplicate, refused, current or update of an earlier import), and a plan commits as a drive with
// an imported scan, optionally with the catalogue's thumbnails as stills.
import { hosted, unwrap } from "../../shared/hosted";
import { invoke } from "../../shared/shell";
import { cloudSyncEnabled } from "../../shared/settings/store";
import { uploadCapture } from "../../shared/stills/upload";
import type { FileNode } from "../../shared/verify/tree";
import { commitImport, IMPORT_HOLD, type CommitDeps, type ImportContext, type ImportResult } from "./commit";
import { whileHoldingUpdates } from "../../shared/update/holds";

export interface NfSummary {
  path: string;
  fileName: string;
  catalogName: string | null;
  volumeName: string | null;
  folderCatalog: boolean;
  folderPath: string | null;
  files: number;
  folders: number;
  totalBytes: number;
  volumeSize: number | null;
  freeSpace: number | null;
  fileSystem: string | null;
  createdAt: string | null;
  updatedAt: string | null;
  writerVersion: string | null;
  catalogUuid: string | null;
  thumbCount: number;
  thumbBytes: number;
  error: string | null;
}

export type NfKind = "new" | "duplicate" | "refused" | "current" | "update";

export interface NfPlan {
  summary: NfSummary;
  kind: NfKind;
  label: string;
  driveId: string | null;
  selected: boolean;
}

export interface NfPrior {
  uuid: string;
  driveId: string;
  label: string;
  importedUpTo: string;
}

/** The name a new drive gets from a catalogue. */
export function catalogLabel(s: NfSummary): string {
  if (s.folderCatalog && s.folderPath) {
    const last = s.folderPath.replace(/\/+$/, "").split("/").pop() ?? "";
    if (last) return last;
  }
  return s.catalogName || s.volumeName || s.fileName.replace(/\.neofinder7$/i, "");
}

/** The name of the tree's root. */
export const rootName = (s: NfSummary) => (s.folderCatalog ? catalogLabel(s) : s.volumeName || s.catalogName || catalogLabel(s));

const key = (s: string) => s.trim().toLowerCase();
const validDate = (iso: string | null) => (iso && !Number.isNaN(Date.parse(iso)) ? Date.parse(iso) : null);

/** The kind of a new or duplicate plan for its (edited) label. */
export const labelKind = (label: string, labels: ReadonlySet<string>): NfKind => (labels.has(key(label)) ? "duplicate" : "new");

export function planSummaries(summaries: readonly NfSummary[], labels: readonly string[], priors: ReadonlyMap<string, NfPrior>): NfPlan[] {
  const taken = new Set(labels.map(key));
  return summaries.map((summary) => {
    const label = catalogLabel(summary);
    if (summary.error) return { summary, kind: "refused", label, driveId: null, selected: false };
    const prior = summary.catalogUuid ? priors.get(summary.catalogUuid) : undefined;
    if (prior) {
      const updated = validDate(summary.updatedAt);
      const upTo = validDate(prior.importedUpTo);
      const kind: NfKind = updated !== null && upTo !== null && updated > upTo ? "update" : "current";
      return { summary, kind, label: prior.label, driveId: prior.driveId, selected: kind === "update" };
    }
    const kind = labelKind(label, taken);
    return { summary, kind, label, driveId: null, selected: kind !== "duplicate" };
  });
}

/** The earlier imports of the given catalogue UUIDs among the context's drives, newest per UUID. */
export async function fetchPriors(uuids: string[], drives: readonly { id: string; label: string | null }[]): Promise<Map<string, NfPrior>> {
  const priors = new Map<string, NfPrior>();
  if (uuids.length === 0) return priors;
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("drive_id,scanned_at,neofinder_catalog_uuid:device_metadata->>neofinder_catalog_uuid")
      .in("device_metadata->>neofinder_catalog_uuid", uuids),
  ) as { drive_id: string; scanned_at: string; neofinder_catalog_uuid: string }[];
  const byId = new Map(drives.map((d) => [d.id, d]));
  for (const r of rows) {
    const d = byId.get(r.drive_id);
    if (!d) continue;
    const was = priors.get(r.neofinder_catalog_uuid);
    if (!was || Date.parse(r.scanned_at) > Date.parse(was.importedUpTo)) {
      priors.set(r.neofinder_catalog_uuid, {
        uuid: r.neofinder_catalog_uuid,
        driveId: d.id,
        label: d.label ?? "",
        importedUpTo: r.scanned_at,
      });
    }
  }
  return priors;
}

export function deviceMetadata(s: NfSummary): Record<string, unknown> {
  return {
    source: "neofinder",
    neofinder_catalog_uuid: s.catalogUuid,
    neofinder_catalog_name: s.catalogName,
    neofinder_version: s.writerVersion,
    catalog_file: s.fileName,
    volume_name: s.volumeName,
    folder_path: s.folderCatalog ? s.folderPath : null,
    filesystem: s.fileSystem,
    total_bytes: s.volumeSize || null,
    free_bytes: s.freeSpace || null,
  };
}

/** A catalogue's capacity in whole GB (halves up); none for folder catalogues and unknown sizes. */
export const nfCapacityGb = (s: NfSummary) =>
  s.folderCatalog || !s.volumeSize || s.volumeSize <= 0 ? null : Math.floor(s.volumeSize / 1e9 + 0.5);

interface Parsed {
  tree: FileNode;
  clipMeta: Record<string, unknown>;
  fileCount: number;
  folderCount: number;
  totalBytes: number;
}

export interface NfCommitDeps {
  parse(path: string, rootName: string): Promise<Parsed>;
  writeThumbs(args: { path: string; rootName: string; driveId: string; captureId: string; scanId: string }): Promise<{ written: number }>;
  /** Starts the cloud upload of a capture when cloud stills sync is on for the user. */
  syncCapture?(userId: string, req: { driveId: string; scanId: string; captureId: string }): void;
  commit?: CommitDeps;
  now?: () => Date;
}

export const agentNfDeps: NfCommitDeps = {
  parse: (path, name) => whileHoldingUpdates(IMPORT_HOLD, () => invoke<Parsed>("neofinder_parse", { path, rootName: name })),
  writeThumbs: (args) => whileHoldingUpdates(IMPORT_HOLD, () => invoke<{ written: number }>("neofinder_write_thumbs", args)),
  syncCapture(userId, req) {
    if (!cloudSyncEnabled(userId)) return;
    uploadCapture(req).catch((e) => console.warn("[neofinder] thumbnail sync failed; the startup sweep retries it", e));
  },
};

/** Imports one plan; a thumbnail failure is logged and leaves the plan imported without stills. */
export async function commitNfPlan(
  plan: NfPlan,
  ctx: ImportContext,
  bringThumbs: boolean,
  deps: NfCommitDeps = agentNfDeps,
): Promise<ImportResult> {
  const s = plan.summary;
  const label = plan.label.trim() || catalogLabel(s);
  const root = rootName(s);
  let parsed: Parsed;
  try {
    parsed = await deps.parse(s.path, root);
  } catch (e) {
    return { label, error: e instanceof Error ? e.message : String(e) };
  }
  const r = await commitImport(
    {
      ctx,
      driveId: plan.driveId ?? undefined,
      label,
      capacityGb: nfCapacityGb(s),
      volumeUuid: null,
      tree: parsed.tree,
      fileCount: parsed.fileCount,
      folderCount: parsed.folderCount,
      totalBytes: parsed.totalBytes,
      catalogedAt: validDate(s.updatedAt) !== null ? s.updatedAt : null,
      scanLabel: "Imported from NeoFinder",
      deviceMetadata: deviceMetadata(s),
      freeBytes: s.folderCatalog ? 0 : (s.freeSpace ?? 0),
      clipMeta: parsed.clipMeta,
      notRegistered: "The drive could not be registered.",
    },
    deps.commit,
  );
  if (!("driveId" in r) || !bringThumbs || s.thumbCount <= 0) return r;
  try {
    const w = await deps.writeThumbs({ path: s.path, rootName: root, driveId: r.driveId, captureId: r.scanId!, scanId: r.scanId! });
    if (w.written > 0) deps.syncCapture?.(ctx.userId, { driveId: r.driveId, scanId: r.scanId!, captureId: r.scanId! });
    return { ...r, stills: w.written };
  } catch (e) {
    console.warn("[neofinder] thumbnails were not written", e);
    return { ...r, stills: 0 };
  }
}
