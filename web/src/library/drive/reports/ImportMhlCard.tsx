// The Reports tab's "Import an existing MHL" card: the manifests already on the drive's chain of
// custody, finding (or picking) MHL lists, choosing which to verify or attach, verifying them
// under the one-task lock, and recording the outcome on the chain of custody. The loaded
// manifests stay through a busy lock or a stop; "Cancel" and a recording return to idle.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../../../shared/shell";
import { hosted, unwrap } from "../../../shared/hosted";
import {
  countMhlImports,
  discoverDriveManifests,
  fileNameOf,
  folderRel,
  isCheckable,
  manifestTreeCoverage,
  pickAndParseMhls,
  recordManifests,
  verifyManifests,
  MHL_SOURCE,
  type ManifestItem,
  type TreeCoverage,
} from "../../../shared/mhl";
import {
  dequeueVerify,
  findQueued,
  loadScanTree,
  onTaskChannelChange,
  onVerifyQueueChange,
  runExclusive,
  taskChannelHolder,
} from "../../../shared/scans";
import { queueTonight } from "../../../shared/verify/tonight";
import { fetchLatestScan, latestScanKey } from "../data";
import type { DrivePageProps } from "../slots";
import { WhenDialog } from "./WhenDialog";
import {
  coverageText,
  DISCOVERY_FAILED,
  importedManifests,
  LOCK_BUSY,
  locateRecorded,
  manifestRowLine,
  NONE_FOUND,
  otherChecksumsNote,
  recordButtonLabel,
  recordedText,
  resultLine,
  selectCountLine,
  STOPPED,
  verifyButtonLabel,
  type CustodyEvent,
} from "./mhlTexts";
import { PhaseEta, formatEta } from "../../../shared/run/eta";

export const mhlImportsKey = (driveId: string) => ["mhlImports", driveId] as const;
const SHOWN = 40;
const dateOnly = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });

async function fetchMhlEvents(driveId: string): Promise<CustodyEvent[]> {
  return unwrap(
    await hosted()
      .from("drive_custody_events")
      .select("id,event_type,created_at,metadata")
      .eq("drive_id", driveId)
      .eq("event_type", "scan_verified")
      .eq("metadata->>source", MHL_SOURCE)
      .order("event_seq", { ascending: false }),
  ) as CustodyEvent[];
}

type Phase = "idle" | "select" | "verifying" | "results";

