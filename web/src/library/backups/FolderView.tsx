// The selected copy's folders on the Backups tab: the folders backed up and those not copied, the
// folder tree with what each folder misses, and the files of an opened folder (live comparisons).
import { useState } from "react";
import {
  backupSize,
  folderListing,
  folderLists,
  folderRowName,
  formatCount,
  holdersText,
  type BackupEntry,
  type BackupLink,
  type FolderNode,
  type FolderRow,
  type SourceIndex,
} from "../../shared/backupcompare";

export interface FolderViewProps {
  tree: FolderNode;
  rows: FolderRow[];
  /** The live index and the selection's mask, for folder listings; null for recorded figures. */
  live: { index: SourceIndex; mask: number; bits: ReadonlyMap<string, number> } | null;
  entry: BackupEntry | null;
  nameOf: (l: BackupLink) => string;
  exportButton: React.ReactNode;
}

function NodeRow({ n, depth, open, toggle }: { n: FolderNode; depth: number; open: Set<string>; toggle: (k: string) => void }) {
  const isOpen = open.has(n.key);
  return (
    <>
      <li data-testid="folder-node" data-path={n.path} data-missing={n.missing} style={{ paddingLeft: `${depth}em` }}>
        <button type="button" className="lib-link" onClick={() => toggle(n.key)}>
          {n.children.length ? (isOpen ? "▾ " : "▸ ") : ""}
          {n.name}
        </button>{" "}
        <span className="lib-hint">
          {n.missing === 0
            ? `${formatCount(n.files)} ${n.files === 1 ? "file" : "files"} ✓`
            : `${formatCount(n.missing)} of ${formatCount(n.files)} missing (${backupSize(n.missingBytes)})`}
        </span>
      </li>
      {isOpen && n.children.map((c) => <NodeRow key={c.key} n={c} depth={depth + 1} open={open} toggle={toggle} />)}
    </>
  );
}

export function FolderView({ tree, rows, live, entry, nameOf, exportButton }: FolderViewProps) {
  const [open, setOpen] = useState<Set<string>>(() => new Set([tree.key]));
  const [folder, setFolder] = useState<string | null>(null);
  const [onlyMissing, setOnlyMissing] = useState(false);
  const [showHidden, setShowHidden] = useState(false);
  const toggle = (k: string) => {
    const next = new Set(open);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setOpen(next);
    if (k.startsWith("path:")) setFolder(k.slice(5));
  };
  const lists = folderLists(rows);
  const listing = live && folder !== null ? folderListing(live.index, folder, live.mask, { onlyMissing, showHidden, limit: 500 }) : null;
  return (
    <section className="lib-backup-folders" data-testid="backup-folders">
      <details>
        <summary>Folders backed up ({lists.backedUp.length})</summary>
        <ul data-testid="folders-backed-up">
          {lists.backedUp.map((r) => (
            <li key={folderRowName(r)}>
              {folderRowName(r)} · {backupSize(r.bytes - r.missingBytes)}
            </li>
          ))}
        </ul>
      </details>
      <details open={lists.notCopied.length > 0}>
        <summary>Folders not copied ({lists.notCopied.length})</summary>
        <ul data-testid="folders-not-copied">
          {lists.notCopied.map((r) => (
            <li key={folderRowName(r)}>
              {folderRowName(r)} · {formatCount(r.missing)} missing, {backupSize(r.missingBytes)}
            </li>
          ))}
        </ul>
      </details>
      <ul className="lib-backup-tree" data-testid="folder-tree">
        <NodeRow n={tree} depth={0} open={open} toggle={toggle} />
      </ul>
      {exportButton}
      {listing && (
        <div data-testid="folder-listing">
          <label>
            <input type="checkbox" checked={onlyMissing} onChange={(e) => setOnlyMissing(e.target.checked)} /> Only missing
          </label>
          {listing.hidden > 0 || showHidden ? (
            <label>
              <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} /> Show{" "}
              {listing.hidden > 0 ? `${formatCount(listing.hidden)} hidden` : "hidden"}
            </label>
          ) : null}
          <ul>
            {listing.files.map((f) => (
              <li key={f.path} data-testid="folder-file" data-missing={f.missing || undefined}>
                {f.name} · {backupSize(f.size)} ·{" "}
                {f.missing
                  ? "missing"
                  : entry && entry.kind === "group" && live
                    ? holdersText(entry, f.hold, live.bits, nameOf)
                    : "on the copy"}
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
