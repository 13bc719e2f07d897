// The drive page's Backups tab: the summary of how well the drive is backed up, one card per copy
// or set with its status and re-read reminder, the leftovers of interrupted copies, suggested
// copies and the list to add one from. It compares the drive with its copies when it opens and
// when the copies or mount points change, and waits while a copy runs.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { mountForRecord } from "../../shared/drives";
import { onVolumeChanged, onWatchLost, watchVolumes } from "../../shared/drives/volumes";
import { BackupEvent, LocalEvent, onLocal } from "../../shared/frame/events";
import { hosted } from "../../shared/hosted";
import { invoke, listen } from "../../shared/shell/ipc";
import { fetchRecheckMonths } from "../../shared/backup/recheckInterval";
import {
  absoluteUnderScope, addDriveBackup, backupSize, buildEntries, dismissBackupSuggestion, driveSummary, dueMonths,
  entryCoverage, entryCountText, fetchBackupCandidates, fetchBackupGroups, fetchBackupNotNeededAt, fetchDismissedCopyOf, fetchDismissedSuggestions,
  fetchDriveBackups, indexedWhen, invalidateLiveReads, invalidateLiveReadsAt, lastReadMs, keyCounts, lastReadText, leftoverRemovalText, leftoverSentence, linkName, linkStatus, missingCsv, missingCsvName,
  newestScanHead, newestScanWithTree, removeCopyLeftovers, removeDriveBackup, runBackupChecks, sameVolume, setLine,
  suggestionReason, summaryNotes, verdictFor, verdictKey, VerdictStore, type BackupLink, type CandidateRow,
  type RunChecksResult, type Verdict,
} from "../../shared/backups";
import { useDetectedDrives, useDriveRecords } from "../drives/data";
import type { DrivePageProps } from "../drive/slots";
import { backupLinkCards } from "./slots";

let verdicts: VerdictStore | null = null;
function verdictStore(): VerdictStore {
  verdicts ??= new VerdictStore(localStorage);
  return verdicts;
}

/** The last comparison of the three drives viewed most recently. */
const recent = new Map<string, RunChecksResult>();
function keepRecent(driveId: string, r: RunChecksResult): void {
  recent.delete(driveId);
  recent.set(driveId, r);
  while (recent.size > 3) recent.delete(recent.keys().next().value as string);
}

interface Candidate extends CandidateRow {
  verdict: Verdict | null;
  scannedAt: string | null;
}

async function findCandidates(record: DrivePageProps["record"], links: BackupLink[], alive: () => boolean): Promise<Candidate[]> {
  const head = await newestScanHead(record.id).catch(() => null);
  const [rows, dismissed, dismissedCopy] = await Promise.all([
    fetchBackupCandidates(record).catch(() => [] as CandidateRow[]),
    fetchDismissedSuggestions(record.id).catch(() => [] as string[]),
    fetchDismissedCopyOf(record.id).catch(() => [] as string[]),
  ]);
  const linked = new Set(links.filter((l) => l.status === "active" || l.status === "pending").map((l) => l.other_drive_id));
  const out: Candidate[] = [];
  let mine: Awaited<ReturnType<typeof keyCounts>> = null;
  let mineTree: Awaited<ReturnType<typeof newestScanWithTree>> = null;
  for (const c of rows) {
    if (!alive()) return out;
    if (linked.has(c.id)) continue;
    const other = await newestScanHead(c.id).catch(() => null);
    const excluded = dismissed.includes(c.id) || dismissedCopy.includes(c.id) || sameVolume(record, c);
    let verdict: Verdict | null = null;
    if (head && other && !excluded) {
      const key = verdictKey(head.scanId, other.scanId, c.media_kind);
      verdict = verdictStore().get(key) ?? null;
      if (!verdict) {
        mineTree ??= await newestScanWithTree(record.id, head).catch(() => null);
        if (mineTree && !mine) mine = await keyCounts(mineTree.tree, alive);
        const theirs = await newestScanWithTree(c.id, other).catch(() => null);
        if (mine && mineTree && theirs) {
          const counts = await keyCounts(theirs.tree, alive);
          if (counts) {
            verdict = verdictFor(mine, counts, c.media_kind === "lto_tape", { drive: mineTree.tree, candidate: theirs.tree });
            verdictStore().set(key, verdict);
          }
        }
      }
    }
    out.push({ ...c, verdict: excluded ? null : verdict, scannedAt: other?.scannedAt ?? null });
  }
  return out;
}

