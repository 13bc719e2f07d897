// The copy card under a backup set of the Backups tab: the set's drives in the order they fill
// (largest holding first, changeable), the native span plan of what the set does not hold, the
// copy piece by piece with one run both windows see, a line per drive afterwards and, with the
// records option, the set's file list written to each drive.
import { useEffect, useMemo, useState } from "react";
import { backupSize, linkName, planBackupSpan, scopeRelative, spanNotesFor, type SpanPlan } from "../../shared/backups";
import {
  anySourceKey,
  canTakeFiles,
  cancelBackupCopy,
  copyBackupToSet,
  defaultSetOrder,
  driveRate,
  endRun,
  estimatePlan,
  folderMapAfterMoves,
  heldBytes,
  holdCopyChannel,
  linkRearrangePlan,
  markReplacements,
  rearrangeNotes,
  reorganiseCopy,
  setRearrangeText,
  pairKey,
  pieceItems,
  pieceRates,
  presentItems,
  readBackDefault,
  readRates,
  releaseCopyChannel,
  replacementCandidates,
  requestQuietSnapshot,
  runLine,
  setCsv,
  setCsvName,
  setPieceLine,
  sideLookup,
  spanRequest,
  startRun,
  supersededStamp,
  useCopyRun,
  workersFor,
  writeOnBackup,
  type SetDest,
  type SetPiece,
  type SpanRequest,
} from "../../shared/backupcopy";
import { readSettings } from "../../shared/settings/store";
import type { SetCardProps } from "../backups/slots";
import { FailedList } from "./CopyCard";

interface Outcome {
  lines: string[];
  failed: { rel: string; reason: string }[];
  error: string | null;
}

