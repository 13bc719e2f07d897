// The copy card under one copy of the Backups tab: copies the files the copy does not hold
// (with read-back, an MHL, replacements of older versions), offers to re-arrange the copy's
// folders to match first, and to undo the last re-arrangement; shows the run while it goes.
import { useEffect, useMemo, useState } from "react";
import { backupSize, copyBudget, copyFit, copyShortText, linkName, type CopyFit } from "../../shared/backupcompare";
import {
  backupCopyPreflight,
  backupDestFreeBytes,
  basisText,
  cancelBackupCopy,
  copyBackupFiles,
  copyStopRequested,
  driveRate,
  endRun,
  estimatePlan,
  estimateText,
  holdCopyChannel,
  joinSentences,
  manifestsAboveText,
  markReplacements,
  outcomeSentences,
  pairKey,
  anySourceKey,
  pieceRates,
  missingItems,
  presentItems,
  readBackDefault,
  readBackText,
  readRates,
  readReorganiseJournals,
  rearrangeNotes,
  linkRearrangePlan,
  folderMapAfterMoves,
  renamedText,
  reorganiseCopy,
  replacementCandidates,
  requestQuietSnapshot,
  runLine,
  sampleHint,
  sampleReadRateOnce,
  sideLookup,
  startRun,
  supersededStamp,
  timingSummary,
  undoOffer,
  unwritableSentences,
  useCopyRun,
  workersFor,
  releaseCopyChannel,
  newestProblemFiles,
  suspectItems,
  suspectOfferText,
  suspectOutcome,
  timesNotKept,
  withoutSuspects,
  type Move,
  type PlannedPiece,
  type Preflight,
  type ProblemFile,
} from "../../shared/copying";
import { readSettings } from "../../shared/settings/store";
import type { LinkCardProps } from "../backups/slots";
import { useKept } from "./kept";

/** A copy's failed files: the first 50 with their reasons, then how many more. */
export function FailedList({ failed }: { failed: readonly { rel: string; reason: string }[] }) {
  if (failed.length === 0) return null;
  return (
    <ul>
      {failed.slice(0, 50).map((f) => (
        <li key={f.rel}>
          {f.rel}: {f.reason}
        </li>
      ))}
      {failed.length > 50 && <li>+{failed.length - 50} more</li>}
    </ul>
  );
}

let lastUndo: { linkId: string; moves: Move[] } | null = null;

