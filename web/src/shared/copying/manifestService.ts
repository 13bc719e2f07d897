// The hosted side of a manifest copy: the new item, its stored scan and the tree cache entry.
import { hosted, currentSession } from "../hosted";
import { insertScanRow, prepareRowForInsert } from "../scans/save";
import { scanPayload, treeCacheWrite } from "../scans/treeCache";
import { manifestScanRow, type Manifest } from "./manifest";

export interface ManifestItemInput {
  drive: { team_id: string | null; customer_id: string | null };
  label: string;
  mediaKind: "drive" | "camera_card" | "lto_tape";
  capacityGb: number | null;
}

/** Inserts the item the list stands for; answers its id. */
export async function createManifestItem(i: ManifestItemInput): Promise<string> {
  const { data, error } = await hosted()
    .from("hard_drives")
    .insert({
      customer_id: i.drive.team_id ? null : i.drive.customer_id,
      team_id: i.drive.team_id,
      media_kind: i.mediaKind,
      card_format: null,
      label: i.label.trim(),
      capacity_gb: i.capacityGb,
      manufacturer_serial: "",
      my_serial: "",
      drive_crag_id: "",
      status: "local",
      custom_fields: {},
    })
    .select("id")
    .single();
  if (error || !data) throw new Error(error?.message || "The item could not be created.");
  return (data as { id: string }).id;
}

/** Stores the list as the item's newest scan and in the tree cache. */
export async function recordManifestSnapshot(
  itemId: string,
  title: string,
  m: Manifest,
): Promise<{ fileCount: number; totalBytes: number; hasChecksums: boolean; scanId: string }> {
  const session = await currentSession();
  if (!session) throw new Error("Sign in to import a manifest.");
  const now = new Date();
  const { row, tree, files, bytes } = manifestScanRow({
    id: crypto.randomUUID(),
    driveId: itemId,
    title,
    manifest: m,
    userId: session.user.id,
    now,
  });
  await prepareRowForInsert(row);
  const scanId = await insertScanRow(row);
  await treeCacheWrite(scanId, scanPayload(tree, files, bytes, now.toISOString())).catch(() => {});
  return { fileCount: files, totalBytes: bytes, hasChecksums: m.hasChecksums, scanId };
}
