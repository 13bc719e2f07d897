// Re-arrange plans: which folders of a copy to rename so its folder structure matches the
// source's, and the undo a copy's newest journal offers.
import { fromDriveSafe, localeCompare, scopeRelative } from "../backupcompare/names";
import type { FolderPair } from "../backupcompare/compare";
import type { RunChecksResult } from "../backupcompare/service";
import type { BackupLink } from "../backupcompare/status";

export interface PlanMove {
  from: string;
  to: string;
  files: number;
}

export interface RearrangePlan {
  moves: PlanMove[];
  filesMoved: number;
  disputed: string[];
  alreadyThere: number;
  orphans: number;
  blocked: string[];
  manifestsAbove: string[];
}

const dirOf = (p: string) => (p.lastIndexOf("/") < 0 ? "" : p.slice(0, p.lastIndexOf("/")));
const baseOf = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const depthOf = (p: string) => (p === "" ? 0 : p.split("/").length);
const within = (p: string, folder: string) => folder === "" || p === folder || p.startsWith(folder + "/");
const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The plan for one link from the two sides' scope-relative path → size maps (a plan without moves counts as none). */
export function rearrangePlan(sourceFiles: ReadonlyMap<string, number>, copyFiles: ReadonlyMap<string, number>): RearrangePlan {
  const src = new Map<string, number>();
  const byKey = new Map<string, string[]>();
  for (const [p0, size] of sourceFiles) {
    const p = fromDriveSafe(p0);
    src.set(p, size);
    const k = `${size}:${baseOf(p)}`;
    const l = byKey.get(k);
    if (l) l.push(p);
    else byKey.set(k, [p]);
  }
  const copy = new Map<string, number>();
  const copyKeys = new Map<string, number>();
  for (const [p0, size] of copyFiles) {
    const p = fromDriveSafe(p0);
    copy.set(p, size);
    const k = `${size}:${baseOf(p)}`;
    copyKeys.set(k, (copyKeys.get(k) ?? 0) + 1);
  }
  const copyFolders = new Set<string>();
  for (const p of copy.keys()) for (let d = dirOf(p); d !== ""; d = dirOf(d)) copyFolders.add(d);

  let alreadyThere = 0;
  let orphans = 0;
  const votes = new Map<string, Set<string>>();
  for (const [p, size] of copy) {
    if (src.get(p) === size) {
      alreadyThere++;
      continue;
    }
    const k = `${size}:${baseOf(p)}`;
    const there = byKey.get(k);
    if (!there) {
      orphans++;
      continue;
    }
    if (there.length !== 1 || copyKeys.get(k) !== 1) continue;
    const from = dirOf(p);
    const v = votes.get(from) ?? new Set<string>();
    v.add(dirOf(there[0]));
    votes.set(from, v);
  }
  const disputed: string[] = [];
  const mapped = new Map<string, string>();
  for (const [folder, v] of votes) {
    if (v.size > 1) disputed.push(folder);
    else {
      const to = [...v][0];
      if (to !== folder) mapped.set(folder, to);
    }
  }
  disputed.sort(cmp);

  const handled: string[] = [];
  const moves: PlanMove[] = [];
  const blocked: string[] = [];
  for (const folder of [...mapped.keys()].sort((a, b) => depthOf(a) - depthOf(b) || cmp(a, b))) {
    if (folder === "" || handled.some((h) => within(folder, h))) continue;
    let from = folder;
    let to = mapped.get(folder)!;
    // Lift the move while the part below each level ends the target and everything below agrees.
    for (;;) {
      const up = dirOf(from);
      if (from === "" || depthOf(from) <= 1) break;
      const tail = from.slice(up === "" ? 0 : up.length + 1);
      if (!(to === tail || to.endsWith("/" + tail))) break;
      const newTo = to === tail ? "" : to.slice(0, to.length - tail.length - 1);
      if (newTo === up) break;
      const agrees = [...mapped]
        .filter(([f]) => within(f, up))
        .every(([f, t]) => {
          const rest = f.slice(up.length);
          return t === newTo + rest || (newTo === "" && t === rest.replace(/^\//, ""));
        });
      if (!agrees || disputed.some((d) => within(d, up))) break;
      if (newTo === "") break;
      from = up;
      to = newTo;
    }
    handled.push(from);
    if (copyFolders.has(to)) {
      blocked.push(from);
      continue;
    }
    let files = 0;
    for (const p of copy.keys()) if (within(p, from) && p !== from) files++;
    moves.push({ from, to, files });
  }
  moves.sort((a, b) => localeCompare(a.from, b.from));
  blocked.sort(cmp);
  const manifestsAbove: string[] = [];
  for (const p of copy.keys()) {
    if (!p.toLowerCase().endsWith(".mhl")) continue;
    let folder = dirOf(p);
    if (baseOf(folder).toLowerCase() === "ascmhl") folder = dirOf(folder);
    if (moves.some((m) => m.from !== folder && within(m.from, folder) && !within(p, m.from))) manifestsAbove.push(p);
  }
  manifestsAbove.sort(cmp);
  return { moves, filesMoved: moves.reduce((a, m) => a + m.files, 0), disputed, alreadyThere, orphans, blocked, manifestsAbove };
}

/**
 * The plan for one link of a comparison: the source's and the copy's flat trees inside the
 * link's scopes. Null when either tree is not read, or when the plan neither moves nor blocks
 * anything.
 */
export function linkRearrangePlan(result: RunChecksResult, link: BackupLink): RearrangePlan | null {
  const s = result.source.flat;
  const b = result.sides.get(link.id)?.flat;
  if (!s || !b) return null;
  const side = (flat: typeof s, scope: string | null | undefined) => {
    const out = new Map<string, number>();
    for (const [p, f] of flat) {
      const rel = scopeRelative(p, scope ?? null);
      if (rel !== null) out.set(rel, f.size);
    }
    return out;
  };
  const p = rearrangePlan(side(s, link.source_path), side(b, link.backup_path));
  return p.moves.length > 0 || p.blocked.length > 0 ? p : null;
}

const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

/** The first two manifests, then ", …" when there are more. */
const firstTwo = (list: readonly string[]) => list.slice(0, 2).join(", ") + (list.length > 2 ? ", …" : "");

/** The sentence about manifests the moves leave listing paths that no longer exist. */
export function manifestsAboveText(list: readonly string[]): string | null {
  if (list.length === 0) return null;
  return `${n(list.length, "manifest", "manifests")} above these folders (${firstTwo(list)}) will list paths that no longer exist. Each roll's own manifest moves with it.`;
}

/**
 * A set's re-arrange offer over its destinations in order: "{name}: {n folders} move" or
 * "{name}: in order already" joined by " · " (null when no destination has a move), and one
 * manifest warning per destination with manifests above its moved folders.
 */
export function setRearrangeText(dests: readonly { name: string; plan: RearrangePlan | null }[]): {
  line: string | null;
  manifests: string[];
} {
  if (!dests.some((d) => d.plan && d.plan.moves.length > 0)) return { line: null, manifests: [] };
  const line = dests
    .map((d) =>
      d.plan && d.plan.moves.length > 0 ? `${d.name}: ${n(d.plan.moves.length, "folder", "folders")} move` : `${d.name}: in order already`,
    )
    .join(" · ");
  const manifests = dests.flatMap((d) =>
    d.plan && d.plan.moves.length > 0 && d.plan.manifestsAbove.length > 0
      ? [
          `${d.name}: ${n(d.plan.manifestsAbove.length, "manifest", "manifests")} above these folders (${firstTwo(d.plan.manifestsAbove)}) will list paths that no longer exist.`,
        ]
      : [],
  );
  return { line, manifests };
}

/**
 * A link's folder map once a re-arrangement ran: a copy folder that moved now sits at its
 * source path, so pairs leading into it follow the move. Moves named in `notMoved` (the
 * answer's blocked and failed paths, which end with the move's folder) stay where they were.
 */
export function folderMapAfterMoves(
  map: readonly FolderPair[] | undefined,
  moves: readonly { from: string; to: string }[],
  notMoved: readonly string[],
): FolderPair[] | undefined {
  if (!map?.length) return map ? [...map] : undefined;
  const done = moves.filter((m) => m.from !== "" && !notMoved.some((r) => r === m.from || r.endsWith("/" + m.from)));
  return map.map((p) => {
    const m = done.find((x) => within(p.to, x.from));
    return m ? { ...p, to: m.to + p.to.slice(m.from.length) } : p;
  });
}

export interface Journal {
  at: number;
  source: string;
  undoing: boolean;
  moves: { from: string; to: string }[];
}

export const UNDO_MAX_AGE_MS = 1_209_600_000;

/** A journal text when it passes the checks, else null. */
export function parseJournal(text: string): Journal | null {
  let j: unknown;
  try {
    j = JSON.parse(text);
  } catch {
    return null;
  }
  const o = j as { v?: unknown; at?: unknown; source?: unknown; undoing?: unknown; moves?: unknown };
  if (!o || o.v !== 1 || typeof o.at !== "string" || typeof o.source !== "string" || !Array.isArray(o.moves)) return null;
  const at = Date.parse(o.at);
  if (!Number.isFinite(at)) return null;
  const ok = (s: unknown) => typeof s === "string" && !s.startsWith("/") && !s.split("/").includes("..");
  const moves: { from: string; to: string }[] = [];
  for (const m of o.moves as unknown[]) {
    const mm = m as { from?: unknown; to?: unknown };
    if (!mm || !ok(mm.from) || !ok(mm.to)) return null;
    moves.push({ from: mm.from as string, to: mm.to as string });
  }
  return { at, source: o.source, undoing: o.undoing === true, moves };
}

/** The undo the newest journal offers for this drive (`sourceName`), or null. */
export function undoOffer(
  texts: readonly string[],
  sourceName: string,
  now: number,
): { moves: { from: string; to: string }[]; at: number } | null {
  let newest: Journal | null = null;
  for (const t of texts) {
    const j = parseJournal(t);
    if (j && (!newest || j.at >= newest.at)) newest = j;
  }
  if (!newest || newest.undoing || newest.source !== sourceName || newest.moves.length === 0 || now - newest.at > UNDO_MAX_AGE_MS)
    return null;
  return { moves: [...newest.moves].reverse().map((m) => ({ from: m.to, to: m.from })), at: newest.at };
}
