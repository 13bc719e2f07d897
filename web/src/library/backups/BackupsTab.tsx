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
  absoluteUnderScope,
  addDriveBackup,
  backupFolderOptions,
  backupSize,
  buildEntries,
  createBackupGroup,
  deleteBackupGroup,
  dismissBackupSuggestion,
  driveSummary,
  dueMonths,
  entryCoverage,
  entryCountText,
  entryLinkMask,
  fetchBackupCandidates,
  fetchBackupGroups,
  fetchBackupNotNeededAt,
  fetchBackupRisk,
  fetchDismissedCopyOf,
  fetchDismissedSuggestions,
  fetchDriveBackups,
  folderTreeLive,
  folderTreeRecorded,
  indexedWhen,
  invalidateLiveReads,
  invalidateLiveReadsAt,
  lastReadMs,
  keyCounts,
  lastReadText,
  leftoverRemovalText,
  leftoverSentence,
  linkName,
  linkStatus,
  missingCsv,
  missingCsvName,
  missingFor,
  newestScanHead,
  newestScanWithTree,
  PROVISIONAL_KEY,
  queueRecheckTonight,
  removeCopyLeftovers,
  removeDriveBackup,
  renameBackupGroup,
  rowsFromIndex,
  runBackupChecks,
  sameVolume,
  selectEntry,
  setBackupGroup,
  setBackupNotNeeded,
  snapshotNotes,
  suggestionReason,
  summaryNotes,
  verdictFor,
  verdictKey,
  VerdictStore,
  withProvisional,
  type BackupLink,
  type CandidateRow,
  type RiskRow,
  type RunChecksResult,
  type Verdict,
} from "../../shared/backups";
import { findQueued } from "../../shared/scans/verifyQueue";
import { navigate } from "../frame/router";
import { Entries, type DropTarget } from "./Entries";
import { FolderView } from "./FolderView";
import { DestRoomBar } from "./Room";
import "./backups.css";
import { useDetectedDrives, useDriveRecords } from "../drives/data";
import type { DrivePageProps } from "../drive/slots";
import { backupLinkCards, backupSetCards } from "./slots";
import { Isolated } from "./Isolated";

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

function sumOf(values: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < values.length; i++) sum += values[i];
  return sum;
}

function title(c: { label: string | null; drive_crag_id: string | null }): string {
  return c.label?.trim() || c.drive_crag_id || "Unlabeled";
}

interface Progress {
  pct: number | null;
  files: number;
}

