// A backup set's copy: which of the set's links can take files, their default order, the span
// request sent to the native planner, each destination's copy items from the plan, and the
// per-drive outcome line.
import type { SourceIndex } from "../backupcompare/checks";
import type { FolderPair } from "../backupcompare/compare";
import type { SpanDestReq, SpanItemReq } from "../backupcompare/service";
import { scopeRelative } from "../backupcompare/names";
import type { BackupLink } from "../backupcompare/status";
import { planBackupCopy, type CopyItem } from "./plan";
import type { CopyReport } from "./report";

/** A link can take files when its drive is mounted, it is no tape, it is active and not shared from another account. */
export function canTakeFiles(l: BackupLink, mounts: ReadonlyMap<string, string>): boolean {
  return (
    l.status === "active" &&
    !!l.other_drive_id &&
    mounts.has(l.other_drive_id) &&
    l.other_media_kind !== "lto_tape" &&
    !(l.other_account_name ?? "").trim()
  );
}

/** Bytes of the source each link's bit holds. */
export function heldBytes(src: SourceIndex, bits: ReadonlyMap<string, number>, linkIds: readonly string[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const id of linkIds) {
    const bit = bits.get(id);
    let sum = 0;
    if (bit !== undefined) for (let i = 0; i < src.paths.length; i++) if ((src.masks[i] & bit) !== 0) sum += src.sizes[i];
    out.set(id, sum);
  }
  return out;
}

/** The default order: largest holding first, ties by position. */
export function defaultSetOrder(linkIds: readonly string[], held: ReadonlyMap<string, number>): string[] {
  return linkIds
    .map((id, i) => ({ id, i, b: held.get(id) ?? 0 }))
    .sort((a, b) => b.b - a.b || a.i - b.i)
    .map((x) => x.id);
}

/** A link's source scope as the span planner takes it: relative to the source root, no trailing "/". */
export function spanScope(sourcePath: string | null | undefined, sourceRootName: string): string {
  const s = (sourcePath ?? "").replace(/\/+$/, "");
  if (s === "" || s === sourceRootName) return "";
  return s.startsWith(sourceRootName + "/") ? s.slice(sourceRootName.length + 1) : s;
}

export interface SetDest {
  link: BackupLink;
  mount: string;
  /** Scope-relative path on this destination → whether a newer source may replace it. */
  lying?: ReadonlyMap<string, boolean>;
}

export interface SpanRequest {
  items: SpanItemReq[];
  /** The source index position of each request item. */
  at: number[];
  dests: SpanDestReq[];
  homes: Record<string, number>;
}

const parentOf = (p: string) => {
  const at = p.lastIndexOf("/");
  return at < 0 ? "" : p.slice(0, at);
};

/**
 * The span request: one item per source file the set does not hold (placeholders left out),
 * pinned to the first destination where it already lies; the destinations in order; and per
 * folder of those files the first destination that already holds files in it.
 */
export function spanRequest(
  src: SourceIndex,
  setMask: number,
  bits: ReadonlyMap<string, number>,
  dests: readonly SetDest[],
  sourceRootName: string,
): SpanRequest {
  const items: SpanItemReq[] = [];
  const at: number[] = [];
  const folders = new Set<string>();
  src.paths.forEach((p, i) => {
    if ((src.masks[i] & setMask) !== 0 || src.dataless[i]) return;
    const item: SpanItemReq = { rel: p, size: src.sizes[i] };
    for (let d = 0; d < dests.length; d++) {
      const rel = scopeRelative(`_/${p}`, dests[d].link.source_path ?? null);
      const lies = rel === null ? undefined : dests[d].lying?.get(rel);
      if (lies !== undefined) {
        item.pin = d;
        item.replaceable = lies;
        break;
      }
    }
    items.push(item);
    at.push(i);
    folders.add(parentOf(p));
  });
  const homes: Record<string, number> = {};
  const destBits = dests.map((d) => bits.get(d.link.id) ?? 0);
  src.paths.forEach((p, i) => {
    const f = parentOf(p);
    if (!folders.has(f)) return;
    for (let d = 0; d < dests.length; d++) {
      if ((src.masks[i] & destBits[d]) === 0) continue;
      if (homes[f] === undefined || d < homes[f]) homes[f] = d;
      break;
    }
  });
  return {
    items,
    at,
    homes,
    dests: dests.map((d) => ({ piece_id: d.link.id, dest_root: d.mount, scope: spanScope(d.link.source_path, sourceRootName) })),
  };
}

/** The copy items of destination `d` from the plan's assignment. */
export function pieceItems(o: {
  req: SpanRequest;
  assign: readonly number[];
  d: number;
  src: SourceIndex;
  dest: SetDest;
  sourceMount: string;
  folderMap?: readonly FolderPair[];
}): CopyItem[] {
  const rels: string[] = [];
  const pos = new Map<string, number>();
  o.assign.forEach((a, k) => {
    if (a !== o.d) return;
    const i = o.req.at[k];
    const rel = scopeRelative(`_/${o.src.paths[i]}`, o.dest.link.source_path ?? null);
    if (rel === null) return;
    rels.push(rel);
    pos.set(rel, i);
  });
  return planBackupCopy({
    missing: rels,
    sourceMount: o.sourceMount,
    sourceScope: o.dest.link.source_path,
    backupMount: o.dest.mount,
    backupScope: o.dest.link.backup_path,
    folderMap: o.folderMap,
    facts: (rel) => {
      const i = pos.get(rel);
      return i === undefined ? undefined : { size: o.src.sizes[i], checksum: o.src.checksums[i] };
    },
  });
}

const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

/** One destination's outcome: "{name} · {n} files" and what else happened there. */
export function setPieceLine(name: string, r: CopyReport): string {
  const parts = [`${name} · ${n(r.copied.length, "file", "files")}`];
  const failedRels = new Set((r.failed ?? []).map((f) => f.rel));
  const skipped = r.skipped.filter((s) => !failedRels.has(s.rel)).length - r.skipped_for_space - r.skipped_placeholders;
  if (r.replaced.length > 0) parts.push(`${r.replaced.length} replaced, kept in .fennelcrag-superseded`);
  if (skipped > 0) parts.push(`${skipped} skipped`);
  if (r.skipped_placeholders > 0) parts.push(`${n(r.skipped_placeholders, "cloud placeholder", "cloud placeholders")} not copied`);
  if (r.unverified.length > 0) parts.push(`${r.unverified.length} kept as .unverified`);
  if (r.cancelled) parts.push("stopped early");
  return parts.join(" · ");
}
