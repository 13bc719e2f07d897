// The space map's capacity bar, type filter and the order in which Escape undoes things.
import { CATEGORIES, CATEGORY_INFO, type Category } from "./types";
import type { CategoryTotals } from "./mapIndex";
import { mapBytes } from "./types";

export interface CapacitySegment {
  key: Category | "system" | "free";
  bytes: number;
  /** Share of the total, 0..1. */
  share: number;
  title: string;
  /** Text drawn inside the segment, or null when it is too narrow. */
  inside: string | null;
  dimmed: boolean;
}

export interface CapacityBar {
  title: string;
  segments: CapacitySegment[];
  /** The free bytes written below the bar when its segment is too narrow for them. */
  freeBelow: string | null;
}

const WIDE = 0.12;

/** The bar of a volume's space: the tree's bytes per type (scaled into the used bytes), the rest of the used bytes as "system", then free. */
export function capacityBar(
  byCategory: CategoryTotals,
  total: number,
  free: number,
  filter: ReadonlySet<Category> | null = null,
): CapacityBar | null {
  if (!(total > 0)) return null;
  const used = Math.max(0, total - Math.max(0, free));
  const sum = CATEGORIES.reduce((s, c) => s + byCategory[c].bytes, 0);
  const scale = sum > used && sum > 0 ? used / sum : 1;
  const segments: CapacitySegment[] = [];
  let covered = 0;
  for (const c of CATEGORIES) {
    const bytes = byCategory[c].bytes * scale;
    if (bytes <= 0) continue;
    covered += bytes;
    segments.push({
      key: c,
      bytes,
      share: bytes / total,
      title: `${CATEGORY_INFO[c].label} · ${mapBytes(bytes)}`,
      inside: null,
      dimmed: filter !== null && filter.size > 0 && !filter.has(c),
    });
  }
  const system = used - covered;
  if (system / total >= 0.005) {
    const share = system / total;
    segments.push({
      key: "system",
      bytes: system,
      share,
      title: "Used, not in this snapshot · " + mapBytes(system),
      inside: share >= WIDE ? "System " + mapBytes(system) : null,
      dimmed: false,
    });
  }
  const freeBytes = Math.max(0, Math.min(total, free));
  const freeShare = freeBytes / total;
  if (freeBytes > 0)
    segments.push({
      key: "free",
      bytes: freeBytes,
      share: freeShare,
      title: `Free · ${mapBytes(freeBytes)}`,
      inside: freeShare >= WIDE ? `${mapBytes(freeBytes)} free` : null,
      dimmed: false,
    });
  return {
    title: `${mapBytes(used)} used of ${mapBytes(total)}`,
    segments,
    freeBelow: freeShare >= WIDE ? null : `${mapBytes(freeBytes)} free`,
  };
}

/** Toggles a type in the filter; an empty or complete filter is no filter (null). */
export function toggleFilter(filter: ReadonlySet<Category> | null, c: Category): Set<Category> | null {
  const next = new Set(filter ?? []);
  if (next.has(c)) next.delete(c);
  else next.add(c);
  return next.size === 0 || next.size === CATEGORIES.length ? null : next;
}

/** A click on a type cluster: the filter becomes that type alone, or no filter when it already was. */
export function openTypeCluster(filter: ReadonlySet<Category> | null, c: Category): Set<Category> | null {
  return filter && filter.size === 1 && filter.has(c) ? null : new Set([c]);
}

export type EscapeStep = "clearSelection" | "clearFilter" | "up" | null;

/** What Escape (and a click on empty space) does: the selection or dimmed cluster first, then the filter, then one folder up. */
export function escapeStep(s: { selected: boolean; dimmed: boolean; filter: boolean; atRoot: boolean }): EscapeStep {
  if (s.selected || s.dimmed) return "clearSelection";
  if (s.filter) return "clearFilter";
  if (!s.atRoot) return "up";
  return null;
}