export function ImportMhlCard({ record, mount, route }: DrivePageProps) {
  const client = useQueryClient();
  const events = useQuery({ queryKey: mhlImportsKey(record.id), queryFn: () => fetchMhlEvents(record.id) });
  const [phase, setPhase] = useState<Phase>("idle");
  const [items, setItems] = useState<ManifestItem[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [progress, setProgress] = useState<string>("");
  const [pct, setPct] = useState<number | null>(null);
  const [coverage, setCoverage] = useState<TreeCoverage | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [queued, setQueued] = useState(() => findQueued(record.id, "mhl"));
  const [taskRuns, setTaskRuns] = useState(() => taskChannelHolder() !== null);
  useEffect(() => onTaskChannelChange(() => setTaskRuns(taskChannelHolder() !== null)), []);
  useEffect(() => {
    setQueued(findQueued(record.id, "mhl"));
    return onVerifyQueueChange(() => setQueued(findQueued(record.id, "mhl")));
  }, [record.id]);

  const mountPoint = mount?.mount_point ?? null;
  const rows = importedManifests(events.data ?? []);
  const unverified = rows.filter((r) => r.unverified);
  const selected = items.filter((i) => i.checked && i.parsed);
  const checkable = selected.filter((i) => isCheckable(i.parsed));

  const reset = () => {
    setItems([]);
    setPhase("idle");
    setCoverage(null);
    setAsking(false);
  };

  const discover = async (): Promise<ManifestItem[] | null> => {
    if (!mountPoint) return [];
    try {
      return await discoverDriveManifests(mountPoint);
    } catch (e) {
      setMessage(DISCOVERY_FAILED + errorText(e));
      return null;
    }
  };

  const pick = async () => {
    setMessage(null);
    try {
      const picked = await pickAndParseMhls();
      if (!picked) return;
      setItems((before) => {
        const known = new Set(before.map((i) => i.path));
        const added = picked
          .filter((p) => !known.has(p.path))
          .map((p): ManifestItem => ({
            path: p.path,
            parsed: p.parsed,
            parseError: null,
            generations: 1,
            chainStatus: null,
            checked: true,
          }));
        return [...before, ...added];
      });
      setPhase("select");
    } catch (e) {
      setMessage(errorText(e));
    }
  };

  const importMhl = async () => {
    setMessage(null);
    setBusy(true);
    const found = await discover();
    setBusy(false);
    if (found === null) return;
    if (found.length === 0) return void pick();
    setItems(found);
    setPhase("select");
  };

  // The route's "mhl=1" runs the import once when the page opens with the drive mounted.
  const autoRan = useRef(false);
  useEffect(() => {
    if (!route.mhl || !mountPoint || autoRan.current) return;
    autoRan.current = true;
    void importMhl();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the import runs once, when the route asks and the drive is mounted
  }, [route.mhl, mountPoint]);

  const locate = async (records: typeof rows) => {
    setMessage(null);
    setBusy(true);
    const found = await discover();
    setBusy(false);
    if (found === null) return;
    if (found.length === 0) return setMessage(NONE_FOUND);
    const { items: hits, message: note } = locateRecorded(records, found, (f) => (mountPoint ? folderRel(f.path, mountPoint) : null));
    setMessage(note);
    if (hits.length === 0) return;
    setItems(found.map((f) => ({ ...f, checked: hits.includes(f) && !!f.parsed })));
    setPhase("select");
  };

  const verify = async () => {
    if (!mountPoint) return;
    setMessage(null);
    const run = checkable;
    setProgress("Verifying…");
    setPct(null);
    setPhase("verifying");
    const eta = new PhaseEta();
    try {
      const answer = await runExclusive({ driveId: record.id, label: "Manifest verification", kind: "mhl" }, () =>
        verifyManifests({
          driveId: record.id,
          mountPoint,
          items: run,
          solidState: !!mount?.solid_state,
          onProgress: (p) => {
            const item = run[p.idx - 1];
            const where = item ? folderRel(item.path, mountPoint) || fileNameOf(item.path) : "";
            const left = p.bytesTotal > 0 ? eta.feed("mhl", p.bytesDone, p.bytesTotal) : null;
            setProgress(`Verifying ${p.idx} of ${p.count}: ${where}${left !== null ? ` · ${formatEta(left)} left` : ""}`);
            setPct(p.pct);
          },
        }),
      );
      if (!answer.ran) {
        setMessage(LOCK_BUSY(answer.blockedBy));
        return setPhase("select");
      }
      if (answer.value.cancelled) {
        setMessage(STOPPED);
        return setPhase("select");
      }
      const results = answer.value.results;
      setItems((before) => before.map((i) => (results[i.path] ? { ...i, report: results[i.path] } : { ...i, report: undefined })));
      setCoverage(await treeCoverage(record.id, mountPoint, run).catch(() => null));
      setPhase("results");
    } catch (e) {
      setMessage(errorText(e));
      setPhase("select");
    }
  };

  const recordAll = async (withReports: boolean) => {
    setMessage(null);
    setBusy(true);
    try {
      const user = (await hosted().auth.getUser()).data.user;
      if (!user) throw new Error("Sign in to record manifests on the chain of custody.");
      const list = selected.map((i) => (withReports ? i : { ...i, report: undefined }));
      const count = await recordManifests({
        driveId: record.id,
        userId: user.id,
        teamId: record.team_id ?? null,
        mountPoint: mountPoint ?? "",
        items: list,
      });
      const total = await countMhlImports(record.id);
      reset();
      setMessage(recordedText(count, total));
      void client.invalidateQueries({ queryKey: mhlImportsKey(record.id) });
      void client.invalidateQueries({ queryKey: latestScanKey(record.id) });
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (path: string, on: boolean) => setItems((before) => before.map((i) => (i.path === path ? { ...i, checked: on } : i)));
  const others = selected.filter((i) => !isCheckable(i.parsed)).length;

  return (
    <div className="lib-card" data-testid="import-mhl">
      <h3>Import an existing MHL</h3>
      <p>Attach a manifest from Silverstack, ShotPut, or Hedge, and verify that transfer against the drive.</p>
      {phase === "idle" && (
        <>
          {rows.length > 0 && (
            <details>
              <summary>Imported manifests ({rows.length})</summary>
              <ul data-testid="imported-manifests">
                {rows.slice(0, SHOWN).map((r) => (
                  <li key={r.id}>
                    <span>{r.scope}</span> <span>{dateOnly.format(new Date(r.date))}</span> <span>{r.outcome}</span>
                    {r.unverified && mountPoint && (
                      <button type="button" onClick={() => void locate([r])}>
                        Verify
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </details>
          )}
          <div className="lib-bar">
            <button type="button" disabled={busy || !mountPoint} onClick={() => void importMhl()}>
              Import MHL
            </button>
            {queued ? (
              <button type="button" title="Remove this drive from tonight's queue" onClick={() => dequeueVerify(queued.id)}>
                Queued for tonight · Remove
              </button>
            ) : unverified.length > 0 && mountPoint ? (
              <button type="button" disabled={busy} onClick={() => setAsking(true)}>
                Verify all ({unverified.length})
              </button>
            ) : null}
          </div>
          {asking && (
            <WhenDialog
              onCancel={() => setAsking(false)}
              now={{
                run: () => {
                  setAsking(false);
                  void locate(unverified);
                },
              }}
              tonight={{
                run: () => {
                  setAsking(false);
                  queueTonight({ driveId: record.id, driveLabel: record.label, kind: "mhl" });
                },
              }}
            />
          )}
        </>
      )}
      {phase === "select" && (
        <div data-testid="mhl-select">
          <p>{selectCountLine(items.length, !!mountPoint, selected.length)}</p>
          <div className="lib-bar">
            <button type="button" onClick={() => void pick()}>
              Choose different files
            </button>
            <button type="button" onClick={() => setItems((b) => b.map((i) => ({ ...i, checked: !!i.parsed })))}>
              Select all
            </button>
            <button type="button" onClick={() => setItems((b) => b.map((i) => ({ ...i, checked: false })))}>
              None
            </button>
          </div>
          <ul>
            {items.map((i) => (
              <li key={i.path} data-path={i.path}>
                <label>
                  <input
                    type="checkbox"
                    checked={i.checked && !!i.parsed}
                    disabled={!i.parsed}
                    onChange={(e) => toggle(i.path, e.target.checked)}
                  />
                  <span>{mountPoint ? folderRel(i.path, mountPoint) || "Drive root" : "Drive root"}</span>
                </label>
                <small>{manifestRowLine(i)}</small>
              </li>
            ))}
          </ul>
          {others > 0 && <p className="lib-note">{otherChecksumsNote(others)}</p>}
          <div className="lib-bar">
            <button type="button" disabled={!mountPoint || taskRuns || checkable.length === 0} onClick={() => void verify()}>
              {verifyButtonLabel(checkable.length)}
            </button>
            <button type="button" disabled={busy || selected.length === 0} onClick={() => void recordAll(false)}>
              Attach only (verify later)
            </button>
            <button type="button" onClick={reset}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {phase === "verifying" && (
        <div data-testid="mhl-verifying">
          <p>{progress}</p>
          <progress max={100} value={pct ?? undefined} />
          <button type="button" onClick={() => void invoke("cancel_snapshot").catch(() => {})}>
            Stop
          </button>
        </div>
      )}
      {phase === "results" && (
        <div data-testid="mhl-results">
          <ul>
            {selected.map((i) => (
              <li key={i.path}>
                <span>{mountPoint ? folderRel(i.path, mountPoint) || "Drive root" : fileNameOf(i.path)}</span>{" "}
                <span>{resultLine(i.report)}</span>
              </li>
            ))}
          </ul>
          {coverage && (
            <p title={coverage.uncoveredSample.length ? "Not covered: " + coverage.uncoveredSample.join(", ") : undefined}>
              {coverageText(coverage)}
            </p>
          )}
          <div className="lib-bar">
            <button type="button" disabled={busy} onClick={() => void recordAll(true)}>
              {recordButtonLabel(selected.length)}
            </button>
            <button type="button" onClick={() => setPhase("select")}>
              Back
            </button>
            <button type="button" onClick={reset}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {message && <p role="status">{message}</p>}
    </div>
  );
}

/** The coverage of the drive's newest scan tree by the verified manifests; null without a tree. */
async function treeCoverage(driveId: string, mountPoint: string, items: ManifestItem[]): Promise<TreeCoverage | null> {
  const head = await fetchLatestScan(driveId);
  const tree = head ? await loadScanTree(head.id) : null;
  if (!tree) return null;
  return manifestTreeCoverage(
    tree,
    items
      .filter((i) => i.parsed)
      .map((i) => ({
        baseDirRel: folderRel(i.path, mountPoint) ?? "",
        entries: i.parsed!.entries,
      })),
  );
}
