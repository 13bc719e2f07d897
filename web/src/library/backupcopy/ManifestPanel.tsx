// The Backups tab's "Add from a file list": a tape or a drive that is not connected is recorded
// as a copy of this drive from an MHL or a table of what it holds.
import { useEffect, useState } from "react";
import {
  backupSize,
  addDriveBackup,
  fetchBackupCandidates,
  indexedWhen,
  newestScanHead,
  newestScanWithTree,
  type CandidateRow,
} from "../../shared/backupcompare";
import {
  createManifestItem,
  pickManifestFile,
  recordManifestSnapshot,
  recordedText,
  suggestedName,
  tapeGeneration,
  titleMatches,
  type Manifest,
} from "../../shared/copying";
import { emit, invoke } from "../../shared/shell/ipc";
import { volumesRoot } from "../../shared/shell/volumes";
import { AgentEvent, LocalEvent, fireLocal } from "../../shared/frame/events";
import { flatten } from "../../shared/verify/tree";
import { mountForRecord } from "../../shared/drives";
import { useDetectedDrives, useDriveRecords } from "../drives/data";
import type { DrivePageProps } from "../drive/slots";

type Kind = "drive" | "camera_card" | "lto_tape";
const KIND_NAMES: Record<Kind, string> = { drive: "Drive", camera_card: "Camera card", lto_tape: "LTO tape" };

