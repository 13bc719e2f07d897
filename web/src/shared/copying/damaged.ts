// Restore sources: for the damaged files of a drive's newest verification, the good copies on
// the context's other drives found in their stored trees, and how each row reads.
import { fromDriveSafe, sameChecksum } from "../backupcompare/names";
import type { FileNode } from "../verify/tree";

export type DamageKind = "corrupt" | "truncated" | "unreadable";

export interface ProblemFile {
  path: string;
  kind: DamageKind | "online_only" | string;
}

export interface RestoreCopy {
  driveId: string;
  driveLabel: string;
  rel: string;
  proof: "checksum" | "name_size";
}

export interface DamagedEntry {
  path: string;
  name: string;
  kind: DamageKind;
  isFolder: boolean;
  size: number | null;
  lastGoodChecksum: string | null;
  copies: RestoreCopy[];
}

export interface DamagedAnalysis {
  damaged: DamagedEntry[];
  unlisted: number;
  onlineOnly: string[];
  onlineOnlyCapped: boolean;
}

export interface CorpusDrive {
  driveId: string;
  label: string | null;
  cragId?: string | null;
  tree: FileNode | null;
}

function lookup(tree: FileNode | null, path: string): { node: FileNode; path: string } | null {
  if (!tree) return null;
  const parts = path.split("/").filter((p) => p !== "");
  const walk = (ps: string[]) => {
    let node: FileNode | undefined = tree;
    for (const p of ps) {
      node = node?.children?.find((c) => c.name === p);
      if (!node) return null;
    }
    return node ?? null;
  };
  const direct = walk(parts);
  if (direct && parts.length) return { node: direct, path: parts.join("/") };
  if (parts.length > 1 && parts[0] === tree.name) {
    const inner = walk(parts.slice(1));
    if (inner) return { node: inner, path: parts.slice(1).join("/") };
  }
  return null;
}

const collator = new Intl.Collator(undefined, { numeric: true });

/** The damaged entries with their restore sources among the other drives' stored trees. */
export function analyseDamaged(o: {
  problems: readonly ProblemFile[];
  mismatchCount: number;
  baseline: FileNode | null;
  current: FileNode | null;
  driveId: string;
  corpus: readonly CorpusDrive[];
}): DamagedAnalysis {
  const damaged: DamagedEntry[] = [];
  const onlineOnly: string[] = [];
  for (const p of o.problems) {
    if (p.kind === "online_only") {
      onlineOnly.push(p.path);
      continue;
    }
    const kind: DamageKind = p.kind === "truncated" || p.kind === "unreadable" ? p.kind : "corrupt";
    const base = lookup(o.baseline, p.path);
    const cur = lookup(o.current, p.path);
    const found = base ?? cur;
    const path = found?.path ?? p.path.replace(/^\/+/, "");
    const isFolder = found?.node.kind === "directory";
    const size = base?.node.size ?? (kind !== "truncated" ? (cur?.node.size ?? null) : null);
    damaged.push({
      path,
      name: path.slice(path.lastIndexOf("/") + 1),
      kind,
      isFolder,
      size: size ?? null,
      lastGoodChecksum: base?.node.checksum ?? null,
      copies: [],
    });
  }
  const index = new Map<string, DamagedEntry[]>();
  for (const e of damaged) {
    if (e.isFolder || !e.size || e.size <= 0) continue;
    const k = `${fromDriveSafe(e.name).toLowerCase()}\u0000${e.size}`;
    const l = index.get(k);
    if (l) l.push(e);
    else index.set(k, [e]);
  }
  if (index.size) {
    for (const d of o.corpus) {
      if (d.driveId === o.driveId || !d.tree) continue;
      const label = d.label?.trim() || d.cragId || "Untitled drive";
      const visit = (node: FileNode, at: string) => {
        for (const c of node.children ?? []) {
          const rel = at ? `${at}/${c.name}` : c.name;
          if (c.kind === "directory") visit(c, rel);
          else {
            const hits = index.get(`${fromDriveSafe(c.name).toLowerCase()}\u0000${c.size ?? 0}`);
            if (!hits) continue;
            for (const e of hits) {
              if (e.lastGoodChecksum && c.checksum && !sameChecksum(e.lastGoodChecksum, c.checksum)) continue;
              e.copies.push({
                driveId: d.driveId,
                driveLabel: label,
                rel,
                proof: e.lastGoodChecksum && c.checksum ? "checksum" : "name_size",
              });
            }
          }
        }
      };
      visit(d.tree, "");
    }
  }
  for (const e of damaged) {
    e.copies.sort(
      (a, b) =>
        (a.proof === b.proof ? 0 : a.proof === "checksum" ? -1 : 1) ||
        collator.compare(a.driveLabel, b.driveLabel) ||
        (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0),
    );
  }
  return { damaged, unlisted: Math.max(0, o.mismatchCount - damaged.length), onlineOnly, onlineOnlyCapped: onlineOnly.length >= 200 };
}

/** A path cut to 64 characters: its first 25, "…" and its last 38. */
export function cutPath(path: string): string {
  const chars = [...path];
  return chars.length <= 64 ? path : `${chars.slice(0, 25).join("")}…${chars.slice(-38).join("")}`;
}

export const KIND_TEXT: Record<DamageKind, string> = { corrupt: "Changed", truncated: "Truncated", unreadable: "Unreadable" };

/** "On {label}" (+n) with "checked"/"possible", or "No copy found". */
export function copyText(e: DamagedEntry): { text: string; proof: "checked" | "possible" | null } {
  const c = e.copies[0];
  if (!c) return { text: "No copy found", proof: null };
  return {
    text: `On ${c.driveLabel}${e.copies.length > 1 ? ` +${e.copies.length - 1}` : ""}`,
    proof: c.proof === "checksum" ? "checked" : "possible",
  };
}

/** Whether "Restore" is offered for the entry's first copy. */
export function canRestore(e: DamagedEntry): boolean {
  return !!e.lastGoodChecksum && e.copies[0]?.proof === "checksum";
}

/** The hint or the reason "Restore" is disabled. */
export function restoreHint(label: string, thisMounted: boolean, copyMounted: boolean): { enabled: boolean; hint: string } {
  if (!thisMounted && !copyMounted) return { enabled: false, hint: `Connect this drive and ${label}` };
  if (!copyMounted) return { enabled: false, hint: `Connect ${label}` };
  if (!thisMounted) return { enabled: false, hint: "Connect this drive" };
  return { enabled: true, hint: `Copy from ${label}. The damaged file is kept beside it.` };
}
