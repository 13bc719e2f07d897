// Planning a copy of the files a comparison found missing: the copy items sent to the native
// copy, the files on the backup an updated source may replace, drive-safe names for exFAT and
// FAT destinations, the worker count and the read-back default.
import { mapPath, type FlatTree, type FolderPair } from "../backupcompare/compare";
import type { ChecksIndex } from "../backupcompare/checks";
import { absoluteUnderScope, normalisePath, safeKindOf, scopeRelative, toDriveSafePath, type SafeKind } from "../backupcompare/names";
import type { BackupLink } from "../backupcompare/status";

export interface CopyItem {
  rel: string;
  source: string;
  dest: string;
  size: number;
  checksum: string | null;
  replace_existing?: boolean;
  superseded_to?: string;
}

export interface SourceFacts {
  size: number;
  checksum?: string;
}

export interface PlanInput {
  missing: readonly string[];
  sourceMount: string;
  sourceScope: string | null | undefined;
  backupMount: string;
  backupScope: string | null | undefined;
  folderMap?: readonly FolderPair[];
  /** The source index's facts per scope-relative path. */
  facts: (rel: string) => SourceFacts | undefined;
}

/** Copy items for the missing paths; paths with "." or ".." components are never planned. */
export function planBackupCopy(p: PlanInput): CopyItem[] {
  const out: CopyItem[] = [];
  for (const rel of p.missing) {
    const source = absoluteUnderScope(p.sourceMount, p.sourceScope, rel);
    const dest = absoluteUnderScope(p.backupMount, p.backupScope, p.folderMap?.length ? mapPath(rel, p.folderMap) : rel);
    if (!source || !dest) continue;
    const f = p.facts(rel);
    out.push({ rel, source, dest, size: f?.size ?? 0, checksum: f?.checksum ?? null });
  }
  return out;
}

/**
 * The copy items of the source's files a link does not hold (placeholders left out), with
 * their total size; null while the link's side is pending or unreadable. `folderMap` defaults
 * to the comparison's.
 */
export function missingItems(
  idx: ChecksIndex,
  link: BackupLink,
  sourceMount: string,
  backupMount: string,
  folderMap: readonly FolderPair[] | undefined = idx.folderMaps.get(link.id),
): { items: CopyItem[]; bytes: number } | null {
  const bit = idx.bits.get(link.id);
  if (bit === undefined || idx.pending.includes(link.id) || idx.unreadable.includes(link.id)) return null;
  const src = idx.source;
  const pos = new Map<string, number>();
  const rels: string[] = [];
  src.paths.forEach((p, i) => {
    if ((src.masks[i] & bit) !== 0 || src.dataless[i]) return;
    const rel = scopeRelative(`_/${p}`, link.source_path ?? null);
    if (rel === null) return;
    pos.set(rel, i);
    rels.push(rel);
  });
  const items = planBackupCopy({
    missing: rels,
    sourceMount,
    sourceScope: link.source_path,
    backupMount,
    backupScope: link.backup_path,
    folderMap,
    facts: (rel) => {
      const i = pos.get(rel);
      return i === undefined ? undefined : { size: src.sizes[i], checksum: src.checksums[i] };
    },
  });
  return { items, bytes: items.reduce((a, i) => a + i.size, 0) };
}

/** The source's files the comparison found on the link's backup, as copy items (where each lies there). */
export function presentItems(
  idx: ChecksIndex,
  link: BackupLink,
  sourceMount: string,
  backupMount: string,
  folderMap: readonly FolderPair[] | undefined = idx.folderMaps.get(link.id),
): CopyItem[] {
  const bit = idx.bits.get(link.id);
  if (bit === undefined || idx.pending.includes(link.id) || idx.unreadable.includes(link.id)) return [];
  const src = idx.source;
  const pos = new Map<string, number>();
  const rels: string[] = [];
  src.paths.forEach((p, i) => {
    if ((src.masks[i] & bit) === 0 || src.dataless[i]) return;
    const rel = scopeRelative(`_/${p}`, link.source_path ?? null);
    if (rel === null) return;
    pos.set(rel, i);
    rels.push(rel);
  });
  return planBackupCopy({
    missing: rels,
    sourceMount,
    sourceScope: link.source_path,
    backupMount,
    backupScope: link.backup_path,
    folderMap,
    facts: (rel) => {
      const i = pos.get(rel);
      return i === undefined ? undefined : { size: src.sizes[i], checksum: src.checksums[i] };
    },
  });
}

