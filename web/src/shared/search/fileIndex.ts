// The page's index of every file path of every drive: the paths, each followed by a NUL, in flat
// texts (as stored and lower-cased, with equal offsets) with typed arrays of offsets, sizes and
// drive numbers. The texts are cut into chunks that end at a file's NUL and stay under the
// engine's string limit, each chunk with its own offsets, so that many large drives still fit.
// Building and searching run as resumable steps (generators) that the slicer drives.
import { type ClipMeta, type ParsedQuery, lowerSameLength, matchFile, metaText, scoreFile } from "./query";

export interface IndexNode {
  name: string;
  kind?: string;
  size?: number | null;
  children?: IndexNode[];
}

export interface CorpusEntry {
  driveId: string;
  label: string;
  teamId: string | null;
  tree: IndexNode | null;
  meta: Map<string, ClipMeta>;
}

export interface IndexDrive {
  driveId: string;
  label: string;
  teamId: string | null;
}

export interface Chunk {
  text: string;
  lower: string;
  /** Number of the chunk's first file. */
  first: number;
  /** Number of files in the chunk. */
  count: number;
}

export interface FileIndex {
  chunks: Chunk[];
  /** Offset of each file's path inside its chunk. */
  starts: Uint32Array;
  sizes: Float64Array;
  drive: Uint16Array;
  drives: IndexDrive[];
  meta: Map<number, { meta: ClipMeta; text: string }>;
  count: number;
}

export interface FileHit {
  driveId: string;
  driveLabel: string;
  teamId: string | null;
  path: string;
  name: string;
  size: number | null;
  meta?: ClipMeta;
  score: number;
}

/**
 * Characters a chunk may hold: far under the 2^29 characters a Chromium string can hold, and
 * small enough that joining and lower-casing one chunk is a short step of the sliced build.
 */
export const CHUNK_CHARS = 1 << 21;
export const WINDOW_CHARS = 2_097_152;
export const FLUSH_PATHS = 10_000;
export const YIELD_EVERY = 2_048;
export const MAX_HITS = 200;
export const MAX_DRIVES = 65_536;

function grow<T extends Uint32Array | Float64Array | Uint16Array>(a: T, need: number): T {
  if (need <= a.length) return a;
  const next = new (a.constructor as new (n: number) => T)(Math.max(need, a.length * 2));
  next.set(a);
  return next;
}

/**
 * Builds the index; yields every 2,048 files, after every flush and after every sealed chunk, so
 * that no step holds the page for long. `chunkChars` is the chunk limit (smaller in tests).
 */
