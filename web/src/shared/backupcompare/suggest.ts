// Suggested copies: key counts of stored trees, the files two trees share, the verdict for a
// candidate (a copy of this drive, or this drive a copy of it), a tape's folder, the verdicts
// kept per scan pair, and the estimate of a live read's progress.
import { forEachFile, type FileNode } from "../verify/tree";
import { hasIgnoredComponent, isLeftoverName, matchKey } from "./names";

export const COVERAGE_MIN = 0.9;
export const FILES_MIN = 50;

export interface KeyCounts {
  files: number;
  all: Map<string, number>;
  placeholders: Map<string, number>;
}

/** Key counts of a tree (paths without the root name, ignored files left out); yields every 20,000 nodes. */
export async function keyCounts(
  root: FileNode | null | undefined,
  alive: () => boolean = () => true,
  pause: () => Promise<void> = () => Promise.resolve(),
): Promise<KeyCounts | null> {
  const out: KeyCounts = { files: 0, all: new Map(), placeholders: new Map() };
  const items: [string, FileNode][] = [];
  forEachFile(root, (p, n) => items.push([p, n]));
  for (let i = 0; i < items.length; i++) {
    if (i > 0 && i % 20_000 === 0) {
      await pause();
      if (!alive()) return null;
    }
    const [p, n] = items[i];
    if (hasIgnoredComponent(p) || isLeftoverName(p)) continue;
    const k = matchKey(n.size ?? 0, p);
    out.files++;
    out.all.set(k, (out.all.get(k) ?? 0) + 1);
    if (n.dataless) out.placeholders.set(k, (out.placeholders.get(k) ?? 0) + 1);
  }
  return out;
}

/** Files of A that B holds, computed over the smaller key set. */
export function sharedFiles(a: KeyCounts, b: KeyCounts): number {
  const keys = a.all.size <= b.all.size ? a.all.keys() : b.all.keys();
  let n = 0;
  for (const k of keys) {
    const ac = a.all.get(k) ?? 0;
    const bc = (b.all.get(k) ?? 0) - (b.placeholders.get(k) ?? 0);
    if (ac > 0 && bc > 0) n += Math.min(ac, bc);
  }
  return n;
}

export interface Suggestion {
  coverage: number;
  filesShared: number;
  filesTotal: number;
  backupPath?: string;
}

export interface Verdict {
  suggestion?: Suggestion;
  copyOf?: { coverage: number; filesShared: number; filesTotal: number };
}

/**
 * The folder of a tape that holds this drive: files paired by key (the tape's files of a key
 * taken from the end), counted by the tape's first folder; the winner must hold 90 % of pairs.
 */
export function tapeBackupPath(drive: FileNode, tape: FileNode): string | undefined {
  const byKey = new Map<string, string[]>();
  forEachFile(tape, (p, n) => {
    if (n.dataless || hasIgnoredComponent(p) || isLeftoverName(p)) return;
    const k = matchKey(n.size ?? 0, p);
    const l = byKey.get(k);
    if (l) l.push(p);
    else byKey.set(k, [p]);
  });
  const counts = new Map<string, number>();
  let pairs = 0;
  forEachFile(drive, (p, n) => {
    if (hasIgnoredComponent(p) || isLeftoverName(p)) return;
    const l = byKey.get(matchKey(n.size ?? 0, p));
    const hit = l?.pop();
    if (hit === undefined) return;
    pairs++;
    const top = hit.includes("/") ? hit.slice(0, hit.indexOf("/")) : "";
    counts.set(top, (counts.get(top) ?? 0) + 1);
  });
  if (pairs === 0) return undefined;
  let best = "";
  let bestN = -1;
  for (const [k, n] of counts) if (n > bestN) [best, bestN] = [k, n];
  if (best === "" || bestN < 0.9 * pairs) return undefined;
  const name = tape.kind === "directory" ? tape.name : "";
  return name ? `${name}/${best}` : best;
}

/** The verdict for candidate C against this drive D. */
export function verdictFor(d: KeyCounts, c: KeyCounts, tape: boolean, trees?: { drive: FileNode; candidate: FileNode }): Verdict {
  const nD = d.files;
  if (nD === 0 || c.files === 0) return {};
  if (tape) {
    const shared = sharedFiles(d, c);
    if (nD >= FILES_MIN && shared / nD >= COVERAGE_MIN) {
      const s: Suggestion = { coverage: shared / nD, filesShared: shared, filesTotal: nD };
      const bp = trees ? tapeBackupPath(trees.drive, trees.candidate) : undefined;
      if (bp) s.backupPath = bp;
      return { suggestion: s };
    }
    return {};
  }
  const v: Verdict = {};
  const cOnD = sharedFiles(c, d);
  if (c.files >= FILES_MIN && cOnD / c.files >= COVERAGE_MIN) v.suggestion = { coverage: cOnD / nD, filesShared: cOnD, filesTotal: nD };
  const dOnC = sharedFiles(d, c);
  if (nD >= FILES_MIN && dOnC / nD >= COVERAGE_MIN) v.copyOf = { coverage: dOnC / nD, filesShared: dOnC, filesTotal: nD };
  return v;
}