export function CopyCard({ record, link, result, mounts, records, detected, onChanged }: LinkCardProps) {
  const run = useCopyRun();
  const sourceMount = mounts.get(record.id) ?? null;
  const backupId = link.other_drive_id;
  const backupMount = backupId ? (mounts.get(backupId) ?? null) : null;
  const label = linkName(link);
  const sourceLabel = record.label || record.drive_crag_id || "this drive";
  const backupRecord = records.find((r) => r.id === backupId);
  const srcIdentity = detected.find((d) => d.mount_point === sourceMount);
  const dstIdentity = detected.find((d) => d.mount_point === backupMount);
  const missing = useMemo(
    () => (result && sourceMount && backupMount ? missingItems(result.index, link, sourceMount, backupMount) : null),
    [result, link, sourceMount, backupMount],
  );
  const plan = useMemo(() => (result ? linkRearrangePlan(result, link) : null), [result, link]);
  const candidates = useMemo(() => {
    if (!missing || !result || !sourceMount || !backupMount) return [];
    const side = result.sides.get(link.id);
    if (!side?.flat || !side.tree || !result.source.flat || !result.source.tree) return [];
    return replacementCandidates(
      missing.items,
      sideLookup(result.source.flat, sourceMount, result.source.tree.name, (i) => i.source),
      sideLookup(side.flat, backupMount, side.tree.name, (i) => i.dest),
      { timesKept: !timesNotKept(backupId) },
    );
  }, [missing, result, link.id, sourceMount, backupMount, backupId]);

  const [readBack, setReadBack] = useState<boolean | null>(null);
  const [records_, setRecords] = useState(true);
  const [replace, setReplace] = useState(false);
  const [rearrangeFirst, setRearrangeFirst] = useState(false);
  const [estimate, setEstimate] = useState<string | null>(null);
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [free, setFree] = useState<number | null>(null);
  const [problems, setProblems] = useState<ProblemFile[]>([]);
  const [copySuspects, setCopySuspects] = useState(false);
  const suspects = useMemo(
    () => (missing && sourceMount ? suspectItems(missing.items, problems, sourceMount) : []),
    [missing, problems, sourceMount],
  );
  const sendItems = useMemo(
    () => (missing ? withoutSuspects(missing.items, suspects, copySuspects) : []),
    [missing, suspects, copySuspects],
  );
  const sendBytes = sendItems.reduce((a, i) => a + i.size, 0);
  const fit: CopyFit | null = useMemo(
    () =>
      free === null
        ? null
        : copyFit(
            sendItems.map((i) => i.size),
            free,
          ),
    [free, sendItems],
  );

  // The damaged files of the newest verification, which a copy leaves out unless asked.
  useEffect(() => {
    let alive = true;
    void newestProblemFiles(record.id)
      .then((p) => {
        if (alive) setProblems(p);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [record.id, result]);
  const [allUnwritable, setAllUnwritable] = useState(false);
  const [{ outcome, note, error, working }, keep] = useKept(link.id);
  const setOutcome = (o: typeof outcome) => keep({ outcome: o });
  const setNote = (n: string | null) => keep({ note: n });
  const setError = (e: string | null) => keep({ error: e });
  const setWorking = (w: boolean) => keep({ working: w });
  const [undo, setUndo] = useState<Move[] | null>(() => (lastUndo?.linkId === link.id ? lastUndo.moves : null));

  const readBackOn =
    readBack ??
    readBackDefault({
      readBackAlways: readSettings().readBackAlways,
      sourceMediaKind: record.media_kind,
      destMediaKinds: [link.other_media_kind ?? backupRecord?.media_kind],
      paths: missing?.items.map((i) => i.rel),
    });

  // The estimate and the preflight of what would be copied now.
  useEffect(() => {
    if (!missing || missing.items.length === 0 || !sourceMount || !backupMount || run) return;
    let alive = true;
    void (async () => {
      const [s, d] = await Promise.all([
        sampleReadRateOnce(sourceMount, sampleHint(result?.source.flat, sourceMount)),
        sampleReadRateOnce(backupMount, sampleHint(result?.sides.get(link.id)?.flat, backupMount)),
      ]);
      const rates = readRates(localStorage);
      const r = pieceRates(
        driveRate(s, srcIdentity?.solid_state),
        driveRate(d, dstIdentity?.solid_state),
        rates[pairKey(record.id, backupId!)],
        rates[anySourceKey(backupId!)],
      );
      const room = await backupDestFreeBytes(backupMount);
      const f =
        room === null
          ? null
          : copyFit(
              sendItems.map((i) => i.size),
              room,
            );
      const e = estimatePlan([{ bytes: f ? f.bytes : sendBytes, files: f ? f.files : sendItems.length, rates: r }]);
      const pf = await backupCopyPreflight(backupMount, missing.items).catch(() => null);
      if (!alive) return;
      setFree(room);
      setEstimate(
        [estimateText(e.copySecs, e.basis), readBackOn ? readBackText(e.readBackSecs) : null, basisText(e.basis)]
          .filter(Boolean)
          .join(" · "),
      );
      setPreflight(pf);
    })();
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the estimate is made again only when what is copied, where or how changes
  }, [missing, sendItems, sourceMount, backupMount, readBackOn, run === null]);

  // The undo a journal on the copy offers, when nothing else is on show.
  useEffect(() => {
    if (!backupMount || run || undo || outcome) return;
    let alive = true;
    void readReorganiseJournals(backupMount)
      .then((texts) => {
        const offer = undoOffer(texts, record.label || record.drive_crag_id || "", Date.now());
        if (alive && offer) setUndo(offer.moves);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the journals are read again when the backup volume or a result changes
  }, [backupMount, result]);

  const rearrange = async (moves: Move[], undoing: boolean) => {
    const r = await reorganiseCopy({
      moves,
      backupMount: backupMount!,
      backupScope: link.backup_path,
      sourceLabel: record.label || record.id,
      copyName: label,
      undoing,
      backupDriveId: backupId!,
    });
    if (!undoing && r.moved > 0) {
      lastUndo = { linkId: link.id, moves: [...moves].reverse().map((m) => ({ from: m.to, to: m.from })) };
      setUndo(lastUndo.moves);
    } else if (undoing) {
      lastUndo = null;
      setUndo(null);
    }
    return r;
  };

  /** Starts the run state and takes the one-task lock; false (with the refusal shown) when either is refused. */
  const beginFlow = (readBack: boolean, etaSecs: number | null, piece: PlannedPiece): boolean => {
    setError(null);
    setNote(null);
    setWorking(true);
    try {
      startRun({ driveId: record.id, ownerKey: link.id, label, readBack, etaSecs, pieces: [piece] });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      setWorking(false);
      return false;
    }
    const refused = holdCopyChannel(record.id, label);
    if (refused) {
      endRun();
      setError(refused);
      setWorking(false);
      return false;
    }
    return true;
  };

  /** A re-arrangement on its own: under the one-task lock, with a run state so both windows show it and Stop. */
  const rearrangeAlone = async (moves: Move[], undoing: boolean) => {
    if (
      !beginFlow(false, null, {
        label,
        bytes: 0,
        files: 0,
        rates: { writeBps: 1, verifyBps: 1, perFileSecs: 0, sourceBound: false, basis: "guess" },
      })
    )
      return;
    try {
      const r = await rearrange(moves, undoing);
      if (undoing) {
        const parts = [`${r.moved} ${r.moved === 1 ? "folder" : "folders"} put back`, ...rearrangeNotes(r, true).slice(1)];
        setNote(parts.join(". "));
      } else setNote(joinSentences(rearrangeNotes(r, false)));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      endRun();
      releaseCopyChannel();
      setWorking(false);
      onChanged();
    }
  };
  const runUndo = () => (undo && backupMount ? rearrangeAlone(undo, true) : Promise.resolve());

  const start = async () => {
    if (!missing || !sourceMount || !backupMount || !backupId) return;
    setOutcome(null);
    const rates = readRates(localStorage);
    const r = pieceRates(
      driveRate(null, srcIdentity?.solid_state),
      driveRate(null, dstIdentity?.solid_state),
      rates[pairKey(record.id, backupId)],
      rates[anySourceKey(backupId)],
    );
    const planned = fit ?? { bytes: sendBytes, files: sendItems.length };
    const e = estimatePlan([{ bytes: planned.bytes, files: planned.files, rates: r }]);
    if (
      !beginFlow(readBackOn, e.copySecs + (readBackOn ? e.readBackSecs : 0), {
        label,
        bytes: planned.bytes,
        files: planned.files,
        rates: r,
      })
    )
      return;
    const notes: string[] = [];
    let toCopy = missing;
    let folderMap = result?.index.folderMaps.get(link.id);
    try {
      if (rearrangeFirst && plan && plan.moves.length > 0 && result) {
        try {
          const moves = plan.moves.map((m) => ({ from: m.from, to: m.to }));
          const rr = await rearrange(moves, false);
          notes.push(...rearrangeNotes(rr, false));
          // The folders the comparison mapped into have moved: the missing files follow them.
          const map = folderMapAfterMoves(
            result.index.folderMaps.get(link.id),
            moves,
            [...rr.blocked, ...rr.failed].map((b) => b.rel),
          );
          toCopy = missingItems(result.index, link, sourceMount, backupMount, map) ?? missing;
          folderMap = map;
        } catch (err) {
          setOutcome({
            text:
              [...notes, `Couldn't re-arrange the folders: ${err instanceof Error ? err.message : String(err)}`].join(". ") +
              ". Nothing copied.",
            failed: [],
          });
          return;
        }
      }
      if (copyStopRequested()) {
        setOutcome({ text: joinSentences([...notes, "Stopped before copying"]), failed: [] });
        return;
      }
      const leftOut = suspectItems(toCopy.items, problems, sourceMount);
      let items = withoutSuspects(toCopy.items, leftOut, copySuspects);
      if (replace && candidates.length > 0) items = markReplacements(items, candidates, backupMount, supersededStamp(new Date()));
      const free = await backupDestFreeBytes(backupMount);
      if (free !== null && toCopy.bytes > copyBudget(free))
        setNote(`Needs ${backupSize(toCopy.bytes)}, ${backupSize(copyBudget(free))} free on ${label} for copies. Copying what fits.`);
      const report = await copyBackupFiles({
        holdsLock: true,
        items,
        readBack: readBackOn,
        records: records_,
        mounts,
        present: records_ && result ? presentItems(result.index, link, sourceMount, backupMount, folderMap) : undefined,
        workers: workersFor(srcIdentity, dstIdentity),
        source: { driveId: record.id, label: sourceLabel, mount: sourceMount, solidState: !!srcIdentity?.solid_state },
        dest: { driveId: backupId, label, mount: backupMount, solidState: !!dstIdentity?.solid_state },
      });
      setOutcome({
        text: joinSentences([...notes, ...outcomeSentences(report, { readBack: readBackOn }), suspectOutcome(leftOut, copySuspects) ?? ""]),
        tooltip: report.timings ? timingSummary(report.timings) : undefined,
        failed: report.failed ?? [],
      });
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      endRun();
      releaseCopyChannel();
      setWorking(false);
      requestQuietSnapshot([backupId]);
      onChanged();
    }
  };

  if (link.status !== "active" || !backupId) return null;
  const mine = run && run.driveId === record.id && run.ownerKey === link.id ? run : null;
  const line = mine ? runLine(mine) : null;
  const count = missing?.items.length ?? 0;
  const sendCount = sendItems.length;
  const shortText = fit ? copyShortText(fit, label) : null;
  const offered = fit && fit.short > 0 && fit.files > 0 ? fit : null;
  const suspectText = suspectOfferText(suspects);
  const renamed = preflight ? renamedText(preflight.renamed.length, preflight.fs_type) : null;
  const unwritable = preflight ? unwritableSentences(preflight.unwritable, label) : [];

  return (
    <div className="lib-copy-card" data-testid="copy-card" data-link={link.id}>
      {mine && line ? (
        <div data-testid="copy-run" data-phase={mine.phase}>
          <span data-testid="copy-phase">{line.phase}</span> · <span data-testid="copy-counts">{line.counts}</span>
          {line.left && (
            <>
              {" "}
              · <span>{line.left}</span>
            </>
          )}
          <progress max={1} value={mine.fraction} />
          <button type="button" data-testid="copy-stop" onClick={() => void cancelBackupCopy()}>
            Stop
          </button>
        </div>
      ) : (
        <>
          {!sourceMount || !backupMount ? (
            <p className="lib-hint">
              {!sourceMount && !backupMount
                ? `Connect this drive and ${label} to copy.`
                : !sourceMount
                  ? "Connect this drive to copy."
                  : `Connect ${label} to copy.`}
            </p>
          ) : count > 0 ? (
            <div data-testid="copy-offer">
              <p>
                <button
                  type="button"
                  data-testid="copy-start"
                  disabled={working || !!run || fit?.files === 0 || sendCount === 0}
                  onClick={() => void start()}
                >
                  Copy {offered ? `${offered.files} of ${sendCount} files` : sendCount === 1 ? "1 file" : `${sendCount} files`} (
                  {backupSize(offered ? offered.bytes : sendBytes)}) to <bdi>{label}</bdi>
                </button>
              </p>
              {shortText && (
                <p className="lib-hint" data-testid="copy-short">
                  {shortText}
                </p>
              )}
              {suspectText && (
                <p className="lib-hint" data-testid="copy-damaged">
                  {suspectText}
                </p>
              )}
              {suspects.length > 0 && (
                <label>
                  <input
                    type="checkbox"
                    data-testid="copy-damaged-too"
                    checked={copySuspects}
                    onChange={(e) => setCopySuspects(e.target.checked)}
                  />{" "}
                  Copy {suspects.length === 1 ? "it" : "them"} as {suspects.length === 1 ? "it is" : "they are"}
                </label>
              )}
              {estimate && (
                <p className="lib-hint" data-testid="copy-estimate">
                  {estimate}
                </p>
              )}
              {renamed && (
                <p
                  className="lib-hint"
                  data-testid="copy-renamed"
                  title={preflight!.renamed
                    .slice(0, 200)
                    .map((r) => r.to)
                    .join("\n")}
                >
                  {renamed}
                </p>
              )}
              {unwritable.map((u) => (
                <p key={u} className="lib-hint" data-testid="copy-unwritable">
                  {u}
                </p>
              ))}
              {preflight && preflight.unwritable.length > 0 && (
                <ul className="lib-hint" data-testid="copy-unwritable-files">
                  {preflight.unwritable.slice(0, allUnwritable ? 200 : 3).map((u) => (
                    <li key={u.rel}>{u.rel}</li>
                  ))}
                  {preflight.unwritable.length > 3 && !allUnwritable && (
                    <li>
                      <button type="button" className="lib-link" onClick={() => setAllUnwritable(true)}>
                        Show all
                      </button>
                    </li>
                  )}
                </ul>
              )}
              <label>
                <input type="checkbox" data-testid="copy-readback" checked={readBackOn} onChange={(e) => setReadBack(e.target.checked)} />{" "}
                Read back after copying
              </label>
              <label>
                <input type="checkbox" data-testid="copy-records" checked={records_} onChange={(e) => setRecords(e.target.checked)} /> Save
                an MHL to the drive
              </label>
              {candidates.length > 0 && (
                <label
                  title={candidates
                    .slice(0, 20)
                    .map((c) => c.rel)
                    .join("\n")}
                >
                  <input type="checkbox" data-testid="copy-replace" checked={replace} onChange={(e) => setReplace(e.target.checked)} />{" "}
                  Replace {candidates.length === 1 ? "1 older version" : `${candidates.length} older versions`} (kept in
                  .fennelcrag-superseded)
                </label>
              )}
              {plan && plan.moves.length > 0 && (
                <label data-testid="copy-rearrange">
                  <input type="checkbox" checked={rearrangeFirst} onChange={(e) => setRearrangeFirst(e.target.checked)} /> Re-arrange{" "}
                  {label}’s folder structure to match {record.label || "this drive"}
                </label>
              )}
            </div>
          ) : null}
          {plan && plan.moves.length === 0 && plan.blocked.length > 0 && (
            <p className="lib-hint" data-testid="copy-rearrange-blocked">
              {plan.blocked.length === 1 ? "1 folder" : `${plan.blocked.length} folders`} can't be re-arranged: the folder it should become
              is already there
            </p>
          )}
          {plan && count === 0 && plan.moves.length > 0 && sourceMount && backupMount && (
            <button
              type="button"
              data-testid="rearrange-start"
              disabled={working || !!run}
              onClick={() =>
                void rearrangeAlone(
                  plan.moves.map((m) => ({ from: m.from, to: m.to })),
                  false,
                )
              }
            >
              Re-arrange {label}’s folder structure to match {record.label || "this drive"}
            </button>
          )}
          {plan && plan.moves.length > 0 && manifestsAboveText(plan.manifestsAbove) && (
            <p className="lib-hint" data-testid="copy-manifests-above">
              {manifestsAboveText(plan.manifestsAbove)}
            </p>
          )}
          {undo && undo.length > 0 && !run && (
            <p data-testid="copy-undo">
              {undo.length === 1 ? "1 folder" : `${undo.length} folders`} re-arranged on {label}{" "}
              <button type="button" disabled={working} onClick={() => void runUndo()}>
                Undo
              </button>
            </p>
          )}
        </>
      )}
      {outcome && (
        <div data-testid="copy-outcome" title={outcome.tooltip}>
          <p>{outcome.text}</p>
          <FailedList failed={outcome.failed} />
        </div>
      )}
      {note && (
        <p className="lib-hint" data-testid="copy-note">
          {note}
        </p>
      )}
      {error && (
        <p className="error" data-testid="copy-error">
          {error}
        </p>
      )}
    </div>
  );
}
