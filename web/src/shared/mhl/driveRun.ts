// Verifying a connected drive's own manifests without a person choosing them: the queue's
// manifest items ("now" and overnight, run by the popover) and the connected-drives "Verify"
// action of the library. Both hold the one-task lock for the whole run and release it however
// the run ends; both find the drive's checkable manifests, verify them one after another and
// record the results on the chain of custody.
import type { NotificationRequest } from "../frame/notifier";
import { AgentEvent } from "../frame/events";
import { releaseTaskChannel, takeTaskChannel, type VerifyQueueItem } from "../scans";
import { recordManifests } from "./custody";
import { deps as mhlDeps } from "./deps";
import { discoverDriveManifests, type ManifestItem } from "./discover";
import { isCheckable, verifyManifests, type ManifestRunResult } from "./verify";

export interface DriveRunDeps {
  takeChannel: (key: string, opts: { label: string; kind: "mhl" }) => boolean;
  releaseChannel: () => void;
  discover: (mountPoint: string) => Promise<ManifestItem[]>;
  verify: (o: {
    driveId: string;
    mountPoint: string;
    items: ManifestItem[];
    solidState: boolean;
    shouldContinue?: () => boolean;
  }) => Promise<ManifestRunResult>;
  record: (o: { driveId: string; mountPoint: string; items: ManifestItem[] }) => Promise<number>;
  custodyChanged: () => void;
}

export interface ManifestItemDeps extends DriveRunDeps {
  remove: (id: string) => void;
  notify: (n: NotificationRequest) => void;
  /** Night window and idle time: whether an overnight run may go on to its next manifest. */
  nightHolds: () => boolean;
  log: (...args: unknown[]) => void;
}

/**
 * What the queue pass does after a manifest item: "handled" (the run made its own queue
 * changes), "refused" (the lock was busy: kept) or "failed" (kept with one more failed attempt,
 * a "now" item too).
 */
export type ManifestItemAnswer = "handled" | "refused" | "failed";

function withResults(items: ManifestItem[], run: ManifestRunResult): ManifestItem[] {
  return items.filter((i) => run.results[i.path]).map((i) => ({ ...i, report: run.results[i.path] }));
}

/** A queued "mhl" item (overnight or "now") on its connected drive. */
export async function runManifestItem(
  item: Pick<VerifyQueueItem, "id" | "driveId" | "driveLabel" | "when">,
  drive: { mountPoint: string; solidState: boolean },
  deps: ManifestItemDeps,
): Promise<ManifestItemAnswer> {
  if (!deps.takeChannel(item.driveId, { label: "Overnight manifest verification", kind: "mhl" })) return "refused";
  try {
    let found: ManifestItem[];
    try {
      found = await deps.discover(drive.mountPoint);
    } catch (e) {
      deps.log("[queue] manifest discovery failed; keeping the job queued:", e);
      return "failed";
    }
    const checkable = found.filter((m) => isCheckable(m.parsed));
    if (checkable.length === 0) {
      deps.remove(item.id);
      deps.notify({
        level: "routine",
        title: "Nothing to verify",
        toast: `No verifiable manifests found on ${item.driveLabel || "the drive"}.`,
      });
      return "handled";
    }
    const overnight = item.when !== "now";
    const run = await deps.verify({
      driveId: item.driveId,
      mountPoint: drive.mountPoint,
      items: checkable,
      solidState: drive.solidState,
      ...(overnight ? { shouldContinue: deps.nightHolds } : {}),
    });
    if (run.cancelled) {
      if (!overnight) deps.remove(item.id);
      return "handled";
    }
    const done = withResults(checkable, run);
    if (done.length > 0) {
      await deps.record({ driveId: item.driveId, mountPoint: drive.mountPoint, items: done });
      deps.custodyChanged();
    }
    if (run.paused || done.length < checkable.length) return "handled";
    deps.remove(item.id);
    const label = item.driveLabel || "Drive";
    const p = done.filter((m) => m.report!.mismatch + m.report!.missing + m.report!.unreadable > 0).length;
    const text =
      p > 0
        ? `${label}: ${p} of ${done.length} manifests have problems.`
        : `${label}: ${done.length} manifest${done.length === 1 ? "" : "s"} intact.`;
    deps.notify({
      level: "important",
      tone: p > 0 ? "warning" : "success",
      title: p > 0 ? "Verification found problems" : overnight ? "Verified overnight" : "Verification complete",
      body: text,
      toast: text,
    });
    return "handled";
  } finally {
    deps.releaseChannel();
  }
}

export const NO_VERIFIABLE = "No verifiable manifests found on this drive. Open Reports to load one by hand.";
export const STOPPED_NOTHING_RECORDED = "Verification was stopped. Nothing was recorded.";

/**
 * The connected-drives "Verify": the drive's checkable manifests verified and recorded under the
 * one-task lock. A busy lock queues a "now" manifest item instead ("queued"). Answers the
 * sentence to show, or null when the list should just reload.
 */
export async function verifyConnectedDrive(
  drive: { driveId: string; driveLabel: string | null; mountPoint: string; solidState: boolean },
  deps: DriveRunDeps & { queueNow: () => void },
): Promise<{ queued: true } | { queued: false; message: string | null }> {
  if (!deps.takeChannel(drive.driveId, { label: "Manifest verification", kind: "mhl" })) {
    deps.queueNow();
    return { queued: true };
  }
  try {
    const checkable = (await deps.discover(drive.mountPoint)).filter((m) => isCheckable(m.parsed));
    if (checkable.length === 0) return { queued: false, message: NO_VERIFIABLE };
    const run = await deps.verify({ driveId: drive.driveId, mountPoint: drive.mountPoint, items: checkable, solidState: drive.solidState });
    if (run.cancelled) return { queued: false, message: STOPPED_NOTHING_RECORDED };
    const done = withResults(checkable, run);
    if (done.length > 0) {
      await deps.record({ driveId: drive.driveId, mountPoint: drive.mountPoint, items: done });
      deps.custodyChanged();
    }
    return { queued: false, message: null };
  } finally {
    deps.releaseChannel();
  }
}

/** The real lock, finder, verifier and custody writer, recording as the given user. */
export function liveDriveRunDeps(who: () => Promise<{ userId: string; teamId: string | null }>): DriveRunDeps {
  return {
    takeChannel: takeTaskChannel,
    releaseChannel: releaseTaskChannel,
    discover: discoverDriveManifests,
    verify: verifyManifests,
    record: async (o) => recordManifests({ ...o, ...(await who()) }),
    custodyChanged: () => void Promise.resolve(mhlDeps.emit(AgentEvent.custodyChanged, {})).catch(() => undefined),
  };
}
