// The Reports tab's "Damaged files" card: the problem files of the drive's newest verification,
// the good copies on the context's other drives, and "Restore" from a copy a checksum proves.
import { useEffect, useState } from "react";
import { hosted, unwrap } from "../../shared/hosted";
import { detectDrives, mountForRecord } from "../../shared/drives";
import { absoluteUnderScope, newestScanWithTree } from "../../shared/backupcompare";
import { fetchVerifyBaseline } from "../../shared/verify/baseline";
import { loadScanTree } from "../../shared/scans/treeCache";
import { blockedByLabel, releaseTaskChannel, takeTaskChannel } from "../../shared/scans/channel";
import { listen, revealItems } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import {
  analyseDamaged,
  annotateRestore,
  canRestore,
  copyText,
  cutPath,
  KIND_TEXT,
  restoreDamagedFile,
  restoreHint,
  type DamagedAnalysis,
  type DamagedEntry,
} from "../../shared/copying";
import type { DriveRecord } from "../../shared/drives/records";
import { useDetectedDrives, useDriveRecords } from "../drives/data";
import type { DrivePageProps } from "../drive/slots";

interface NewestRow {
  id: string;
  scanned_at: string;
  verification_status: string;
  mismatch_count: number | null;
  problem_files: { path: string; kind: string }[] | null;
}

async function analyse(record: DriveRecord, records: readonly DriveRecord[]): Promise<DamagedAnalysis | null> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("id,scanned_at,verification_status,mismatch_count,problem_files")
      .eq("drive_id", record.id)
      .in("verification_status", ["verified", "mismatch", "unverified"])
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as NewestRow[];
  const newest = rows[0];
  if (!newest || !newest.problem_files?.length) return null;
  const [baseline, current] = await Promise.all([
    fetchVerifyBaseline(record.id, newest.scanned_at).catch(() => null),
    loadScanTree(newest.id).catch(() => null),
  ]);
  const sameContext = records.filter(
    (r) =>
      r.id !== record.id &&
      !r.borrowed &&
      (record.team_id ? r.team_id === record.team_id : !r.team_id && r.customer_id === record.customer_id),
  );
  const corpus = [];
  for (const r of sameContext) {
    const t = await newestScanWithTree(r.id).catch(() => null);
    corpus.push({ driveId: r.id, label: r.label, cragId: r.drive_crag_id, tree: t?.tree ?? null });
  }
  return analyseDamaged({
    problems: newest.problem_files,
    mismatchCount: newest.mismatch_count ?? 0,
    baseline: baseline?.file_tree ?? null,
    current,
    driveId: record.id,
    corpus,
  });
}

type RowState = { working: true } | { done: string; hint: string } | { error: string };

