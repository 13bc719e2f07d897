// The offline queue's drain: sends the scan rows kept on the Mac to the hosted service, settling
// the verdict of verifies that were saved before their reference could be read.
import { hosted, HostedError, toHostedError } from "../hosted";
import { dropQueuedRow, listQueuedScans, markQueuedAttempt, readQueuedRow, type QueuedMeta, type QueuedRowRead } from "../queue";
import { errorText } from "../shell/errorText";
import { fetchVerifyBaseline, type VerifyBaseline } from "../verify/baseline";
import { COMPARE_PENDING, settleQueuedVerify, type ProblemFile } from "../verify/verdict";
import { checkUpdateRequired } from "../update/gate";
import { type CustodyInput, insertScanRow, logVerificationToCustody, prepareRowForInsert, type ScanRow } from "./save";

export const MAX_ATTEMPTS = 5;

export interface DrainResult {
  synced: number;
  permanentFailures: { driveId: string; message: string }[];
  blocked: { driveId: string; message: string }[];
  settled: { driveId: string; verification: string; mismatchCount: number }[];
}

export interface DrainDeps {
  online: () => boolean;
  belowMinimum: () => Promise<boolean>;
  list: () => Promise<QueuedMeta[]>;
  read: (id: string) => Promise<QueuedRowRead>;
  mark: (id: string, error: string, blocked: boolean) => Promise<void>;
  drop: (id: string) => Promise<void>;
  baseline: (driveId: string, before?: string) => Promise<VerifyBaseline | null>;
  prepare: (row: ScanRow) => Promise<void>;
  insert: (row: ScanRow) => Promise<unknown>;
  teamOf: (driveId: string) => Promise<string | null>;
  custody: (i: CustodyInput) => Promise<void>;
}

async function teamOf(driveId: string): Promise<string | null> {
  const { data } = await hosted().from("hard_drives").select("team_id").eq("id", driveId).limit(1);
  return (data as { team_id: string | null }[] | null)?.[0]?.team_id ?? null;
}

export const defaultDrainDeps: DrainDeps = {
  online: () => typeof navigator === "undefined" || navigator.onLine !== false,
  belowMinimum: () => checkUpdateRequired(),
  list: listQueuedScans,
  read: readQueuedRow,
  mark: markQueuedAttempt,
  drop: dropQueuedRow,
  baseline: (d, b) => fetchVerifyBaseline(d, b),
  prepare: (row) => prepareRowForInsert(row),
  insert: insertScanRow,
  teamOf,
  custody: logVerificationToCustody,
};

const PERMANENT = (code: string | null) =>
  !!code && (code === "42501" || code === "PGRST204" || code.startsWith("23") || code.startsWith("22"));

/**
 * Whether a failure is the service's answer (it counts as a failed attempt) rather than the
 * network not reaching it (which counts nothing: the row waits for the next drain).
 */
export function isAnswered(e: unknown): boolean {
  if (e instanceof HostedError) {
    if (e.code || (e.status !== null && e.status > 0)) return true;
    return !/fetch|network|load failed|econnrefused|enotfound|socket|timed? ?out/i.test(e.message);
  }
  if (e instanceof TypeError) return false;
  const text = errorText(e);
  return !/failed to fetch|fetch failed|networkerror|load failed|econnrefused/i.test(text);
}

// Page-load memory of the drain.
const retriedTooLarge = new Set<string>();
const reportedPermanent = new Set<string>();
let running: Promise<DrainResult> | null = null;

/** Forgets the page-load memory (tests: a fresh page). */
export function resetDrainMemory(): void {
  retriedTooLarge.clear();
  reportedPermanent.clear();
}

const empty = (): DrainResult => ({ synced: 0, permanentFailures: [], blocked: [], settled: [] });

/** Sends the queued rows; a call while a drain runs answers the running drain. */
export function flushQueue(deps: DrainDeps = defaultDrainDeps): Promise<DrainResult> {
  if (running) return running;
  running = drain(deps).finally(() => {
    running = null;
  });
  return running;
}

async function drain(deps: DrainDeps): Promise<DrainResult> {
  const out = empty();
  if (!deps.online()) return out;
  if (await deps.belowMinimum()) return out;
  const entries = await deps.list();
  for (const entry of entries) {
    if (entry.blocked) {
      const tooLarge = (entry.lastError ?? "").includes("snapshot_too_large");
      if (!tooLarge || retriedTooLarge.has(entry.id)) continue;
      retriedTooLarge.add(entry.id);
    }
    const fail = async (message: string, shown = message) => {
      const final = entry.attempts + 1 >= MAX_ATTEMPTS;
      await deps.mark(entry.id, message, final);
      if (final) out.blocked.push({ driveId: entry.driveId, message: shown });
    };
    const got = await deps.read(entry.id);
    if (got.kind === "missing") {
      await deps.drop(entry.id);
      continue;
    }
    if (got.kind === "unreadable") {
      // Kept on the Mac: blocked with its error, never deleted.
      if (!entry.blocked) {
        await deps.mark(entry.id, got.error, true);
        out.blocked.push({ driveId: entry.driveId, message: got.error });
      }
      continue;
    }
    const row = got.row;
    const pending = row[COMPARE_PENDING] === true;
    if (pending) {
      const driveId = entry.driveId || String(row.drive_id ?? "");
      let ref: VerifyBaseline | null;
      try {
        ref = await deps.baseline(driveId, typeof row.scanned_at === "string" ? row.scanned_at : undefined);
      } catch (e) {
        if (!isAnswered(e)) return out;
        await fail("Couldn't load the last verify to compare against: " + errorText(e), errorText(e));
        continue;
      }
      settleQueuedVerify(row, ref?.file_tree ?? null);
    }
    try {
      await deps.prepare(row);
    } catch (e) {
      if (!isAnswered(e)) return out;
      await fail(errorText(e));
      continue;
    }
    try {
      await deps.insert(row);
    } catch (raw) {
      const e = toHostedError(raw);
      if (e.code !== "23505") {
        if (!isAnswered(e)) return out;
        await fail(errorText(e));
        if (PERMANENT(e.code) && !reportedPermanent.has(entry.id)) {
          reportedPermanent.add(entry.id);
          out.permanentFailures.push({ driveId: entry.driveId, message: errorText(e) });
        }
        continue;
      }
    }
    await deps.drop(entry.id);
    out.synced++;
    const verification = typeof row.verification_status === "string" ? row.verification_status : "indexed";
    const mismatchCount = typeof row.mismatch_count === "number" ? row.mismatch_count : 0;
    const driveId = typeof row.drive_id === "string" ? row.drive_id : "";
    if (pending) out.settled.push({ driveId, verification, mismatchCount });
    if ((verification === "verified" || verification === "mismatch") && driveId && typeof row.scanned_by === "string") {
      const teamId = await deps.teamOf(driveId).catch(() => null);
      const c: CustodyInput = {
        driveId,
        userId: row.scanned_by,
        teamId,
        verification,
        mismatchCount,
        agentVersion:
          typeof row.agent_version === "string" ? row.agent_version : row.agent_version == null ? "" : String(row.agent_version),
      };
      if (typeof row.unreadable_count === "number") c.unreadableCount = row.unreadable_count;
      if (Array.isArray(row.problem_files))
        c.unreadable = (row.problem_files as ProblemFile[]).filter((p) => p.kind === "unreadable").map((p) => p.path);
      if (typeof row.baseline === "boolean") c.baseline = row.baseline;
      await deps.custody(c).catch((err) => console.error("Failed to log scan verification to chain of custody:", err));
    }
  }
  return out;
}
