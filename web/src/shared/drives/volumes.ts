// Drive records and connected volumes: detection, the identity back-fill, linking a volume to
// a record, registering a new one at set-up, eject, and the popover's drive-change events.
import { hosted, unwrap, toHostedError } from "../hosted";
import { errorText, invoke, listen } from "../shell";
import { writeKey } from "../frame/storage";
import { type DetectedDrive, identityBackfillPatch, operationalStatusFromSmart, type MediaKind } from "./match";

export function detectDrives(): Promise<DetectedDrive[]> {
  return invoke<DetectedDrive[]>("detect_drives");
}

export async function fetchHostName(): Promise<string | null> {
  return invoke<string | null>("host_name").catch(() => null);
}

export async function ejectDrive(mountPoint: string): Promise<{ ok: boolean; message: string }> {
  try {
    await invoke("eject_drive", { mountPoint });
    return { ok: true, message: "" };
  } catch (e) {
    return { ok: false, message: errorText(e) };
  }
}

export async function onDrivesChanged(callback: () => void): Promise<() => void> {
  const off = await listen("drives://changed", () => callback());
  return () => void off();
}

const IDENTITY_COLUMNS = "brand,model,manufacturer_serial,capacity_gb,operational_status,volume_uuid";

/** Fills the record's blank identity columns from the volume; never fails. */
export async function backfillDriveIdentity(recordId: string, drive: Partial<DetectedDrive>): Promise<void> {
  try {
    const rows = unwrap(await hosted().from("hard_drives").select(IDENTITY_COLUMNS).eq("id", recordId).limit(1)) as Record<
      string,
      unknown
    >[];
    if (!rows[0]) return;
    const patch = identityBackfillPatch(rows[0], drive);
    if (Object.keys(patch).length === 0) return;
    await hosted().from("hard_drives").update(patch).eq("id", recordId);
  } catch {
    // the back-fill is best effort
  }
}

export async function linkDriveVolume(recordId: string, volumeUuid: string | null): Promise<void> {
  const { error } = await hosted().from("hard_drives").update({ volume_uuid: volumeUuid }).eq("id", recordId);
  if (error) throw toHostedError(error);
}

/**
 * Ties a record to a connected drive: its volume UUID written (a failure raises), its blank
 * identity columns filled in, and its context remembered as the last one.
 */
export async function linkRecordToDrive(record: { id: string; team_id?: string | null }, drive: Partial<DetectedDrive>): Promise<void> {
  await linkDriveVolume(record.id, drive.volume_uuid ?? null);
  await backfillDriveIdentity(record.id, drive);
  writeKey("fc_last_context", record.team_id ?? "");
}

export interface SetupForm {
  userId: string;
  teamId: string | null;
  kind: MediaKind;
  cardFormat: string | null;
  artKind: string | null;
  label: string;
  brand: string;
  model: string;
  serial: string;
  mySerial: string;
  notes: string;
  capacityGb: number | null;
  locationId: string | null;
  locationName: string | null;
  ownerContactId: string | null;
  drive: Partial<DetectedDrive>;
}

/** Inserts a new drive record from the set-up form; answers its id. */
export async function registerDrive(f: SetupForm): Promise<string | null> {
  const { data, error } = await hosted()
    .from("hard_drives")
    .insert({
      customer_id: f.teamId ? null : f.userId,
      team_id: f.teamId,
      media_kind: f.kind || "drive",
      card_format: f.kind === "camera_card" ? f.cardFormat : null,
      art_kind: f.artKind,
      label: f.label.trim(),
      brand: f.brand.trim(),
      model: f.model.trim(),
      manufacturer_serial: f.serial.trim(),
      my_serial: f.mySerial.trim(),
      notes: f.notes.trim(),
      capacity_gb: f.capacityGb,
      location_id: f.locationId,
      owner_contact_id: f.ownerContactId,
      volume_uuid: f.drive.volume_uuid ?? null,
      operational_status: operationalStatusFromSmart(f.drive.smart_status),
      drive_crag_id: "",
      status: "local",
      custom_fields: {},
    })
    .select("id")
    .single();
  if (error) throw toHostedError(error);
  const id = (data as { id?: string } | null)?.id ?? null;
  if (id && f.locationId) {
    try {
      await hosted()
        .from("location_history")
        .insert({ drive_id: id, location_id: f.locationId, location_name_snapshot: f.locationName ?? "" });
    } catch {
      // the history row is best effort
    }
  }
  return id;
}

// ---- the chosen-volume watch client ----

const since = new Map<string, number>();
let chain: Promise<unknown> = Promise.resolve();
let subscribed = false;
let changeHandler: ((mount: string) => void) | null = null;

export function setVolumeChangeHandler(handler: ((mount: string) => void) | null): void {
  changeHandler = handler;
}
export function watchedSince(path: string): number | null {
  return since.get(path) ?? null;
}
/** The volumes being watched. */
export function watchedPaths(): string[] {
  return [...since.keys()];
}
export async function onVolumeChanged(callback: (mount: string) => void): Promise<() => void> {
  const off = await listen<{ mount: string }>("volume://changed", (e) => callback(e.payload?.mount));
  return () => void off();
}
export async function onWatchLost(callback: () => void): Promise<() => void> {
  const off = await listen("volume://watch-lost", () => callback());
  return () => void off();
}

async function subscribeOnce(): Promise<void> {
  if (subscribed) return;
  try {
    await onVolumeChanged((mount) => changeHandler?.(mount));
    await onWatchLost(() => since.clear());
    subscribed = true;
  } catch {
    subscribed = false;
  }
}

/** Watches exactly these volumes; answers the paths really watched. Calls run one after another. */
export function watchVolumes(paths: string[]): Promise<string[]> {
  const run = async (): Promise<string[]> => {
    await subscribeOnce();
    try {
      const answered = await invoke<string[]>("watch_volumes", { paths });
      const keep = new Set(answered);
      for (const p of [...since.keys()]) if (!keep.has(p)) since.delete(p);
      const t = Date.now();
      for (const p of answered) if (!since.has(p)) since.set(p, t);
      if (!subscribed) since.clear();
      return answered;
    } catch {
      since.clear();
      return [];
    }
  };
  const next = chain.then(run, run);
  chain = next.catch(() => undefined);
  return next;
}