export function ManifestPanel({ record }: DrivePageProps) {
  const records = useDriveRecords();
  const detected = useDetectedDrives();
  const [open, setOpen] = useState(false);
  const [manifest, setManifest] = useState<Manifest | null>(null);
  const [onDrive, setOnDrive] = useState<number | null>(null);
  const [mode, setMode] = useState<"new" | "existing">("new");
  const [name, setName] = useState("");
  const [kind, setKind] = useState<Kind>("lto_tape");
  const [chosen, setChosen] = useState<string | null>(null);
  const [candidates, setCandidates] = useState<CandidateRow[]>([]);
  const [created, setCreated] = useState<{ key: string; id: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    void fetchBackupCandidates(record)
      .then(setCandidates)
      .catch(() => setCandidates([]));
  }, [open, record]);

  // The chosen item's latest scan, which recording the manifest replaces.
  const [replaces, setReplaces] = useState<string | null>(null);
  useEffect(() => {
    setReplaces(null);
    if (mode !== "existing" || !chosen) return;
    let alive = true;
    const c = candidates.find((x) => x.id === chosen);
    void newestScanHead(chosen)
      .then((h) => {
        if (alive && h && c)
          setReplaces(
            `Replaces ${c.label || c.drive_crag_id || "Untitled"}\u2019s file list from ${indexedWhen(h.scannedAt, Date.now()).replace(/^indexed /, "")}`,
          );
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [mode, chosen, candidates]);

  const connected = (id: string) => !!mountForRecord(id, detected.data ?? [], records.data ?? []);

  const pick = async () => {
    setError(null);
    setDone(null);
    try {
      const m = await pickManifestFile({ invoke: (c, a) => invoke(c, a ?? {}), volumesRoot: () => volumesRoot() });
      if (!m) return;
      setManifest(m);
      const suggestion = suggestedName(m.name);
      setName(suggestion);
      setKind("lto_tape");
      // Read the list again: items recorded since the panel opened can match too.
      const list = await fetchBackupCandidates(record).catch(() => candidates);
      setCandidates(list);
      const match = list.find((c) => !connected(c.id) && titleMatches(c.label ?? c.drive_crag_id ?? "", suggestion));
      setMode(match ? "existing" : "new");
      setChosen(match?.id ?? null);
      const mine = await newestScanWithTree(record.id).catch(() => null);
      const paths = new Set(mine ? [...flatten(mine.tree).keys()] : []);
      setOnDrive(mine ? m.entries.filter((e) => paths.has(e.path)).length : null);
    } catch (e) {
      setManifest(null);
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const submit = async () => {
    if (!manifest) return;
    setBusy(true);
    setError(null);
    try {
      let itemId: string;
      let title: string;
      if (mode === "new") {
        title = name.trim();
        const key = `${manifest.name}\u0000${title}`;
        if (created?.key === key) itemId = created.id;
        else {
          const gen = kind === "lto_tape" ? tapeGeneration(title) : null;
          itemId = await createManifestItem({ drive: record, label: title, mediaKind: kind, capacityGb: gen?.capacityGb ?? null });
          setCreated({ key, id: itemId });
          void emit(AgentEvent.recordsChanged, {}).catch(() => {});
        }
      } else {
        const c = candidates.find((x) => x.id === chosen);
        if (!c) return;
        itemId = c.id;
        title = c.label || c.drive_crag_id || "Untitled";
      }
      const r = await recordManifestSnapshot(itemId, title, manifest);
      await addDriveBackup(record.id, itemId, null, null);
      setDone(
        recordedText({
          fileCount: r.fileCount,
          size: backupSize(r.totalBytes),
          title,
          fileName: manifest.name,
          hasChecksums: r.hasChecksums,
          warnings: manifest.warnings,
        }),
      );
      fireLocal(LocalEvent.backupLinksChanged);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  const ext = manifest ? /\.([A-Za-z0-9]{1,4})$/.exec(manifest.name)?.[1]?.toUpperCase() : null;
  const gen = mode === "new" && kind === "lto_tape" ? tapeGeneration(name) : null;
  const label = record.label || "this drive";
  const title = (c: CandidateRow) => c.label || c.drive_crag_id || "Untitled";
  const matching = candidates.filter((c) => titleMatches(title(c), name));
  const others = candidates.filter((c) => !titleMatches(title(c), name));

  return (
    <div className="lib-card" data-testid="manifest-panel">
      {!open ? (
        <button type="button" data-testid="manifest-open" onClick={() => setOpen(true)}>
          Add from a file list
        </button>
      ) : (
        <>
          <button type="button" data-testid="manifest-pick" onClick={() => void pick()}>
            Choose a manifest
          </button>
          {manifest && (
            <div data-testid="manifest-summary">
              <p>
                {ext && <span className="lib-badge">{ext}</span>} {manifest.name} ·{" "}
                {manifest.fileCount === 1 ? "1 file" : `${manifest.fileCount} files`} · {backupSize(manifest.totalBytes)} ·{" "}
                {manifest.hasChecksums ? "xxHash64" : "No checksums"}
              </p>
              {onDrive !== null && (
                <p className="lib-hint">{onDrive === 0 ? `None of these files are on ${label}` : `${onDrive} on ${label}`}</p>
              )}
              <div role="radiogroup">
                <label>
                  <input type="radio" checked={mode === "new"} onChange={() => setMode("new")} /> New
                </label>
                <label>
                  <input type="radio" checked={mode === "existing"} onChange={() => setMode("existing")} /> Existing
                </label>
              </div>
              {mode === "new" ? (
                <div>
                  <select data-testid="manifest-kind" value={kind} onChange={(e) => setKind(e.target.value as Kind)}>
                    {(Object.keys(KIND_NAMES) as Kind[]).map((k) => (
                      <option key={k} value={k}>
                        {KIND_NAMES[k]}
                      </option>
                    ))}
                  </select>
                  <input data-testid="manifest-name" value={name} onChange={(e) => setName(e.target.value)} />
                  {gen && <span data-testid="manifest-generation"> {gen.label}</span>}
                </div>
              ) : (
                <div data-testid="manifest-existing">
                  {(
                    [
                      ["Name matches", matching],
                      ["Everything else", others],
                    ] as const
                  ).map(([heading, list]) =>
                    list.length === 0 ? null : (
                      <div key={heading}>
                        {matching.length > 0 && <h4 data-testid="manifest-heading">{heading}</h4>}
                        <ul>
                          {list.map((c) => {
                            const busyDrive = connected(c.id);
                            return (
                              <li key={c.id} data-testid="manifest-candidate">
                                <label title={busyDrive ? "Connected. Snapshot it instead" : undefined}>
                                  <input type="radio" disabled={busyDrive} checked={chosen === c.id} onChange={() => setChosen(c.id)} />{" "}
                                  {title(c)}
                                  {busyDrive && <span className="lib-hint"> Connected</span>}
                                </label>
                              </li>
                            );
                          })}
                        </ul>
                      </div>
                    ),
                  )}
                  {replaces && (
                    <p className="lib-hint" data-testid="manifest-replaces">
                      {replaces}
                    </p>
                  )}
                </div>
              )}
              <button
                type="button"
                data-testid="manifest-submit"
                disabled={busy || (mode === "new" ? name.trim() === "" : !chosen)}
                onClick={() => void submit()}
              >
                {busy ? "Recording…" : "Record"}
              </button>
            </div>
          )}
          {done && <p data-testid="manifest-done">{done}</p>}
          {error && (
            <p className="error" data-testid="manifest-error">
              {error}
            </p>
          )}
        </>
      )}
    </div>
  );
}