export function BackupsTab({ record, mount }: DrivePageProps) {
  const driveId = record.id;
  const records = useDriveRecords();
  const detected = useDetectedDrives();
  const [links, setLinks] = useState<BackupLink[] | null>(null);
  const [groups, setGroups] = useState<{ id: string; label: string | null }[]>([]);
  const [risk, setRisk] = useState<RiskRow[]>([]);
  const [newestAt, setNewestAt] = useState<string | null>(null);
  const [notNeeded, setNotNeeded] = useState(false);
  const [hasSnapshot, setHasSnapshot] = useState(true);
  const [result, setResult] = useState<RunChecksResult | null>(() => recent.get(driveId) ?? null);
  const [checking, setChecking] = useState(false);
  const [firstDone, setFirstDone] = useState(false);
  const [progress, setProgress] = useState<Map<string, Progress>>(new Map());
  const [copyRunning, setCopyRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [searchRound, setSearchRound] = useState(0);
  const [adding, setAdding] = useState(false);
  const [addToSet, setAddToSet] = useState<string | null>(null);
  const [ticked, setTicked] = useState<string[]>([]);
  const [query, setQuery] = useState("");
  const [saving, setSaving] = useState(false);
  const [part, setPart] = useState<{
    options: { source: string[]; backup: string[] } | null;
    kind: "all" | "source" | "backup";
    value: string;
  } | null>(null);
  const [months, setMonths] = useState(12);
  const [picked, setPicked] = useState<string | null>(null);
  const [only, setOnly] = useState<string | null>(null);
  const [provisional, setProvisional] = useState<{ name: string; chosen: string[] } | null>(null);
  const [, setQueued] = useState(0);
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
  const mountKey = [...mounts]
    .map(([k, v]) => `${k}=${v}`)
    .sort()
    .join("|");

  const reload = useCallback(async () => {
    try {
      const [l, g, h, nn] = await Promise.all([
        fetchDriveBackups(driveId),
        fetchBackupGroups(driveId).catch(() => []),
        newestScanHead(driveId),
        fetchBackupNotNeededAt(driveId).catch(() => null),
      ]);
      setNotNeeded(!!nn);
      setLinks(l);
      setGroups(g);
      setNewestAt(h?.scannedAt ?? null);
      setHasSnapshot(!!h || !!mount);
      setRisk(await fetchBackupRisk([driveId]).catch(() => []));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [driveId, mount]);

  useEffect(() => {
    void reload();
    void hosted()
      .auth.getSession()
      .then(({ data }) => data.session && fetchRecheckMonths(data.session.user.id).then(setMonths));
  }, [reload]);

  useEffect(() => onLocal(LocalEvent.backupLinksChanged, () => void reload()), [reload]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    void listen<{ active?: boolean }>(BackupEvent.run, ({ payload }) => setCopyRunning(!!payload?.active))
      .then((s) => (stop = s))
      .catch(() => {});
    return () => void stop?.();
  }, []);

  const activeKey = (links ?? [])
    .filter((l) => l.direction === "backed_up_by" && l.status === "active")
    .map((l) => l.id)
    .join(",");

  const compare = useCallback(async () => {
    const mine = ++request.current;
    setChecking(true);
    setProgress(new Map());
    try {
      const r = await runBackupChecks(driveId, mounts, {
        alive: () => request.current === mine,
        onProgress: (id, pct, files) => request.current === mine && setProgress((p) => new Map(p).set(id, { pct, files })),
      });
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
        setFirstDone(true);
        setProgress(new Map());
        lastEnd.current = Date.now();
      }
    }
  }, [driveId, mounts, reload]);

  useEffect(() => {
    if (links === null) return;
    if (copyRunning) {
      setFirstDone(true);
      return;
    }
    void compare();
    // compares again when the active links or the mount points change
    // eslint-disable-next-line react-hooks/exhaustive-deps -- compares again when the active links or the mount points change, not on each new compare function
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
    void onVolumeChanged(
      (m) =>
        alive && watched.some((w) => m === w || m?.startsWith(w + "/")) && schedule(watched.find((w) => m === w || m.startsWith(w + "/"))!),
    ).then((off) => (alive ? offs.push(off) : off()));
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the listeners are made again when the links, mounts or drive change, not on each render's callbacks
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- searches again when the links load, the user asks or the drive records change (a drive set up meanwhile may be a candidate), not when the record object is rebuilt
  }, [activeKey, links === null, searchRound, records.dataUpdatedAt]);

  // Each comparison reads the destination's free space afresh: the drive may have filled meanwhile.
  const spaceStamp = useMemo(() => Date.now(), [result]);
  if (links === null)
    return (
      <div className="lib-card" data-testid="backups-tab">
        <p>Loading…</p>
      </div>
    );

  const copies = links.filter((l) => l.direction === "backed_up_by");
  const base = buildEntries(copies, groups, linkName);
  const entries = provisional ? withProvisional(base, provisional.chosen, provisional.name) : base;
  const idx = result?.index ?? null;
  const blocked = new Set([...(idx?.pending ?? []), ...(idx?.unreadable ?? [])]);
  const coverage = idx ? entryCoverage(entries, idx.source, idx.bits, blocked) : null;
  const filesTotal = idx?.source.masks.length ?? 0;
  const real = entries.filter((e) => e.key !== PROVISIONAL_KEY);
  const selected = selectEntry(real, picked, null, coverage, filesTotal);
  const considered = selected ? [selected] : real;
  const liveOk = idx !== null && !considered.some((e) => e.links.some((l) => idx.unreadable.includes(l.id)));
  const selMask = idx
    ? selected
      ? entryLinkMask(selected, idx.bits)
      : real.reduce((m, e) => (m | entryLinkMask(e, idx.bits)) >>> 0, 0)
    : 0;
  const offsite = risk.filter(
    (r) => r.cross_account || (r.backup_location_id && record.location_id && r.backup_location_id !== record.location_id),
  ).length;
  const summary = driveSummary({
    links: copies,
    notNeeded,
    hasSnapshot,
    offsite,
    newestScanAt: newestAt,
    live: liveOk && idx ? { index: idx.source, mask: selMask } : null,
    selectedName: selected?.name ?? null,
  });
  const notes = summaryNotes(summary, !result?.notRecorded.length);
  const bytesTotal = idx ? sumOf(idx.source.sizes) : null;
  const activeCopies = copies.filter((l) => l.status === "active");

  // Sides read from stored snapshots.
  // (A side with no tree at all was not read and is left out.)
  const snap = result
    ? snapshotNotes(
        [
          ...(result.source.tree
            ? [
                {
                  name: record.label?.trim() || "This drive",
                  live: result.source.live,
                  unreadable: result.source.why === "unreadable",
                  scannedAt: result.source.scannedAt,
                },
              ]
            : []),
          ...activeCopies
            .filter((l) => result.sides.get(l.id)?.tree)
            .map((l) => {
              const s = result.sides.get(l.id)!;
              return { name: linkName(l), live: s.live, unreadable: s.why === "unreadable", scannedAt: s.scannedAt };
            }),
        ],
        Date.now(),
      )
    : null;

  // Leftovers of interrupted copies on each side.
  const leftSides: { drive: string; files: number; bytes: number; abs: string[]; mount: string | null }[] = [];
  for (const c of idx?.checks ?? []) {
    const l = c.link as BackupLink;
    const b = c.output.result.leftovers.backup;
    if (b.files === 0) continue;
    const m = l.other_drive_id ? (mounts.get(l.other_drive_id) ?? null) : null;
    leftSides.push({
      drive: linkName(l),
      files: b.files,
      bytes: b.bytes,
      mount: m,
      abs: m ? b.paths.map((p) => absoluteUnderScope(m, l.backup_path, p)).filter((p): p is string => !!p) : [],
    });
  }
  const leftText = leftoverSentence(leftSides);

  const act = async (fn: () => Promise<unknown>, then = true) => {
    setError(null);
    try {
      await fn();
      if (then) await reload();
      return true;
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      return false;
    }
  };

  const linkedIds = new Set(links.filter((l) => l.status === "active" || l.status === "pending").map((l) => l.other_drive_id));
  const suggested = candidates.filter((c) => c.verdict?.suggestion && !linkedIds.has(c.id));
  const copyOf = candidates.filter((c) => c.verdict?.copyOf && !linkedIds.has(c.id) && !c.verdict?.suggestion);
  const listRows = candidates
    .filter((c) => !linkedIds.has(c.id))
    .map((c) => {
      const sub = [c.capacity_gb ? backupSize(c.capacity_gb * 1e9) : null, indexedWhen(c.scannedAt, Date.now())]
        .filter(Boolean)
        .join(" · ");
      const reason = c.verdict?.suggestion ? suggestionReason(c.verdict.suggestion) : "";
      return { c, title: title(c), sub, reason };
    })
    .sort(
      (a, b) => (b.c.verdict?.suggestion?.coverage ?? -1) - (a.c.verdict?.suggestion?.coverage ?? -1) || a.title.localeCompare(b.title),
    );
  const shown = listRows.filter((r) => `${r.title} ${r.sub} ${r.reason}`.toLowerCase().includes(query.toLowerCase()));
  const anySuggested = shown.some((r) => r.reason);

  const closeAdd = () => {
    setAdding(false);
    setTicked([]);
    setPart(null);
    setAddToSet(null);
  };
  const addTicked = async () => {
    setSaving(true);
    await act(async () => {
      for (const id of ticked) {
        const c = candidates.find((x) => x.id === id);
        const sourceScope = part?.kind === "source" && part.value ? part.value : null;
        const backupScope =
          part?.kind === "backup" && part.value
            ? part.value
            : !part && ticked.length === 1
              ? (c?.verdict?.suggestion?.backupPath ?? null)
              : null;
        const linkId = await addDriveBackup(driveId, id, sourceScope, backupScope);
        if (addToSet && linkId) await setBackupGroup(linkId, addToSet);
      }
      closeAdd();
    });
    setSaving(false);
  };
  const openPart = () => {
    setPart({ options: null, kind: "all", value: "" });
    void backupFolderOptions(driveId, ticked[0])
      .then((options) => setPart((p) => (p ? { ...p, options } : p)))
      .catch(() => {});
  };

  // Sets: the provisional set, drops and menus.
  const joinSet = (linkId: string, groupId: string) => {
    if (groupId === PROVISIONAL_KEY) {
      setProvisional((p) => (p && !p.chosen.includes(linkId) ? { ...p, chosen: [...p.chosen, linkId] } : p));
      return;
    }
    void act(() => setBackupGroup(linkId, groupId));
  };
  const onDrop = (linkId: string, t: DropTarget) => {
    if (t.kind === "set") joinSet(linkId, t.key === PROVISIONAL_KEY ? PROVISIONAL_KEY : t.groupId!);
    else if (t.kind === "own") void act(() => setBackupGroup(linkId, null));
    else setProvisional({ name: "", chosen: [t.linkId, linkId] });
  };
  const createSet = () => {
    if (!provisional || provisional.chosen.length === 0) return;
    const { name, chosen } = provisional;
    void act(async () => {
      const id = await createBackupGroup(driveId, name.trim() || "New set");
      for (const l of chosen) await setBackupGroup(l, id);
      setProvisional(null);
    });
  };

  // The missing files of the selected entry: the live comparison's, else the recorded list of a single link.
  const selLink = selected && selected.links.length === 1 ? selected.links[0] : null;
  const liveMissing =
    liveOk && idx && selected ? missingFor(idx.source, entryLinkMask(selected, idx.bits), selLink?.source_path ?? null) : null;
  const missingList = liveMissing ?? selLink?.last_check?.missing_paths ?? [];
  const cut =
    !liveMissing && selLink?.last_check?.paths_truncated
      ? {
          total:
            (selLink.last_check.files_missing ?? 0) +
            (selLink.last_check.files_differ ?? 0) +
            (selLink.last_check.files_dataless_backup ?? 0),
        }
      : null;
  const exportCsv = () =>
    void act(async () => {
      const desktop = await invoke<string>("plugin:path|resolve_directory", { directory: "desktop" }).catch(() => null);
      const name = missingCsvName(record.label, record.drive_crag_id);
      const path = await invoke<string | null>("plugin:dialog|save", {
        options: {
          title: "Save the list of missing files",
          defaultPath: desktop ? `${desktop.replace(/\/+$/, "")}/${name}` : name,
          filters: [{ name: "CSV", extensions: ["csv"] }],
        },
      });
      if (!path) return;
      await invoke("write_text_file", { path, contents: missingCsv(missingList, record.label || "drive", selected!.name, cut) });
      setMessage(
        `Saved ${missingList.length === 1 ? "1 path" : `${missingList.length} paths`} to ${path.slice(path.lastIndexOf("/") + 1)}`,
      );
    }, false);
  const exportButton =
    selected && missingList.length > 0 ? (
      <button type="button" data-testid="backup-export" onClick={exportCsv}>
        Export CSV
      </button>
    ) : null;

  // The folder tree of the selected copy: live figures, else its recorded rows.
  const recordedRows = (selected?.links ?? []).map((l) => l.last_check?.folder_coverage ?? []).find((r) => r.length > 0) ?? null;
  const treeRows = liveOk && idx && selected ? rowsFromIndex(idx.source, selMask) : recordedRows;
  const tree = liveOk && idx && selected ? folderTreeLive(idx.source, selMask) : recordedRows ? folderTreeRecorded(recordedRows) : null;

  // "Bring {set} up to date" while the first comparison runs or links are pending, with the drive mounted.
  const bringSet =
    (!firstDone || (idx?.pending.length ?? 0) > 0) && mount
      ? selected?.kind === "group"
        ? selected
        : !selected && !real.some((e) => e.kind === "single")
          ? (real.find(
              (e) =>
                e.kind === "group" &&
                e.links.some((l) => l.other_drive_id && mounts.has(l.other_drive_id) && l.other_media_kind !== "lto_tape"),
            ) ?? null)
          : null
      : null;
  const memberRow = (l: BackupLink) => {
    if (l.other_media_kind === "lto_tape") return "Tape · read only";
    if (l.cross_account) return "Held by someone else";
    if (!l.other_drive_id || !mounts.has(l.other_drive_id)) return "Not connected";
    const p = progress.get(l.other_drive_id);
    return <ReadBar p={p ?? null} />;
  };
  // The side read most recently started (the drive first, then each copy in turn).
  const readingNow = checking ? [...progress.entries()].pop() : undefined;
  const roomFor = (l: BackupLink) => {
    const vol =
      l.other_drive_id && mounts.has(l.other_drive_id)
        ? (detected.data ?? []).find((d) => d.mount_point === mounts.get(l.other_drive_id!))
        : undefined;
    if (!vol || !idx) return null;
    const bit = idx.bits.get(l.id) ?? 0;
    let add = 0;
    let on = 0;
    const { sizes, masks } = idx.source;
    for (let i = 0; i < sizes.length; i++) {
      if ((masks[i] & bit) !== 0) on += sizes[i];
      else add += sizes[i];
    }
    return { mount: vol.mount_point, name: linkName(l), add, on };
  };

  return (
    <div className="lib-card lib-backups" data-testid="backups-tab">
      <section data-testid="backup-summary" data-state={summary.state} data-tone={summary.tone}>
        <h2 data-testid="backup-headline">
          <Isolated parts={summary.headlineParts} />
        </h2>
        <p data-testid="backup-detail">{summary.detail}</p>
        {summary.caveat && <p className="lib-hint">{summary.caveat}</p>}
        {notes.map((n) => (
          <p
            key={n}
            className="lib-hint"
            title={n === "Not saved" ? "Recording a comparison needs permission to edit this drive" : undefined}
          >
            {n}
          </p>
        ))}
        {snap?.summary && (
          <p className="lib-hint" data-testid="backup-snapshot-line">
            {snap.summary}
          </p>
        )}
        {snap?.lines.map((l) => (
          <p key={l} className="lib-hint" data-testid="backup-snapshot-note">
            {l}
          </p>
        ))}
        {(checking || copyRunning) && (
          <p className="lib-hint" data-testid="backup-checking">
            {copyRunning ? "A copy is running. The comparison waits for it." : "Comparing…"}
          </p>
        )}
        {readingNow && !bringSet && <ReadBar p={readingNow[1]} />}
        {activeCopies.length === 0 && hasSnapshot && (
          <label data-testid="backup-not-needed">
            <input
              type="checkbox"
              checked={notNeeded}
              onChange={(e) => {
                const v = e.target.checked;
                void act(() => setBackupNotNeeded(driveId, v));
              }}
            />{" "}
            This item needs no copy
          </label>
        )}
      </section>

      {bringSet && (
        <section className="lib-backup-bring" data-testid="backup-bring">
          <h3>Bring {bringSet.name} up to date</h3>
          {bringSet.links.map((l) => (
            <div key={l.id} data-testid="bring-member">
              <bdi>{linkName(l)}</bdi> · {memberRow(l)}
            </div>
          ))}
        </section>
      )}

      {copyOf.map((c) => (
        <div key={c.id} className="lib-suggest" data-testid="copyof-suggestion">
          <p>
            {title(c)}: This looks like a copy of it. {c.verdict!.copyOf!.filesShared} of {c.verdict!.copyOf!.filesTotal} files here are on
            it.
          </p>
          <button type="button" onClick={() => void act(() => addDriveBackup(c.id, driveId, null, null))}>
            Add
          </button>
          <button
            type="button"
            onClick={() =>
              void act(async () => {
                await dismissBackupSuggestion(c.id, driveId);
                setSearchRound((n) => n + 1);
              }, false)
            }
          >
            Don't suggest again
          </button>
        </div>
      ))}

      <Entries
        entries={entries}
        selectedKey={selected?.key ?? null}
        checking={checking}
        onSelect={(k) => setPicked((p) => (p === k ? null : k))}
        nameOf={linkName}
        renderCount={(e) => {
          const cov = coverage?.get(e.key);
          return cov && idx ? (
            <span data-testid="entry-count">
              {cov.files >= filesTotal && filesTotal > 0 ? "✓" : entryCountText(cov, filesTotal, bytesTotal)}
            </span>
          ) : null;
        }}
        renderLink={(l) => {
          const st = linkStatus(l);
          const due = dueMonths(l, months, Date.now());
          const isQueued = due !== null && l.other_drive_id ? !!findQueued(l.other_drive_id, "deep") : false;
          return (
            <>
              <span data-tone={st.tone}>
                <bdi>{st.name}</bdi> · <span data-testid="link-count">{st.count}</span>
                {st.note && (
                  <>
                    {" "}
                    · <span data-testid="link-note">{st.note}</span>
                  </>
                )}
                {due !== null && (
                  <>
                    {" "}
                    · <span data-testid="link-last-read">{lastReadText(due)}</span>{" "}
                    {isQueued ? (
                      <span className="lib-hint">Queued for tonight</span>
                    ) : (
                      <button
                        type="button"
                        title="Run it tonight, 10pm to 6am, while your Mac is idle"
                        onClick={() => {
                          queueRecheckTonight(l.other_drive_id!, linkName(l));
                          setQueued((n) => n + 1);
                        }}
                      >
                        Re-check tonight
                      </button>
                    )}
                  </>
                )}
              </span>
              {backupLinkCards().map(({ id, component: C }) => (
                <C
                  key={id}
                  record={record}
                  link={l}
                  result={result}
                  mounts={mounts}
                  records={records.data ?? []}
                  detected={detected.data ?? []}
                  onChanged={() => {
                    invalidateLiveReads();
                    void compare();
                  }}
                />
              ))}
            </>
          );
        }}
        renderCopy={(e) => {
          // The room on the selected copy's mounted destination for what it still misses.
          const dest = e.kind === "single" && selected?.key === e.key && liveOk && idx ? roomFor(e.links[0]) : null;
          return (
            <>
              {dest && <DestRoomBar mount={dest.mount} name={dest.name} add={dest.add} alreadyOn={dest.on} readKey={spaceStamp} />}
              {e.kind === "group" &&
                e.links.length > 0 &&
                backupSetCards().map(({ id, component: C }) => (
                  <C
                    key={id}
                    record={record}
                    name={e.name}
                    links={e.links}
                    result={result}
                    mounts={mounts}
                    records={records.data ?? []}
                    detected={detected.data ?? []}
                    onChanged={() => {
                      invalidateLiveReads();
                      void compare();
                    }}
                  />
                ))}
            </>
          );
        }}
        provisional={provisional}
        onProvisionalName={(name) => setProvisional((p) => (p ? { ...p, name } : p))}
        onProvisionalStart={(chosen) => setProvisional({ name: "", chosen })}
        onProvisionalCreate={createSet}
        onProvisionalCancel={() => setProvisional(null)}
        onDrop={onDrop}
        onMoveInto={joinSet}
        onRemoveFromSet={(id) => void act(() => setBackupGroup(id, null))}
        onRemoveLink={(id) => void act(() => removeDriveBackup(id))}
        onOpen={(l) => navigate(["drive", l.other_drive_id!, "backups"])}
        onRename={(g, n) => void act(() => renameBackupGroup(g, n))}
        onSplit={(g) => void act(() => deleteBackupGroup(g))}
        onChooseFromList={(g) => {
          setAddToSet(g);
          setAdding(true);
        }}
        only={only}
        onOnly={(k) => {
          setOnly(k);
          if (k) setPicked(k);
        }}
      />

      {tree && treeRows ? (
        <FolderView
          key={selected?.key ?? "all"}
          tree={tree}
          rows={treeRows}
          entry={selected}
          nameOf={linkName}
          live={liveOk && idx && selected ? { index: idx.source, mask: selMask, bits: idx.bits } : null}
          exportButton={exportButton}
        />
      ) : (
        exportButton
      )}

      {leftText && (
        <p data-testid="backup-leftovers">
          {leftText}{" "}
          <button
            type="button"
            onClick={() =>
              void act(async () => {
                const paths = leftSides.flatMap((s) => s.abs);
                const r = await removeCopyLeftovers(
                  paths,
                  leftSides.map((s) => s.mount).filter((m): m is string => !!m),
                );
                setMessage(
                  leftoverRemovalText(
                    r.removed,
                    r.bytes_freed,
                    r.failed.map((f) => f.reason),
                  ),
                );
                await compare();
              }, false)
            }
          >
            Remove them
          </button>
        </p>
      )}
      {message && <p data-testid="backup-message">{message}</p>}

      {suggested.map((c) => (
        <div key={c.id} className="lib-suggest" data-testid="backup-suggestion" data-drive={c.id}>
          <p>
            {title(c)}: Looks like a copy. Holds {c.verdict!.suggestion!.filesShared} of {c.verdict!.suggestion!.filesTotal} files.
          </p>
          <button
            type="button"
            onClick={() => void act(() => addDriveBackup(driveId, c.id, null, c.verdict!.suggestion!.backupPath ?? null))}
          >
            Add
          </button>
          <button
            type="button"
            onClick={() =>
              void act(async () => {
                await dismissBackupSuggestion(driveId, c.id);
                setSearchRound((n) => n + 1);
              }, false)
            }
          >
            Don't suggest again
          </button>
        </div>
      ))}

      {!adding ? (
        <button type="button" className="lib-backup-add-open" data-testid="backup-add-open" onClick={() => setAdding(true)}>
          Add a copy
        </button>
      ) : (
        <div className="lib-backup-add" data-testid="backup-add-list">
          <input type="search" placeholder="Search" value={query} onChange={(e) => setQuery(e.target.value)} />
          {listRows.length === 0 ? (
            <p>Nothing else here yet. Add the drive or LTO tape that holds the copy first.</p>
          ) : shown.length === 0 ? (
            <p>No match</p>
          ) : (
            shown.map((r, i) => (
              <div key={r.c.id}>
                {anySuggested && i === 0 && r.reason && <h4>Looks like a copy</h4>}
                {anySuggested && !r.reason && (i === 0 || shown[i - 1].reason) && <h4>Everything else</h4>}
                <label data-testid="backup-add-row" data-drive={r.c.id}>
                  <input
                    type="checkbox"
                    checked={ticked.includes(r.c.id)}
                    onChange={(e) => {
                      setPart(null);
                      setTicked((t) => (e.target.checked ? [...t, r.c.id] : t.filter((x) => x !== r.c.id)));
                    }}
                  />
                  <span>{r.title}</span> <span className="lib-hint">{r.sub}</span> {r.reason && <span>{r.reason}</span>}
                </label>
              </div>
            ))
          )}
          {ticked.length === 1 && !part && (
            <button type="button" className="lib-link" data-testid="backup-only-part" onClick={openPart}>
              Only part of it?
            </button>
          )}
          {ticked.length === 1 && part && (
            <fieldset data-testid="backup-part">
              {(["all", "source", "backup"] as const).map((k) => (
                <label key={k}>
                  <input
                    type="radio"
                    name="backup-part"
                    checked={part.kind === k}
                    onChange={() =>
                      setPart({
                        ...part,
                        kind: k,
                        value: k === "all" ? "" : ((k === "source" ? part.options?.source[0] : part.options?.backup[0]) ?? ""),
                      })
                    }
                  />
                  {k === "all" ? "All of it" : k === "source" ? "Folder on this item" : "Folder on the copy"}
                </label>
              ))}
              {part.kind !== "all" && (
                <select aria-label="Folder" value={part.value} onChange={(e) => setPart({ ...part, value: e.target.value })}>
                  {(part.kind === "source" ? part.options?.source : part.options?.backup)?.map((f) => (
                    <option key={f} value={f}>
                      {f}
                    </option>
                  ))}
                </select>
              )}
            </fieldset>
          )}
          <button type="button" disabled={ticked.length === 0 || saving} onClick={() => void addTicked()}>
            {saving ? "Saving" : ticked.length > 1 ? `Add ${ticked.length}` : "Add"}
          </button>
          <button type="button" onClick={closeAdd}>
            Cancel
          </button>
        </div>
      )}
      {error && (
        <p className="error" data-testid="backup-error">
          {error}
        </p>
      )}
    </div>
  );
}

function ReadBar({ p }: { p: Progress | null }) {
  if (!p) return <span className="lib-hint">Waiting</span>;
  if (p.pct === null)
    return (
      <span className="lib-hint" data-testid="backup-read-count">
        {p.files === 1 ? "1 file" : `${p.files} files`}
      </span>
    );
  return (
    <span data-testid="backup-read-bar">
      <progress max={100} value={Math.round(p.pct)} />{" "}
      <span className="lib-hint">{p.files === 1 ? "1 file read" : `${p.files} files read`}</span>
    </span>
  );
}