export interface CandidateVolume {
  volume_uuid?: string | null;
  manufacturer_serial?: string | null;
}

/** A candidate that is this very volume: equal volume id, and equal serials or a serial missing on either side. */
export function sameVolume(a: CandidateVolume, b: CandidateVolume): boolean {
  const ua = (a.volume_uuid ?? "").trim().toLowerCase();
  const ub = (b.volume_uuid ?? "").trim().toLowerCase();
  if (!ua || ua !== ub) return false;
  const sa = (a.manufacturer_serial ?? "").trim();
  const sb = (b.manufacturer_serial ?? "").trim();
  return !sa || !sb || sa === sb;
}

/** The reason shown on a suggested row of the add list. */
export function suggestionReason(s: Suggestion): string {
  const pct = Math.floor(s.coverage * 100);
  const head = pct >= 100 ? `Holds all ${s.filesTotal} files` : `Holds ${s.filesShared} of ${s.filesTotal} files (${pct}%)`;
  return s.backupPath ? `${head} under ${s.backupPath}` : head;
}

// ---- Verdicts per scan pair ----

export const VERDICTS_KEY = "fc.suggestVerdicts.v1";
export const VERDICTS_CAP = 4000;

export function verdictKey(thisScan: string, otherScan: string, otherKind: string | null | undefined): string {
  return `${thisScan}|${otherScan}|${otherKind ?? ""}`;
}

interface KV {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

/** Verdicts in page storage: at most 4,000, oldest set first out, written 500 ms after the first unwritten change. */
export class VerdictStore {
  private map = new Map<string, Verdict>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly storage: KV,
    private readonly delayMs = 500,
  ) {
    try {
      const rows = JSON.parse(storage.getItem(VERDICTS_KEY) ?? "[]") as unknown;
      if (Array.isArray(rows))
        for (const r of rows)
          if (Array.isArray(r) && typeof r[0] === "string" && r[1] && typeof r[1] === "object") this.map.set(r[0], r[1] as Verdict);
    } catch {
      // A damaged store starts empty.
    }
    this.trim();
  }

  get(key: string): Verdict | undefined {
    return this.map.get(key);
  }

  get size(): number {
    return this.map.size;
  }

  set(key: string, v: Verdict): void {
    this.map.delete(key);
    this.map.set(key, v);
    this.trim();
    if (!this.timer) this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    try {
      this.storage.setItem(VERDICTS_KEY, JSON.stringify([...this.map]));
    } catch {
      // Storage full or unavailable: verdicts are recomputed next time.
    }
  }

  private trim(): void {
    while (this.map.size > VERDICTS_CAP) this.map.delete(this.map.keys().next().value as string);
  }
}

// ---- Live read progress ----

export const READ_MEMORY_KEY = "fc_tree_read_memory";

export interface ReadMemory {
  files: number;
  listMs: number;
  tailMs: number;
}

/** The progress estimate of one live read, never going down and never above 99 after the listing. */
export class ReadProgress {
  seen = 0;
  listedAt: number | null = null;
  private shown = 0;

  constructor(
    readonly memory: ReadMemory | null,
    readonly startedAt: number,
  ) {}

  event(files: number, listingDone: boolean, now: number): void {
    this.seen = Math.max(this.seen, files);
    if (listingDone && this.listedAt === null) this.listedAt = now;
  }

  /** The percentage at `now`, or null without a memory (the card then counts files). */
  percent(now: number): number | null {
    const m = this.memory;
    if (!m) return null;
    const share = m.listMs === 0 && m.tailMs === 0 ? 0.9 : Math.min(0.98, Math.max(0.5, m.listMs / (m.listMs + m.tailMs)));
    let p: number;
    if (this.listedAt === null) p = Math.min(1, m.files > 0 ? this.seen / m.files : 0) * share * 100;
    else {
      const tail = m.tailMs > 0 ? (1 - share) * Math.min(1, (now - this.listedAt) / m.tailMs) : 0;
      p = Math.min(99, (share + tail) * 100);
    }
    this.shown = Math.max(this.shown, p);
    return this.shown;
  }

  /** The memory this read leaves when it ended with files after its listing. */
  finished(now: number): ReadMemory | null {
    if (this.seen <= 0 || this.listedAt === null) return null;
    return { files: this.seen, listMs: this.listedAt - this.startedAt, tailMs: now - this.listedAt };
  }
}