export function* buildIndex(corpus: CorpusEntry[], chunkChars = CHUNK_CHARS): Generator<void, FileIndex> {
  let starts = new Uint32Array(1024);
  let sizes = new Float64Array(1024);
  let drive = new Uint16Array(1024);
  const drives: IndexDrive[] = [];
  const meta = new Map<number, { meta: ClipMeta; text: string }>();
  const chunks: Chunk[] = [];
  let count = 0;
  // the open chunk: flushed pieces (each lower-cased as it is flushed, so that no single step
  // lower-cases a whole chunk), the buffer of paths since the last flush, and lengths. A piece
  // ends at a NUL, so lower-casing it alone gives the same text as lower-casing the chunk.
  let pieces: string[] = [];
  let lowerPieces: string[] = [];
  let buffer: string[] = [];
  let chunkLen = 0;
  let chunkFirst = 0;
  const flush = () => {
    if (buffer.length > 0) {
      const piece = buffer.join("");
      pieces.push(piece);
      lowerPieces.push(lowerSameLength(piece));
    }
    buffer = [];
  };
  const seal = () => {
    flush();
    if (count > chunkFirst)
      chunks.push({ text: pieces.join(""), lower: lowerPieces.join(""), first: chunkFirst, count: count - chunkFirst });
    pieces = [];
    lowerPieces = [];
    chunkLen = 0;
    chunkFirst = count;
  };
  let sinceYield = 0;
  for (const entry of corpus) {
    if (!entry.tree) continue;
    if (drives.length >= MAX_DRIVES) break;
    const d = drives.length;
    drives.push({ driveId: entry.driveId, label: entry.label, teamId: entry.teamId });
    // the walk's stack as two parallel arrays (no object per node: less for the collector to do)
    const nodes: IndexNode[] = [entry.tree];
    const prefixes: string[] = [""];
    const withMeta = entry.meta.size > 0;
    while (nodes.length > 0) {
      const node = nodes.pop()!;
      const prefix = prefixes.pop()!;
      const path = prefix === "" ? node.name : prefix + "/" + node.name;
      const kids = node.children;
      if (node.kind === "directory" || (node.kind === undefined && Array.isArray(kids))) {
        for (let i = (kids?.length ?? 0) - 1; i >= 0; i--) {
          nodes.push(kids![i]);
          prefixes.push(path);
        }
        continue;
      }
      const itemLength = path.length + 1;
      if (chunkLen > 0 && chunkLen + itemLength > chunkChars) {
        seal();
        yield;
      }
      starts = grow(starts, count + 1);
      sizes = grow(sizes, count + 1);
      drive = grow(drive, count + 1);
      starts[count] = chunkLen;
      sizes[count] = typeof node.size === "number" ? node.size : NaN;
      drive[count] = d;
      if (withMeta) {
        const m = entry.meta.get(path);
        if (m) meta.set(count, { meta: m, text: metaText(m) });
      }
      buffer.push(path, "\0");
      chunkLen += itemLength;
      count++;
      // the buffer holds each path and its NUL: flushed every 10,000 paths
      if (buffer.length >= 2 * FLUSH_PATHS) {
        flush();
        sinceYield = 0;
        yield;
      } else if (++sinceYield >= YIELD_EVERY) {
        sinceYield = 0;
        yield;
      }
    }
  }
  seal();
  return { chunks, starts, sizes, drive, drives, meta, count };
}

function chunkOf(index: FileIndex, file: number): Chunk {
  let lo = 0;
  let hi = index.chunks.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (index.chunks[mid].first <= file) lo = mid;
    else hi = mid - 1;
  }
  return index.chunks[lo];
}

/** The end (offset of the NUL) of a file's path in its chunk. */
function endOf(index: FileIndex, chunk: Chunk, file: number): number {
  return file + 1 < chunk.first + chunk.count ? index.starts[file + 1] - 1 : chunk.text.length - 1;
}