export function DamagedFilesCard({ record, mount }: DrivePageProps) {
  const records = useDriveRecords();
  const detected = useDetectedDrives();
  const [result, setResult] = useState<DamagedAnalysis | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const [revealErrors, setRevealErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    if (!records.data) return;
    let alive = true;
    const run = () =>
      void analyse(record, records.data!)
        .then((r) => alive && setResult(r))
        .catch((e) => alive && setError(e instanceof Error ? e.message : String(e)));
    run();
    // A verification that ends while the tab is open shows its damaged files at once.
    const off = listen(AgentEvent.scanDone, (e) => {
      if ((e.payload as { driveId?: string } | null)?.driveId === record.id) run();
    });
    return () => {
      alive = false;
      void off.then(
        (f) => f(),
        () => {},
      );
    };
  }, [record, records.data]);

  if (!result && !error) return null;
  const vols = detected.data ?? [];
  const recs = records.data ?? [];
  const mountOf = (id: string) => mountForRecord(id, vols, recs)?.mount_point ?? null;

  /** Shows the damaged file (after a restore, the restored one with the damaged one beside it) in its folder. */
  const reveal = async (e: DamagedEntry) => {
    const path = mount ? absoluteUnderScope(mount.mount_point, null, e.path) : null;
    if (!path) return;
    setRevealErrors((r) => ({ ...r, [e.path]: "" }));
    try {
      await revealItems(path);
    } catch (err) {
      setRevealErrors((r) => ({ ...r, [e.path]: err instanceof Error ? err.message : String(err) }));
    }
  };

  const restore = async (e: DamagedEntry) => {
    const c = e.copies[0];
    setRows((r) => ({ ...r, [e.path]: { working: true } }));
    try {
      const fresh = await detectDrives();
      const here = mountForRecord(record.id, fresh, recs)?.mount_point;
      const there = mountForRecord(c.driveId, fresh, recs)?.mount_point;
      if (!there) throw new Error(`Connect ${c.driveLabel}`);
      if (!here) throw new Error("Connect this drive");
      if (!takeTaskChannel(record.id, { label: "Restore", kind: "copy" })) throw new Error(`${blockedByLabel()} is running`);
      try {
        // Both paths come from stored lists: one naming "." or ".." is refused, never joined.
        const target = absoluteUnderScope(here, null, e.path);
        const source = absoluteUnderScope(there, null, c.rel);
        if (!target || !source) throw new Error("That path can't be restored: it names a folder outside the drive.");
        const answer = await restoreDamagedFile(source, target, e.lastGoodChecksum!);
        const aside = answer.damaged_kept_at;
        const keptAs = aside
          ? aside.startsWith(here + "/")
            ? aside.slice(here.length + 1)
            : aside.slice(aside.lastIndexOf("/") + 1)
          : null;
        await annotateRestore({
          driveId: record.id,
          teamId: record.team_id,
          fileName: e.name,
          path: e.path,
          keptAs,
          sourceDriveId: c.driveId,
          sourceLabel: c.driveLabel,
          checksum: answer.checksum,
        });
        setRows((r) => ({
          ...r,
          [e.path]: { done: "Restored", hint: aside ? `Damaged file kept as ${aside.slice(aside.lastIndexOf("/") + 1)}` : "Restored" },
        }));
      } finally {
        releaseTaskChannel();
      }
    } catch (err) {
      setRows((r) => ({ ...r, [e.path]: { error: err instanceof Error ? err.message : String(err) } }));
    }
  };

  return (
    <div className="lib-card" data-testid="damaged-card">
      <h3>Damaged files</h3>
      {error && <p className="error">{error}</p>}
      {result && (
        <>
          <ul>
            {result.damaged.map((e) => {
              const t = copyText(e);
              const c = e.copies[0];
              const st = rows[e.path];
              const hint = c ? restoreHint(c.driveLabel, !!mount, !!mountOf(c.driveId)) : null;
              return (
                <li key={e.path} data-testid="damaged-row" data-path={e.path}>
                  <span title={e.path}>{cutPath(e.path)}</span> · <span data-testid="damaged-kind">{KIND_TEXT[e.kind]}</span> ·{" "}
                  <span data-testid="damaged-copy">{t.text}</span>
                  {t.proof && (
                    <>
                      {" "}
                      <span
                        data-testid="damaged-proof"
                        title={
                          t.proof === "checked" ? "Checksum matches the last good verify" : "Same name and size. No checksum to compare"
                        }
                      >
                        {t.proof}
                      </span>
                    </>
                  )}
                  {canRestore(e) && hint && !st && (
                    <button type="button" disabled={!hint.enabled} title={hint.hint} onClick={() => void restore(e)}>
                      Restore
                    </button>
                  )}{" "}
                  <button
                    type="button"
                    data-testid="damaged-reveal"
                    disabled={!mount}
                    title={mount ? undefined : "Connect this drive"}
                    onClick={() => void reveal(e)}
                  >
                    Show in folder
                  </button>
                  {st && "working" in st && <span> Restoring…</span>}
                  {st && "done" in st && (
                    <span data-testid="damaged-done" title={st.hint}>
                      {" "}
                      {st.done}
                      <span className="lib-hint"> {st.hint !== st.done ? st.hint : ""}</span>
                    </span>
                  )}
                  {st && "error" in st && (
                    <p className="error" data-testid="damaged-error">
                      {st.error}
                    </p>
                  )}
                  {revealErrors[e.path] && (
                    <p className="error" data-testid="damaged-reveal-error">
                      {revealErrors[e.path]}
                    </p>
                  )}
                </li>
              );
            })}
          </ul>
          {result.unlisted > 0 && <p className="lib-hint">{result.unlisted} more not listed</p>}
          {result.onlineOnly.length > 0 && (
            <div data-testid="online-only">
              <p>Online-only</p>
              <ul>
                {result.onlineOnly.map((p) => (
                  <li key={p}>{cutPath(p)}</li>
                ))}
              </ul>
              {result.onlineOnlyCapped && <p className="lib-hint">More not listed</p>}
            </div>
          )}
        </>
      )}
    </div>
  );
}