export function SetCopyCard({ record, name, links, result, mounts, detected, onChanged }: SetCardProps) {
  const run = useCopyRun();
  const sourceMount = mounts.get(record.id) ?? null;
  const sourceLabel = record.label || record.drive_crag_id || "this drive";
  const ownerKey = `g:${links[0]?.group_id ?? ""}`;
  const takers = useMemo(() => links.filter((l) => canTakeFiles(l, mounts)), [links, mounts]);
  const held = useMemo(
    () =>
      result
        ? heldBytes(
            result.index.source,
            result.index.bits,
            takers.map((l) => l.id),
          )
        : new Map<string, number>(),
    [result, takers],
  );
  const [order, setOrder] = useState<string[] | null>(null);
  const ordered = useMemo(() => {
    const ids = takers.map((l) => l.id);
    const base = order
      ? [...order.filter((id) => ids.includes(id)), ...ids.filter((id) => !order.includes(id))]
      : defaultSetOrder(ids, held);
    return base.map((id) => takers.find((l) => l.id === id)!);
  }, [takers, held, order]);
  const [replace, setReplace] = useState(false);
  const [rearrangeFirst, setRearrangeFirst] = useState(false);
  const [records_, setRecords] = useState(true);
  const [readBack, setReadBack] = useState<boolean | null>(null);
  const [plan, setPlan] = useState<{ req: SpanRequest; plan: SpanPlan; dests: SetDest[] } | null>(null);
  const [planError, setPlanError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const idx = result?.index ?? null;
  const ready = !!idx && !!sourceMount && links.every((l) => !idx.pending.includes(l.id));
  const setMask = useMemo(() => links.reduce((m, l) => m | (idx?.bits.get(l.id) ?? 0), 0), [links, idx]);

  // Each destination's files a newer source file may replace (scope-relative path → replaceable).
  const dests = useMemo<SetDest[]>(
    () =>
      ordered.map((link) => {
        const mount = mounts.get(link.other_drive_id!)!;
        const side = result?.sides.get(link.id);
        const lying = new Map<string, boolean>();
        if (result && sourceMount && side?.flat && side.tree && result.source.flat && result.source.tree) {
          const src = result.index.source;
          const missing = pieceItems({
            req: { items: [], at: src.paths.map((_, i) => i), dests: [], homes: {} },
            assign: src.paths.map((_, i) => ((src.masks[i] & setMask) === 0 && !src.dataless[i] ? 0 : -1)),
            d: 0,
            src,
            dest: { link, mount },
            sourceMount,
            folderMap: idx?.folderMaps.get(link.id),
          });
          const backupAt = sideLookup(side.flat, mount, side.tree.name, (i) => i.dest);
          const replaceable = new Set(
            replacementCandidates(
              missing,
              sideLookup(result.source.flat, sourceMount, result.source.tree.name, (i) => i.source),
              backupAt,
            ).map((c) => c.rel),
          );
          for (const it of missing) if (backupAt(it)) lying.set(it.rel, replaceable.has(it.rel));
        }
        return { link, mount, lying };
      }),
    [ordered, mounts, result, sourceMount, setMask, idx],
  );

  // The span plan for the set's current order and options.
  useEffect(() => {
    if (!ready || !idx || dests.length === 0 || run) return;
    let alive = true;
    const req = spanRequest(idx.source, setMask, idx.bits, dests, result!.source.tree?.name ?? "");
    if (req.items.length === 0) {
      setPlan(null);
      return;
    }
    planBackupSpan(req.items, req.dests, replace, req.homes).then(
      (p) => {
        if (alive) {
          setPlan({ req, plan: p, dests });
          setPlanError(null);
        }
      },
      (e) => alive && setPlanError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the plan is made again only when the set, its destinations or the run changes
  }, [ready, dests, replace, setMask, run === null]);

  // Each destination's re-arrange plan, in the set's order, and the offer they make together.
  const rearrangePlans = useMemo(
    () => ordered.map((l) => ({ link: l, name: linkName(l), plan: result ? linkRearrangePlan(result, l) : null })),
    [ordered, result],
  );
  const rearrangeOffer = useMemo(() => setRearrangeText(rearrangePlans), [rearrangePlans]);

  const readBackOn =
    readBack ??
    readBackDefault({
      readBackAlways: readSettings().readBackAlways,
      sourceMediaKind: record.media_kind,
      destMediaKinds: ordered.map((l) => l.other_media_kind),
      paths: plan?.req.items.map((i) => i.rel),
    });

  const identity = (mount: string | null) => detected.find((d) => d.mount_point === mount);

  const start = async () => {
    if (!plan || !sourceMount || !result) return;
    setOutcome(null);
    const gone =
      plan.dests.find((d) => !mounts.has(d.link.other_drive_id!)) ??
      plan.dests.find((_, k) => plan.plan.pieces[k] && !plan.plan.pieces[k].readable);
    if (gone) {
      setOutcome({
        lines: [],
        failed: [],
        error: `${linkName(gone.link)} is no longer connected. Plug it in, or wait for the plan to update.`,
      });
      return;
    }
    const src = result.index.source;
    const stamp = supersededStamp(new Date());
    const rates = readRates(localStorage);
    const srcId = identity(sourceMount);
    const itemsFor = (d: number, folderMap = result.index.folderMaps.get(plan.dests[d].link.id)) => {
      const dest = plan.dests[d];
      let items = pieceItems({ req: plan.req, assign: plan.plan.assign, d, src, dest, sourceMount, folderMap });
      const side = result.sides.get(dest.link.id);
      if (replace && side?.flat && side.tree && result.source.flat && result.source.tree) {
        const cands = replacementCandidates(
          items,
          sideLookup(result.source.flat, sourceMount, result.source.tree.name, (i) => i.source),
          sideLookup(side.flat, dest.mount, side.tree.name, (i) => i.dest),
        ).filter((c) => dest.lying?.get(c.rel));
        items = markReplacements(items, cands, dest.mount, stamp);
      }
      return items;
    };
    // The files the comparison found already on the drive: its list after the copy names them too.
    const presentFor = (d: number, folderMap = result.index.folderMaps.get(plan.dests[d].link.id)) =>
      records_ ? presentItems(result.index, plan.dests[d].link, sourceMount, plan.dests[d].mount, folderMap) : undefined;
    const pieces: SetPiece[] = plan.dests.map((dest, d) => {
      const items = itemsFor(d);
      const dstId = identity(dest.mount);
      return {
        items,
        present: presentFor(d),
        readBack: readBackOn,
        records: records_,
        mounts,
        workers: workersFor(srcId, dstId),
        source: { driveId: record.id, label: sourceLabel, mount: sourceMount, solidState: !!srcId?.solid_state },
        dest: { driveId: dest.link.other_drive_id!, label: linkName(dest.link), mount: dest.mount, solidState: !!dstId?.solid_state },
      };
    });
    const planned = pieces.map((p) => {
      const r = pieceRates(
        driveRate(null, p.source.solidState),
        driveRate(null, p.dest.solidState),
        rates[pairKey(record.id, p.dest.driveId)],
        rates[anySourceKey(p.dest.driveId)],
      );
      return { label: p.dest.label, bytes: p.items.reduce((a, i) => a + i.size, 0), files: p.items.length, rates: r };
    });
    const e = estimatePlan(planned);
    setWorking(true);
    try {
      startRun({
        driveId: record.id,
        ownerKey,
        label: name,
        readBack: readBackOn,
        etaSecs: e.copySecs + (readBackOn ? e.readBackSecs : 0),
        pieces: planned,
      });
    } catch (err) {
      setOutcome({ lines: [], failed: [], error: err instanceof Error ? err.message : String(err) });
      setWorking(false);
      return;
    }
    const refused = holdCopyChannel(record.id, name);
    if (refused) {
      endRun();
      setOutcome({ lines: [], failed: [], error: refused });
      setWorking(false);
      return;
    }
    try {
      // Re-arranging first: each destination with moves, in order; the pieces' items then follow the moved folders.
      const moved = new Map<number, string>();
      if (rearrangeFirst) {
        for (let d = 0; d < plan.dests.length; d++) {
          const dest = plan.dests[d];
          const rp = rearrangePlans.find((x) => x.link.id === dest.link.id)?.plan;
          if (!rp || rp.moves.length === 0) continue;
          const moves = rp.moves.map((m) => ({ from: m.from, to: m.to }));
          let rr;
          try {
            rr = await reorganiseCopy({
              moves,
              backupMount: dest.mount,
              backupScope: dest.link.backup_path,
              sourceLabel: record.label || record.id,
              copyName: pieces[d].dest.label,
              undoing: false,
              backupDriveId: dest.link.other_drive_id!,
            });
          } catch (err) {
            setOutcome({
              lines: [...moved.values()],
              failed: [],
              error: `${pieces[d].dest.label} · ${err instanceof Error ? err.message : String(err)}`,
            });
            return;
          }
          moved.set(d, `${pieces[d].dest.label} · ${rearrangeNotes(rr, false).join(" · ")}`);
          const map = folderMapAfterMoves(
            result.index.folderMaps.get(dest.link.id),
            moves,
            [...rr.blocked, ...rr.failed].map((b) => b.rel),
          );
          pieces[d] = { ...pieces[d], items: itemsFor(d, map), present: presentFor(d, map) };
          if (rr.cancelled) break;
        }
      }
      const r = await copyBackupToSet(pieces, { holdsLock: true });
      const lines = [...moved.values(), ...r.reports.flatMap((rep, d) => (rep ? [setPieceLine(pieces[d].dest.label, rep)] : []))];
      const failed = r.reports.flatMap((rep) => rep?.failed ?? []);
      let error = r.failed ? `Copy to a set failed on ${pieces[r.failed.index].dest.label}: ${r.failed.message}` : null;
      if (records_ && !r.cancelled) {
        const notWritten = await writeSetLists(
          pieces,
          r.reports.map((rep) => rep?.copied.map((c) => c.rel) ?? []),
          r.volumes,
        );
        error ??= notWritten;
      }
      setOutcome({ lines, failed, error });
    } catch (err) {
      setOutcome({ lines: [], failed: [], error: err instanceof Error ? err.message : String(err) });
    } finally {
      endRun();
      releaseCopyChannel();
      setWorking(false);
      requestQuietSnapshot(pieces.map((p) => p.dest.driveId));
      onChanged();
    }
  };

  /**
   * The set's file list, one CSV per drive: what each drive held before plus what this copy put
   * there, each written only to the volume its piece began on. Answers the first refusal of a
   * drive that went away, or null.
   */
  const writeSetLists = async (pieces: SetPiece[], copiedRels: string[][], volumes: (string | null)[]): Promise<string | null> => {
    let gone: string | null = null;
    const src = result!.index.source;
    const names = links.map((l) => linkName(l));
    const copied = new Map<string, Set<string>>();
    pieces.forEach((_, d) => {
      const link = plan!.dests[d].link;
      const toSource = new Map<string, string>();
      plan!.plan.assign.forEach((a, k) => {
        if (a !== d) return;
        const rel = scopeRelative(`_/${plan!.req.items[k].rel}`, link.source_path ?? null);
        if (rel !== null) toSource.set(rel, plan!.req.items[k].rel);
      });
      for (const rel of copiedRels[d]) {
        const p = toSource.get(rel);
        if (!p) continue;
        if (!copied.has(p)) copied.set(p, new Set());
        copied.get(p)!.add(linkName(link));
      }
    });
    const files = src.paths.map((p, i) => {
      const drives = new Set(copied.get(p) ?? []);
      for (const l of links) if ((src.masks[i] & (result!.index.bits.get(l.id) ?? 0)) !== 0) drives.add(linkName(l));
      return { path: p, size: src.sizes[i], drives: [...drives] };
    });
    const date = new Date();
    for (const [d, p] of pieces.entries()) {
      const text = setCsv({
        setName: name,
        source: sourceLabel,
        drives: names,
        thisDrive: p.dest.label,
        files,
        sizeText: backupSize,
        date,
      });
      try {
        await writeOnBackup({
          mount: p.dest.mount,
          path: `${p.dest.mount}/Fennel Crag Records/${setCsvName(name)}`,
          contents: text,
          volume: volumes[d],
        });
      } catch (e) {
        const message = e instanceof Error ? e.message : String(e);
        console.warn(`[backupcopy] the set's file list was not written to ${p.dest.label}:`, message);
        if (message.startsWith("A drive went away.")) gone ??= message;
      }
    }
    return gone;
  };

  const move = (id: string, by: number) => {
    const ids = ordered.map((l) => l.id);
    const at = ids.indexOf(id);
    const to = at + by;
    if (at < 0 || to < 0 || to >= ids.length) return;
    [ids[at], ids[to]] = [ids[to], ids[at]];
    setOrder(ids);
  };

  const mine = run && run.driveId === record.id && run.ownerKey === ownerKey ? run : null;
  const line = mine ? runLine(mine) : null;
  const notes = plan ? spanNotesFor(plan.plan, (id) => linkName(links.find((l) => l.id === id)!)) : [];
  const placed = plan?.plan.placed_files ?? 0;

  return (
    <div className="lib-copy-card" data-testid="set-copy-card">
      {mine && line ? (
        <div data-testid="copy-run" data-phase={mine.phase}>
          <span data-testid="copy-phase">{line.phase}</span> · {mine.pieceLabel} · <span data-testid="copy-counts">{line.counts}</span>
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
      ) : !sourceMount ? (
        <p className="lib-hint">Connect this drive to copy.</p>
      ) : ordered.length === 0 ? (
        <p className="lib-hint">Connect a drive of {name} to copy.</p>
      ) : plan && plan.req.items.length > 0 ? (
        <div data-testid="set-copy-offer">
          <ol data-testid="set-order">
            {ordered.map((l, k) => {
              const piece = plan.plan.pieces[plan.dests.findIndex((d) => d.link.id === l.id)];
              return (
                <li key={l.id} data-testid="set-dest" data-link={l.id}>
                  {linkName(l)}
                  {piece ? ` · ${piece.files === 1 ? "1 file" : `${piece.files} files`} (${backupSize(piece.bytes)})` : ""}
                  <button type="button" disabled={k === 0} aria-label={`Move ${linkName(l)} up`} onClick={() => move(l.id, -1)}>
                    ↑
                  </button>
                  <button
                    type="button"
                    disabled={k === ordered.length - 1}
                    aria-label={`Move ${linkName(l)} down`}
                    onClick={() => move(l.id, 1)}
                  >
                    ↓
                  </button>
                </li>
              );
            })}
          </ol>
          <p>
            <button type="button" data-testid="set-copy-start" disabled={working || !!run || placed === 0} onClick={() => void start()}>
              Copy {placed === 1 ? "1 file" : `${placed} files`} ({backupSize(plan.plan.placed_bytes)}) to {name}
            </button>
          </p>
          {plan.plan.does_not_fit.files > 0 && (
            <p className="lib-hint" data-testid="set-not-fit">
              {plan.plan.does_not_fit.files === 1 ? "1 file does" : `${plan.plan.does_not_fit.files} files do`} not fit on the connected
              drives ({backupSize(plan.plan.does_not_fit.bytes)})
            </p>
          )}
          {notes.map((t) => (
            <p key={t} className="lib-hint" data-testid="set-note">
              {t}
            </p>
          ))}
          <label>
            <input type="checkbox" data-testid="set-readback" checked={readBackOn} onChange={(e) => setReadBack(e.target.checked)} /> Read
            back after copying
          </label>
          <label>
            <input type="checkbox" data-testid="set-records" checked={records_} onChange={(e) => setRecords(e.target.checked)} /> Save an
            MHL and file list to the drives
          </label>
          <label>
            <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} /> Replace older versions (kept in
            .fennelcrag-superseded)
          </label>
          {rearrangeOffer.line && (
            <div data-testid="set-rearrange">
              <label>
                <input type="checkbox" checked={rearrangeFirst} onChange={(e) => setRearrangeFirst(e.target.checked)} /> Re-arrange each
                drive's folders to match {sourceLabel}
              </label>
              <p className="lib-hint" data-testid="set-rearrange-line">
                {rearrangeOffer.line}
              </p>
              {rearrangeOffer.manifests.map((t) => (
                <p key={t} className="lib-hint" data-testid="set-rearrange-manifests">
                  {t}
                </p>
              ))}
            </div>
          )}
        </div>
      ) : null}
      {planError && (
        <p className="error" data-testid="set-plan-error">
          {planError}
        </p>
      )}
      {outcome && (
        <div data-testid="set-copy-outcome">
          {outcome.lines.map((l) => (
            <p key={l} data-testid="set-copy-line">
              {l}
            </p>
          ))}
          {outcome.error && (
            <p className="error" data-testid="set-copy-error">
              {outcome.error}
            </p>
          )}
          <FailedList failed={outcome.failed} />
        </div>
      )}
    </div>
  );
}
