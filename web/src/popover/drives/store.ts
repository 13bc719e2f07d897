// The popover's picture of connected volumes and drive records: refreshed on start, 600 ms after
// a burst of "drives://changed", on "agent://records-changed", after drive tasks and queue syncs
// and on the Refresh button. Overlapping refreshes: only the newest-started one is shown.
import { useSyncExternalStore } from "react";
import { cachePut } from "../../shared/frame/cache";
import { type DetectedDrive, detectDrives, NewestWins, newlyConnected, volumeKey } from "../../shared/drives";
import { DRIVE_RECORDS_KEY, type DriveRecord, fetchDriveRecords } from "../../shared/drives/records";
import { latestScansForDrives } from "../../shared/scans";
import { errorText } from "../../shared/shell";

export interface DriveListState {
  loading: boolean;
  error: string | null;
  drives: DetectedDrive[] | null;
  records: DriveRecord[];
  /** The record whose newly-connected card shows, its volume's mount point and latest scan time. */
  card: { recordId: string; mount: string; lastScannedAt?: string | null } | null;
}

let state: DriveListState = { loading: false, error: null, drives: null, records: [], card: null };
const watchers = new Set<() => void>();
const order = new NewestWins();
let shownVolumes: Set<string> | null = null;
const carded = new Set<string>();
let readRecords: () => Promise<DriveRecord[]> = fetchDriveRecords;
let currentUser: () => string | null = () => null;
let onNewDrive: (drive: DetectedDrive, record: DriveRecord) => void = () => {};

function set(change: Partial<DriveListState>): void {
  state = { ...state, ...change };
  for (const w of watchers) w();
}

export function driveList(): DriveListState {
  return state;
}
/** Calls back after every change of the list; answers the removal. */
export function watchDriveList(cb: (s: DriveListState) => void): () => void {
  const w = () => cb(state);
  watchers.add(w);
  return () => watchers.delete(w);
}

export function useDriveList(): DriveListState {
  return useSyncExternalStore(
    (cb) => {
      watchers.add(cb);
      return () => watchers.delete(cb);
    },
    () => state,
  );
}

/** Connects the store to the record reader, the signed-in user and the on-connect rule. */
export function configureDriveList(c: {
  readRecords?: () => Promise<DriveRecord[]>;
  userId: () => string | null;
  onNewDrive?: (drive: DetectedDrive, record: DriveRecord) => void;
}): void {
  readRecords = c.readRecords ?? fetchDriveRecords;
  currentUser = c.userId;
  onNewDrive = c.onNewDrive ?? (() => {});
}

export function dismissCard(): void {
  set({ card: null });
}

let latestRun: Promise<void> = Promise.resolve();

/** One refresh of volumes and records; settles once the newest-started refresh is shown. */
export async function refreshDriveList(): Promise<void> {
  let run = refreshOnce();
  latestRun = run;
  await run;
  while (latestRun !== run) {
    run = latestRun;
    await run;
  }
}

async function refreshOnce(): Promise<void> {
  const ticket = order.begin();
  set({ loading: true, error: null });
  try {
    const [drives, records] = await Promise.all([detectDrives(), readRecords()]);
    if (!order.isNewest(ticket)) return;
    const uid = currentUser();
    if (uid) cachePut(DRIVE_RECORDS_KEY, records, uid);
    const fresh = newlyConnected(shownVolumes, drives, records, carded);
    let card = state.card;
    if (card && !drives.some((d) => d.mount_point === card!.mount)) card = null;
    if (fresh) {
      carded.add(fresh.record.id);
      card = { recordId: fresh.record.id, mount: fresh.drive.mount_point };
      onNewDrive(fresh.drive, fresh.record);
      void latestScanAt(fresh.record.id).then((at) => {
        if (state.card?.recordId === fresh.record.id) set({ card: { ...state.card, lastScannedAt: at } });
      });
    }
    shownVolumes = new Set(drives.map(volumeKey));
    set({ loading: false, drives, records, card });
  } catch (e) {
    if (order.isNewest(ticket)) set({ loading: false, error: errorText(e) });
  }
}

let burst: ReturnType<typeof setTimeout> | null = null;
/** A "drives://changed" event: one refresh 600 ms after the last of a burst. */
export function drivesChanged(): void {
  if (burst !== null) clearTimeout(burst);
  burst = setTimeout(() => {
    burst = null;
    void refreshDriveList();
  }, 600);
}

async function latestScanAt(driveId: string): Promise<string | null> {
  try {
    return (await latestScansForDrives([driveId])).get(driveId)?.scannedAt ?? null;
  } catch {
    return null;
  }
}