/** The file whose path holds the chunk offset `at`: the greatest start not above it. */
function fileAt(index: FileIndex, chunk: Chunk, at: number): number {
  let lo = chunk.first;
  let hi = chunk.first + chunk.count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (index.starts[mid] <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function filePath(index: FileIndex, file: number): { path: string; lower: string } {
  const chunk = chunkOf(index, file);
  const s = index.starts[file];
  const e = endOf(index, chunk, file);
  return { path: chunk.text.slice(s, e), lower: chunk.lower.slice(s, e) };
}

/**
 * The files whose lower-cased path holds `word`, each once, in index order: the chunk texts are
 * scanned in windows of `windowChars` that overlap by the word's length minus one, and after a
 * hit the scan goes on past the end of that file's path. Yields after every window, every chunk and every
 * 2,048 occurrences.
 */
export function* occurrences(index: FileIndex, word: string, windowChars = WINDOW_CHARS): Generator<void, number[]> {
  const out: number[] = [];
  if (word.length === 0) return out;
  let sinceYield = 0;
  for (const chunk of index.chunks) {
    const text = chunk.lower;
    let wStart = 0;
    let pos = 0;
    while (wStart < text.length) {
      const wEnd = Math.min(text.length, wStart + windowChars);
      const window = text.slice(wStart, wEnd);
      let at = window.indexOf(word, Math.max(0, pos - wStart));
      while (at >= 0) {
        const file = fileAt(index, chunk, wStart + at);
        out.push(file);
        pos = endOf(index, chunk, file) + 1;
        if (++sinceYield >= YIELD_EVERY) {
          sinceYield = 0;
          yield;
        }
        if (pos - wStart >= window.length) break;
        at = window.indexOf(word, pos - wStart);
      }
      if (wEnd >= text.length) break;
      wStart = Math.max(pos, wEnd - (word.length - 1), wStart + 1);
      pos = Math.max(pos, wStart);
      yield;
    }
    yield;
  }
  return out;
}

/** Searches the index: at most 200 hits, best first (higher score, then shorter path). */
export function* searchIndex(index: FileIndex, q: ParsedQuery, windowChars = WINDOW_CHARS): Generator<void, FileHit[]> {
  if ((q.words.length === 0 && q.filters.length === 0) || index.count === 0) return [];
  let candidates: number[];
  if (q.words.length > 0) {
    let longest = q.words[0];
    for (const w of q.words) if (w.length > longest.length) longest = w;
    candidates = yield* occurrences(index, longest, windowChars);
    if (index.meta.size > 0) {
      const seen = new Uint8Array(index.count);
      for (const f of candidates) seen[f] = 1;
      let sinceYield = 0;
      for (const [file, m] of index.meta) {
        if (!seen[file] && m.text.includes(longest)) candidates.push(file);
        if (++sinceYield >= YIELD_EVERY) {
          sinceYield = 0;
          yield;
        }
      }
    }
  } else candidates = [...index.meta.keys()];

  // bounded min-heap of the best hits: the worst kept hit on top
  const heap: { file: number; score: number; len: number }[] = [];
  const worse = (a: { score: number; len: number }, b: { score: number; len: number }) =>
    a.score < b.score || (a.score === b.score && a.len > b.len);
  const up = (i: number) => {
    while (i > 0) {
      const p = (i - 1) >> 1;
      if (!worse(heap[i], heap[p])) break;
      [heap[i], heap[p]] = [heap[p], heap[i]];
      i = p;
    }
  };
  const down = (i: number) => {
    for (;;) {
      const l = 2 * i + 1;
      const r = l + 1;
      let m = i;
      if (l < heap.length && worse(heap[l], heap[m])) m = l;
      if (r < heap.length && worse(heap[r], heap[m])) m = r;
      if (m === i) return;
      [heap[i], heap[m]] = [heap[m], heap[i]];
      i = m;
    }
  };
  let sinceYield = 0;
  for (const file of candidates) {
    if (++sinceYield >= YIELD_EVERY) {
      sinceYield = 0;
      yield;
    }
    const { lower } = filePath(index, file);
    const metaOnly = matchFile(lower, index.meta.get(file), q);
    if (metaOnly < 0) continue;
    const item = { file, score: scoreFile(lower, q, metaOnly), len: lower.length };
    if (heap.length < MAX_HITS) {
      heap.push(item);
      up(heap.length - 1);
    } else if (worse(heap[0], item)) {
      heap[0] = item;
      down(0);
    }
  }
  heap.sort((a, b) => b.score - a.score || a.len - b.len);
  return heap.map(({ file, score }) => {
    const d = index.drives[index.drive[file]];
    const { path } = filePath(index, file);
    const size = index.sizes[file];
    const m = index.meta.get(file);
    return {
      driveId: d.driveId,
      driveLabel: d.label,
      teamId: d.teamId,
      path,
      name: path.slice(path.lastIndexOf("/") + 1),
      size: Number.isNaN(size) ? null : size,
      ...(m ? { meta: m.meta } : {}),
      score,
    };
  });
}

export interface Slicer {
  cancelled: boolean;
}

/**
 * Drives a resumable step to its end: slices of at most `sliceMs`, a zero-delay timer between
 * them; null when the flag was set (a newer request took over). A slice ends early when a step
 * as long as the recent longest (an estimate that decays by a tenth per step, so one outlier is
 * soon forgotten) would no longer fit in it: slices keep to their time instead of overrunning it
 * by a whole step.
 */
export function runSliced<T>(steps: Generator<void, T>, token: Slicer, sliceMs = 12): Promise<T | null> {
  let recent = 0;
  return new Promise((resolve, reject) => {
    const slice = () => {
      if (token.cancelled) return resolve(null);
      const until = performance.now() + sliceMs;
      try {
        for (;;) {
          const t0 = performance.now();
          const r = steps.next();
          if (r.done) return resolve(token.cancelled ? null : r.value);
          if (token.cancelled) return resolve(null);
          const now = performance.now();
          recent = Math.max(now - t0, recent * 0.9);
          if (now + recent >= until) break;
        }
      } catch (e) {
        return reject(e);
      }
      setTimeout(slice, 0);
    };
    setTimeout(slice, 0);
  });
}