const two = (n: number) => String(n).padStart(2, "0");

/** The run's superseded stamp: local YYYY-MM-DD_HHMM. */
export function supersededStamp(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}`;
}

/** Where a replaced backup file is kept: {mount}/.fennelcrag-superseded/{stamp}/{rel}. */
export function supersededPath(backupMount: string, stamp: string, rel: string): string {
  return `${backupMount.replace(/\/+$/, "")}/.fennelcrag-superseded/${stamp}/${rel}`;
}

export interface ReplaceCandidate {
  rel: string;
  dest: string;
  size: number;
  existingSize: number;
  modified: number;
  existingModified: number;
  proof: "size" | "checksum";
}

export const REPLACE_MIN_MS = 2000;

/**
 * Files on the backup an updated source should replace. `sourceFile` and `backupFile` give the
 * two sides' facts of an item (the backup one by the item's normalised destination path). On a
 * backup that does not keep modification times (`timesKept` false) its times are those of the
 * copies: a file whose checksum (or size) differs from its source's is replaced whatever the
 * times say.
 */
export function replacementCandidates(
  items: readonly CopyItem[],
  sourceFile: (item: CopyItem) => { size: number; checksum?: string; lastModified?: number } | undefined,
  backupFile: (item: CopyItem) => { size: number; checksum?: string; lastModified?: number } | undefined,
  o: { timesKept?: boolean } = {},
): ReplaceCandidate[] {
  const byTime = o.timesKept !== false;
  const out: (ReplaceCandidate & { diff: number })[] = [];
  for (const it of items) {
    const b = backupFile(it);
    const s = sourceFile(it);
    if (!b || !s) continue;
    const sumsDiffer = !!s.checksum && !!b.checksum && s.checksum.toLowerCase() !== b.checksum.toLowerCase();
    if (s.size === b.size && !sumsDiffer) continue;
    if (!Number.isFinite(s.lastModified) || !Number.isFinite(b.lastModified)) continue;
    const diff = s.lastModified! - b.lastModified!;
    if (byTime && diff < REPLACE_MIN_MS) continue;
    out.push({
      rel: it.rel,
      dest: it.dest,
      size: s.size,
      existingSize: b.size,
      modified: s.lastModified!,
      existingModified: b.lastModified!,
      proof: s.size !== b.size ? "size" : "checksum",
      diff,
    });
  }
  out.sort((a, b) => b.diff - a.diff);
  return out.map(({ diff: _d, ...c }) => c);
}

/**
 * A side's facts for an item, found by the normalised path below its mount in that side's flat
 * tree (`pick` chooses the item's path on that side: `source` or `dest`).
 */
export function sideLookup(
  flat: FlatTree,
  mount: string,
  treeRoot: string,
  pick: (item: CopyItem) => string,
): (item: CopyItem) => { size: number; checksum?: string; lastModified?: number } | undefined {
  const byNorm = new Map<string, { size: number; checksum?: string; lastModified?: number }>();
  for (const [p, f] of flat) byNorm.set(normalisePath(p), f);
  const m = mount.replace(/\/+$/, "");
  return (item) => {
    const path = pick(item);
    if (!path.startsWith(m + "/")) return undefined;
    return byNorm.get(normalisePath(`${treeRoot}/${path.slice(m.length + 1)}`));
  };
}

/** The largest file of 8 MiB or more that is not a placeholder, as a path under the mount point. */
export function sampleHint(flat: FlatTree | null | undefined, mount: string): string | null {
  let best: string | null = null;
  let size = 8_388_608 - 1;
  for (const [p, f] of flat ?? []) {
    if (f.dataless || f.size <= size) continue;
    const at = p.indexOf("/");
    if (at < 0) continue;
    best = p.slice(at + 1);
    size = f.size;
  }
  return best === null ? null : `${mount.replace(/\/+$/, "")}/${best}`;
}

/** Ticks the replacements: candidates get `replace_existing` and one superseded path per run. */
export function markReplacements(
  items: readonly CopyItem[],
  candidates: readonly ReplaceCandidate[],
  backupMount: string,
  stamp: string,
): CopyItem[] {
  const rels = new Set(candidates.map((c) => c.rel));
  return items.map((it) =>
    rels.has(it.rel) ? { ...it, replace_existing: true, superseded_to: supersededPath(backupMount, stamp, it.rel) } : it,
  );
}

function mapBelow(path: string, root: string, kind: SafeKind): string {
  const r = root.replace(/\/+$/, "");
  if (!path.startsWith(r + "/")) return path;
  return `${r}/${toDriveSafePath(path.slice(r.length + 1), kind)}`;
}

/** Maps `dest` and `superseded_to` below the destination root to drive-safe names for the kind. */
export function withSafeNames(
  items: readonly CopyItem[],
  destRoot: string,
  fsType: string | null | undefined,
): { items: CopyItem[]; renamed: { rel: string; to: string }[] } {
  const kind = safeKindOf(fsType);
  if (!kind) return { items: [...items], renamed: [] };
  const renamed: { rel: string; to: string }[] = [];
  const out = items.map((it) => {
    const dest = mapBelow(it.dest, destRoot, kind);
    const m: CopyItem = { ...it, dest };
    if (it.superseded_to) m.superseded_to = mapBelow(it.superseded_to, destRoot, kind);
    if (dest !== it.dest) renamed.push({ rel: it.rel, to: dest });
    return m;
  });
  return { items: out, renamed };
}

/** "{n} renamed for exFAT" / "for FAT32", or null. */
export function renamedText(count: number, fsType: string | null | undefined): string | null {
  const kind = safeKindOf(fsType);
  if (!kind || count === 0) return null;
  return `${count} renamed for ${kind === "exfat" ? "exFAT" : "FAT32"}`;
}

/** Four workers when both drives report solid-state, else one. */
export function workersFor(
  source: { solid_state?: boolean | null } | null | undefined,
  dest: { solid_state?: boolean | null } | null | undefined,
): number {
  return source?.solid_state === true && dest?.solid_state === true ? 4 : 1;
}

const VIDEO_EXT = /\.(mov|mp4|mxf|m4v|avi|mkv|r3d|braw|ari|crm|mts|m2ts|insv|360|lrv)$/i;

/** Read-back's default when the user has not chosen. */
export function readBackDefault(o: {
  readBackAlways: boolean;
  sourceMediaKind?: string | null;
  destMediaKinds?: readonly (string | null | undefined)[];
  paths?: Iterable<string>;
}): boolean {
  if (o.readBackAlways || o.sourceMediaKind === "camera_card") return true;
  if (o.destMediaKinds?.some((k) => k === "lto_tape")) return true;
  if (o.paths) for (const p of o.paths) if (VIDEO_EXT.test(p)) return true;
  return false;
}

export interface Unwritable {
  rel: string;
  kind: "name" | "path" | "size";
  reason: string;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The preflight's sentences for the unwritable files. */
export function unwritableSentences(list: readonly Unwritable[], drive: string): string[] {
  const names = list.filter((u) => u.kind === "name" || u.kind === "path").length;
  const sizes = list.filter((u) => u.kind === "size").length;
  const out: string[] = [];
  if (names) out.push(`${plural(names, "name", "names")} can't be written to ${drive}`);
  if (sizes) out.push(`${plural(sizes, "file", "files")} over 4 GB can't be written to ${drive}`);
  return out;
}