function title(c: { label: string | null; drive_crag_id: string | null }): string {
  return c.label?.trim() || c.drive_crag_id || "Unlabeled";
}

export function BackupsTab({ record, mount }: DrivePageProps) {
  const driveId = record.id;
  const records = useDriveRecords();
  const detected = useDetectedDrives();
  const [links, setLinks] = useState<BackupLink[] | null>(null);
  const [groups, setGroups] = useState<{ id: string; label: string | null }[]>([]);
  const [newestAt, setNewestAt] = useState<string | null>(null);
  const [notNeeded, setNotNeeded] = useState(false);
  const [hasSnapshot, setHasSnapshot] = useState(true);
  const [result, setResult] = useState<RunChecksResult | null>(() => recent.get(driveId) ?? null);
  const [checking, setChecking] = useState(false);
  const [copyRunning, setCopyRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [adding, setAdding] = useState(false);
  const [ticked, setTicked] = useState<string[]>([]);
  const [query, setQuery] = useState("");
  const [saving, setSaving] = useState(false);
  const [months, setMonths] = useState(12);
  const request = useRef(0);
  const lastEnd = useRef(0);

  const mounts = useMemo(() => {
    const m = new Map<string, string>();
    const recs = records.data ?? [];
    const vols = detected.data ?? [];
    for (const r of recs) {
      const d = mountForRecord(r.id, vols, recs);
      if (d) m.set(r.id, d.mount_point);
    }
    return m;
  }, [records.data, detected.data]);
  const mountKey = [...mounts].map(([k, v]) => `${k}=${v}`).sort().join("|");

  const reload = useCallback(async () => {
    try {
      const [l, g, h, nn] = await Promise.all([fetchDriveBackups(driveId), fetchBackupGroups(driveId).catch(() => []), newestScanHead(driveId),
        fetchBackupNotNeededAt(driveId).catch(() => null)]);
      setNotNeeded(!!nn);
      setLinks(l);
      setGroups(g);
      setNewestAt(h?.scannedAt ?? null);
      setHasSnapshot(!!h || !!mount);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [driveId, mount]);

  useEffect(() => {
    void reload();
    void hosted().auth.getSession().then(({ data }) => data.session && fetchRecheckMonths(data.session.user.id).then(setMonths));
  }, [reload]);

  useEffect(() => onLocal(LocalEvent.backupLinksChanged, () => void reload()), [reload]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    void listen<{ active?: boolean }>(BackupEvent.run, ({ payload }) => setCopyRunning(!!payload?.active)).then((s) => (stop = s)).catch(() => {});
    return () => void stop?.();
  }, []);

  const activeKey = (links ?? []).filter((l) => l.direction === "backed_up_by" && l.status === "active").map((l) => l.id).join(",");

  const compare = useCallback(async () => {
    const mine = ++request.current;
    setChecking(true);
    try {
      const r = await runBackupChecks(driveId, mounts, { alive: () => request.current === mine });
      if (r && request.current === mine) {
        setResult(r);
        keepRecent(driveId, r);
        await reload();
      }
    } catch (e) {
      if (request.current === mine) setError(e instanceof Error ? e.message : String(e));
    } finally {
      if (request.current === mine) {
        setChecking(false);
        lastEnd.current = Date.now();
      }
    }
  }, [driveId, mounts, reload]);

  useEffect(() => {
    if (links === null || copyRunning) return;
    void compare();
    // compares again when the active links or the mount points change
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeKey, mountKey, links === null, copyRunning]);

  // Watches the mounts of the drive and its copies; a change schedules one comparison after
  // max(3 s, 3 × the longest last read of the changed mounts) since the last one ended.
  const busy = useRef(false);
  busy.current = checking || copyRunning;
  const compareRef = useRef(compare);
  compareRef.current = compare;
  useEffect(() => {
    const ids = [driveId, ...(links ?? []).filter((l) => l.direction === "backed_up_by").map((l) => l.other_drive_id)];
    const watched = ids.map((id) => (id ? mounts.get(id) : undefined)).filter((m): m is string => !!m);
    if (watched.length === 0) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let changed = new Set<string>();
    const fire = () => {
      timer = null;
      if (busy.current) {
        timer = setTimeout(fire, 2000);
        return;
      }
      for (const m of changed) invalidateLiveReadsAt(m);
      changed = new Set();
      void compareRef.current();
    };
    const schedule = (mount: string | null) => {
      if (mount) changed.add(mount);
      if (timer) return;
      const wait = Math.max(3000, 3 * Math.max(0, ...[...changed].map(lastReadMs))) - (Date.now() - lastEnd.current);
      timer = setTimeout(fire, Math.max(0, wait));
    };
    const offs: (() => void)[] = [];
    let alive = true;
    void watchVolumes(watched).catch(() => []);
    void onVolumeChanged((m) => alive && watched.some((w) => m === w || m?.startsWith(w + "/")) && schedule(watched.find((w) => m === w || m.startsWith(w + "/"))!))
      .then((off) => (alive ? offs.push(off) : off()));
    void onWatchLost(() => {
      if (!alive) return;
      invalidateLiveReads();
      schedule(null);
    }).then((off) => (alive ? offs.push(off) : off()));
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
      offs.forEach((o) => o());
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mountKey, activeKey, driveId]);

  // On focus after 30 s, and on the minute tick after 5 minutes while visible: read everything afresh.
  useEffect(() => {
    const again = (after: number) => {
      if (busy.current || Date.now() - lastEnd.current < after || lastEnd.current === 0) return;
      invalidateLiveReads();
      void compareRef.current();
    };
    const onFocus = () => again(30_000);
    window.addEventListener("focus", onFocus);
    const tick = setInterval(() => document.visibilityState === "visible" && again(300_000), 60_000);
    return () => {
      window.removeEventListener("focus", onFocus);
      clearInterval(tick);
    };
  }, []);

  useEffect(() => {
    if (links === null) return;
    let alive = true;
    void findCandidates(record, links, () => alive).then((c) => alive && setCandidates(c));
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeKey, links === null]);

  if (links === null) return <div className="lib-card" data-testid="backups-tab"><p>Loading…</p></div>;

  const copies = links.filter((l) => l.direction === "backed_up_by");
  const entries = buildEntries(copies, groups, linkName);
  const idx = result?.index ?? null;
  const blocked = new Set([...(idx?.pending ?? []), ...(idx?.unreadable ?? [])]);
  const coverage = idx ? entryCoverage(entries, idx.source, idx.bits, blocked) : null;
  const live = idx && !idx.unreadable.length ? { index: idx.source, mask: [...idx.bits.values()].reduce((a, b) => (a | b) >>> 0, 0) } : null;
  const selected = entries.length === 1 ? entries[0] : null;
  const summary = driveSummary({
    links: copies, notNeeded, hasSnapshot, offsite: 0, newestScanAt: newestAt,
    live: live && selected ? { index: live.index, mask: selected.links.reduce((a, l) => (a | (idx!.bits.get(l.id) ?? 0)) >>> 0, 0) } : live,
    selectedName: selected?.name ?? null,
  });
  const notes = summaryNotes(summary, !(result?.notRecorded.length));
  const bytesTotal = idx ? idx.source.sizes.reduce((a, b) => a + b, 0) : null;

  // Leftovers of interrupted copies on each side.
  const leftSides: { drive: string; files: number; bytes: number; abs: string[]; mount: string | null }[] = [];
  for (const c of idx?.checks ?? []) {
    const l = c.link as BackupLink;
    const b = c.output.result.leftovers.backup;
    if (b.files === 0) continue;
    const m = l.other_drive_id ? mounts.get(l.other_drive_id) ?? null : null;
    leftSides.push({ drive: linkName(l), files: b.files, bytes: b.bytes, mount: m,
      abs: m ? b.paths.map((p) => absoluteUnderScope(m, l.backup_path, p)).filter((p): p is string => !!p) : [] });
  }
  const leftText = leftoverSentence(leftSides);

  const act = async (fn: () => Promise<unknown>, then = true) => {
    setError(null);
    try {
      await fn();
      if (then) await reload();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const linkedIds = new Set(links.filter((l) => l.status === "active" || l.status === "pending").map((l) => l.other_drive_id));
  const suggested = candidates.filter((c) => c.verdict?.suggestion && !linkedIds.has(c.id));
  const copyOf = candidates.filter((c) => c.verdict?.copyOf && !linkedIds.has(c.id) && !c.verdict?.suggestion);
  const listRows = candidates.filter((c) => !linkedIds.has(c.id)).map((c) => {
    const sub = [c.capacity_gb ? backupSize(c.capacity_gb * 1e9) : null, indexedWhen(c.scannedAt, Date.now())].filter(Boolean).join(" · ");
    const reason = c.verdict?.suggestion ? suggestionReason(c.verdict.suggestion) : "";
    return { c, title: title(c), sub, reason };
  }).sort((a, b) => (b.c.verdict?.suggestion?.coverage ?? -1) - (a.c.verdict?.suggestion?.coverage ?? -1) || a.title.localeCompare(b.title));
  const shown = listRows.filter((r) => `${r.title} ${r.sub} ${r.reason}`.toLowerCase().includes(query.toLowerCase()));

  const addTicked = async () => {
    setSaving(true);
    await act(async () => {
      for (const id of ticked) {
        const c = candidates.find((x) => x.id === id);
        await addDriveBackup(driveId, id, null, ticked.length === 1 ? c?.verdict?.suggestion?.backupPath ?? null : null);
      }
      setAdding(false);
      setTicked([]);
    });
    setSaving(false);
  };

  // The missing files of the selected copy: the live comparison's list, else the recorded one.
  const selLink = selected && selected.links.length === 1 ? selected.links[0] : null;
  const liveCheck = selLink ? idx?.checks.find((c) => c.link.id === selLink.id)?.output.result : undefined;
  const missingList = liveCheck ? liveCheck.missingPaths : selLink?.last_check?.missing_paths ?? [];
  const cut = liveCheck
    ? liveCheck.pathsTruncated ? { total: liveCheck.filesMissing + liveCheck.filesDiffer + liveCheck.filesDatalessBackup } : null
    : selLink?.last_check?.paths_truncated
      ? { total: (selLink.last_check.files_missing ?? 0) + (selLink.last_check.files_differ ?? 0) + (selLink.last_check.files_dataless_backup ?? 0) }
      : null;
  const exportCsv = () => void act(async () => {
    const path = await invoke<string | null>("plugin:dialog|save", {
      options: { title: "Save the list of missing files", defaultPath: missingCsvName(record.label, record.drive_crag_id),
        filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
    if (!path) return;
    await invoke("write_text_file", { path, contents: missingCsv(missingList, record.label || "drive", linkName(selLink!), cut) });
    setMessage(`Saved ${missingList.length === 1 ? "1 path" : `${missingList.length} paths`} to ${path.slice(path.lastIndexOf("/") + 1)}`);
  }, false);

  return (
    <div className="lib-card lib-backups" data-testid="backups-tab">
      <section data-testid="backup-summary" data-state={summary.state} data-tone={summary.tone}>
        <h2 data-testid="backup-headline">{summary.headline}</h2>
        <p data-testid="backup-detail">{summary.detail}</p>
        {summary.caveat && <p className="lib-hint">{summary.caveat}</p>}
        {notes.map((n) => <p key={n} className="lib-hint" title={n === "Not saved" ? "Recording a comparison needs permission to edit this drive" : undefined}>{n}</p>)}
        {(checking || copyRunning) && <p className="lib-hint" data-testid="backup-checking">{copyRunning ? "A copy is running. The comparison waits for it." : "Comparing…"}</p>}
      </section>

      {copyOf.map((c) => (
        <div key={c.id} className="lib-suggest" data-testid="copyof-suggestion">
          <p>{title(c)}: This looks like a copy of it. {c.verdict!.copyOf!.filesShared} of {c.verdict!.copyOf!.filesTotal} files here are on it.</p>
          <button type="button" onClick={() => void act(() => addDriveBackup(c.id, driveId, null, null))}>Add</button>
          <button type="button" onClick={() => void act(async () => { await dismissBackupSuggestion(c.id, driveId); setCandidates((x) => x.filter((y) => y.id !== c.id)); }, false)}>Don't suggest again</button>
        </div>
      ))}

      <ul className="lib-backup-entries">
        {entries.map((e) => {
          const cov = coverage?.get(e.key);
          return (
            <li key={e.key} data-testid="backup-entry" data-kind={e.kind} data-name={e.name}>
              <strong>{e.name}</strong>
              {e.kind === "group" && <span className="lib-hint"> {setLine(e, checking)}</span>}
              {cov && idx && <span data-testid="entry-count"> {cov.files >= idx.source.paths.length && idx.source.paths.length > 0 ? "✓" : entryCountText(cov, idx.source.paths.length, bytesTotal)}</span>}
              {e.links.map((l) => {
                const st = linkStatus(l);
                const due = dueMonths(l, months, Date.now());
                return (
                  <div key={l.id} className="lib-backup-link" data-testid="backup-link" data-link={l.id} data-tone={st.tone}>
                    <span>{st.name}</span> · <span data-testid="link-count">{st.count}</span>
                    {st.note && <> · <span data-testid="link-note">{st.note}</span></>}
                    {due !== null && <> · <span data-testid="link-last-read">{lastReadText(due)}</span></>}
                    <button type="button" onClick={() => void act(() => removeDriveBackup(l.id))}>Remove this copy</button>
                    {backupLinkCards().map(({ id, component: C }) => (
                      <C key={id} record={record} link={l} result={result} mounts={mounts} records={records.data ?? []} detected={detected.data ?? []}
                        onChanged={() => { invalidateLiveReads(); void compare(); }} />
                    ))}
                  </div>
                );
              })}
            </li>
          );
        })}
      </ul>

      {selLink && missingList.length > 0 && (
        <button type="button" data-testid="backup-export" onClick={exportCsv}>Export CSV</button>
      )}

      {leftText && (
        <p data-testid="backup-leftovers">{leftText}{" "}
          <button type="button" onClick={() => void act(async () => {
            const paths = leftSides.flatMap((s) => s.abs);
            const r = await removeCopyLeftovers(paths, leftSides.map((s) => s.mount).filter((m): m is string => !!m));
            setMessage(leftoverRemovalText(r.removed, r.bytes_freed, r.failed.map((f) => f.reason)));
            await compare();
          }, false)}>Remove them</button>
        </p>
      )}
      {message && <p data-testid="backup-message">{message}</p>}

      {suggested.map((c) => (
        <div key={c.id} className="lib-suggest" data-testid="backup-suggestion" data-drive={c.id}>
          <p>{title(c)}: Looks like a copy. Holds {c.verdict!.suggestion!.filesShared} of {c.verdict!.suggestion!.filesTotal} files.</p>
          <button type="button" onClick={() => void act(() => addDriveBackup(driveId, c.id, null, c.verdict!.suggestion!.backupPath ?? null))}>Add</button>
          <button type="button" onClick={() => void act(async () => { await dismissBackupSuggestion(driveId, c.id); setCandidates((x) => x.filter((y) => y.id !== c.id)); }, false)}>Don't suggest again</button>
        </div>
      ))}

      {!adding ? (
        <button type="button" data-testid="backup-add-open" onClick={() => setAdding(true)}>Add a copy</button>
      ) : (
        <div className="lib-backup-add" data-testid="backup-add-list">
          <input type="search" placeholder="Search" value={query} onChange={(e) => setQuery(e.target.value)} />
          {listRows.length === 0 ? <p>Nothing else here yet. Add the drive or LTO tape that holds the copy first.</p>
            : shown.length === 0 ? <p>No match</p>
            : shown.map((r) => (
              <label key={r.c.id} data-testid="backup-add-row" data-drive={r.c.id}>
                <input type="checkbox" checked={ticked.includes(r.c.id)}
                  onChange={(e) => setTicked((t) => (e.target.checked ? [...t, r.c.id] : t.filter((x) => x !== r.c.id)))} />
                <span>{r.title}</span> <span className="lib-hint">{r.sub}</span> {r.reason && <span>{r.reason}</span>}
              </label>
            ))}
          <button type="button" disabled={ticked.length === 0 || saving} onClick={() => void addTicked()}>
            {saving ? "Saving" : ticked.length > 1 ? `Add ${ticked.length}` : "Add"}
          </button>
          <button type="button" onClick={() => setAdding(false)}>Cancel</button>
        </div>
      )}
      {error && <p className="error" data-testid="backup-error">{error}</p>}
    </div>
  );
}
