// How long a copy takes: rates from sampled reads and from what earlier copies taught, the
// estimate and its wording, the rates a finished copy teaches, and the live time left.

export const SSD_READ_BPS = 500_000_000;
export const HDD_READ_BPS = 150_000_000;
export const RATES_KEY = "fc.copyRates.v1";
export const RATES_MAX_KEYS = 60;

export interface LearnedRate {
  writeBps: number;
  verifyBps: number | null;
  perFileSecs: number | null;
  samePair: boolean;
  runs: number;
  at: string;
}
export type RateStore = Record<string, LearnedRate>;

export function pairKey(sourceId: string, destId: string): string {
  return `${sourceId}>${destId}`;
}
export function anySourceKey(destId: string): string {
  return `>${destId}`;
}

export interface DriveRate {
  bps: number;
  measured: boolean;
  solidState: boolean;
}

/** A drive's read rate: its sample, else the default of its kind (unmeasured). */
export function driveRate(sampleBps: number | null | undefined, solidState: boolean | null | undefined): DriveRate {
  if (sampleBps && Number.isFinite(sampleBps) && sampleBps > 0) return { bps: sampleBps, measured: true, solidState: !!solidState };
  return { bps: solidState ? SSD_READ_BPS : HDD_READ_BPS, measured: false, solidState: !!solidState };
}

export type EstimateBasis = "learned" | "measured" | "guess";

export interface PieceRates {
  writeBps: number;
  verifyBps: number;
  perFileSecs: number;
  sourceBound: boolean;
  basis: EstimateBasis;
}

/** The planned rates of one piece (source drive → destination drive). */
export function pieceRates(src: DriveRate, dst: DriveRate, pair: LearnedRate | undefined, any: LearnedRate | undefined): PieceRates {
  const overhead = dst.solidState ? 0.003 : 0.02;
  const learned = pair ?? any;
  const perFileSecs = learned?.perFileSecs ?? overhead;
  let writeBps: number;
  let sourceBound = false;
  if (pair) writeBps = pair.writeBps;
  else if (any) {
    writeBps = Math.min(src.bps, any.writeBps);
    sourceBound = src.bps < any.writeBps;
  } else {
    writeBps = Math.min(src.bps, 0.8 * dst.bps);
    sourceBound = src.bps < 0.8 * dst.bps;
  }
  const verifyBps = learned?.verifyBps ?? dst.bps;
  const basis: EstimateBasis = learned ? "learned" : src.measured && dst.measured ? "measured" : "guess";
  return { writeBps, verifyBps, perFileSecs, sourceBound, basis };
}

export interface PieceEstimate {
  copySecs: number;
  readBackSecs: number;
}

export function estimatePiece(bytes: number, files: number, r: PieceRates): PieceEstimate {
  return { copySecs: bytes / r.writeBps + files * r.perFileSecs, readBackSecs: bytes / r.verifyBps };
}

/** A plan's estimate over its pieces (pieces with no bytes skipped). */
export function estimatePlan(
  pieces: readonly { bytes: number; files: number; rates: PieceRates }[],
): PieceEstimate & { basis: EstimateBasis } {
  let copySecs = 0;
  let readBackSecs = 0;
  let basis: EstimateBasis = "learned";
  const rank = { learned: 0, measured: 1, guess: 2 };
  for (const p of pieces) {
    if (p.bytes <= 0) continue;
    const e = estimatePiece(p.bytes, p.files, p.rates);
    copySecs += e.copySecs;
    readBackSecs += e.readBackSecs;
    if (rank[p.rates.basis] > rank[basis]) basis = p.rates.basis;
  }
  return { copySecs, readBackSecs, basis };
}

/** "under a minute", "{n} min" in tens, "{n} h" / "{n} h 30 min" in halves. */
export function estimateWords(secs: number): string {
  if (!Number.isFinite(secs) || secs < 60) return "under a minute";
  if (secs < 3600) {
    const m = Math.max(10, Math.round(secs / 600) * 10);
    return m >= 60 ? "1 h" : `${m} min`;
  }
  const halves = Math.round(secs / 1800);
  const h = Math.floor(halves / 2);
  return halves % 2 ? `${h} h 30 min` : `${h} h`;
}

/** The estimate line: "about"/"roughly" and the wording. */
export function estimateText(secs: number, basis: EstimateBasis): string {
  return `${basis === "guess" ? "roughly" : "about"} ${estimateWords(secs)}`;
}

export function readBackText(secs: number): string {
  return secs < 60 ? "Read-back adds under a minute" : `Read-back adds ${estimateWords(secs)}`;
}

export function basisText(basis: EstimateBasis): string {
  return basis === "learned"
    ? "From the last copy to this drive"
    : basis === "measured"
      ? "From a sample read of each drive"
      : "A guess: a drive gave nothing to sample";
}

// ---- Learning after a copy ----

export interface CopyTimings {
  wall_ms?: number;
  write_wall_ms?: number;
  finish_wall_ms?: number;
  read_ms?: number;
  write_ms?: number;
  hash_ms?: number;
  file_sync_ms?: number;
  batch_sync_ms?: number;
  read_back_ms?: number;
  open_ms?: number;
  rename_ms?: number;
  metadata_ms?: number;
  emit_ms?: number;
  plan_ms?: number;
  workers?: number;
  files?: number;
  bytes?: number;
}

export interface Lesson {
  writeBps: number;
  verifyBps: number | null;
  perFileSecs: number | null;
}

/** What one finished copy teaches, or null when it was too small, too short or cancelled. */
export function lessonOf(o: {
  cancelled: boolean;
  bytes: number;
  files: number;
  readBack: boolean;
  timings?: CopyTimings | null;
}): Lesson | null {
  const t = o.timings;
  if (o.cancelled || !t || t.write_wall_ms === undefined || t.finish_wall_ms === undefined) return null;
  const took = t.wall_ms ?? t.write_wall_ms + t.finish_wall_ms;
  if (o.bytes < 256_000_000 || o.files < 1 || took < 8000) return null;
  const w = t.write_wall_ms / 1000;
  const f = t.finish_wall_ms / 1000;
  const sum = (t.read_ms ?? 0) + (t.write_ms ?? 0) + (t.hash_ms ?? 0) + (t.file_sync_ms ?? 0);
  const d = sum === 0 ? 1 : sum / (sum + (t.open_ms ?? 0));
  const writeBps = o.bytes / Math.max(0.001, w * d);
  let perFile = (w * (1 - d)) / o.files;
  let verifyBps: number | null = null;
  if (o.readBack && (t.read_back_ms ?? 0) > 0) {
    const rb = t.read_back_ms!;
    const r = rb / (rb + (t.rename_ms ?? 0) + (t.metadata_ms ?? 0));
    verifyBps = o.bytes / Math.max(0.001, f * r);
    perFile += (f * (1 - r)) / o.files;
  } else perFile += f / o.files;
  return { writeBps, verifyBps, perFileSecs: o.files >= 50 ? perFile : null };
}

const avg = (a: number | null | undefined, b: number | null): number | null =>
  b === null ? (a ?? null) : a === null || a === undefined ? b : (a + b) / 2;

/** Folds a lesson into both keys of the pair and trims the store to 60 keys (oldest `at` first). */
export function learnRates(store: RateStore, sourceId: string, destId: string, lesson: Lesson, destSolid: boolean, now: Date): RateStore {
  const out: RateStore = { ...store };
  for (const [key, samePair] of [
    [pairKey(sourceId, destId), true],
    [anySourceKey(destId), false],
  ] as const) {
    const old = out[key];
    out[key] = {
      writeBps: avg(old?.writeBps, lesson.writeBps)!,
      verifyBps: avg(old?.verifyBps, lesson.verifyBps),
      perFileSecs: avg(old?.perFileSecs, lesson.perFileSecs) ?? (destSolid ? 0.003 : 0.02),
      samePair,
      runs: (old?.runs ?? 0) + 1,
      at: now.toISOString(),
    };
  }
  const keys = Object.keys(out);
  if (keys.length > RATES_MAX_KEYS) {
    keys.sort((a, b) => Date.parse(out[a].at) - Date.parse(out[b].at));
    for (const k of keys.slice(0, keys.length - RATES_MAX_KEYS)) delete out[k];
  }
  return out;
}

export function readRates(storage: Pick<Storage, "getItem"> | null | undefined): RateStore {
  try {
    const doc = JSON.parse(storage?.getItem(RATES_KEY) ?? "{}");
    return doc && typeof doc === "object" && !Array.isArray(doc) ? (doc as RateStore) : {};
  } catch {
    return {};
  }
}

export function writeRates(storage: Pick<Storage, "setItem"> | null | undefined, store: RateStore): void {
  try {
    storage?.setItem(RATES_KEY, JSON.stringify(store));
  } catch {
    // rates are only a hint
  }
}

// ---- Live time left ----

interface Point {
  t: number;
  bytes: number;
  files: number;
}

/** A rate tracker over one piece's writing or reading back. */
export class RateTracker {
  private pts: Point[] = [];
  constructor(private readonly perFileSecs: number) {}

  add(t: number, bytes: number, files: number): void {
    this.pts.push({ t, bytes, files });
    while (this.pts.length > 2 && this.pts[this.pts.length - 1].t - this.pts[1].t > 90) this.pts.shift();
  }

  get elapsed(): number {
    return this.pts.length ? this.pts[this.pts.length - 1].t : 0;
  }

  /** Bytes per second over the piece and the window, or null while no time has passed. */
  rate(): number | null {
    const last = this.pts[this.pts.length - 1];
    if (!last || !(last.t > 0)) return null;
    const over = (bytes: number, time: number, files: number) =>
      time > 0 ? bytes / Math.max(0.2 * time, time - files * this.perFileSecs) : null;
    const whole = over(last.bytes, last.t, last.files);
    if (whole === null) return null;
    if (last.t <= 90 || this.pts.length < 2) return whole;
    const w0 = this.pts[0];
    const win = over(last.bytes - w0.bytes, last.t - w0.t, last.files - w0.files);
    return win === null ? whole : (whole + win) / 2;
  }

  /** The tracker's rate blended with the planned one by t² ÷ (t² + 400). */
  blended(planned: number): number {
    const r = this.rate();
    if (r === null || !Number.isFinite(r)) return planned;
    const t = this.elapsed;
    const w = (t * t) / (t * t + 400);
    return w * r + (1 - w) * planned;
  }
}

export interface LivePiece {
  bytes: number;
  files: number;
  rates: PieceRates;
}

/** The live estimate of a run over its pieces; remaining seconds or null when not finite. */
export class LiveEstimate {
  private write: RateTracker;
  private verify: RateTracker;
  private start = 0;
  private pieceIndex = 0;
  constructor(
    private readonly pieces: readonly LivePiece[],
    private readonly readBack: boolean,
  ) {
    this.write = new RateTracker(pieces[0]?.rates.perFileSecs ?? 0);
    this.verify = new RateTracker(0);
  }

  enterPiece(k: number, t: number): void {
    this.pieceIndex = k;
    this.start = t;
    this.write = new RateTracker(this.pieces[k]?.rates.perFileSecs ?? 0);
    this.verify = new RateTracker(0);
  }

  /** Remaining seconds after a progress report at time t (seconds), or null. */
  update(t: number, bytesDone: number, filesWritten: number, bytesVerified: number): number | null {
    const p = this.pieces[this.pieceIndex];
    if (!p) return null;
    const el = t - this.start;
    this.write.add(el, bytesDone, filesWritten);
    if (this.readBack) this.verify.add(el, bytesVerified, 0);
    const wr = this.write.blended(p.rates.writeBps);
    const vr = this.verify.blended(p.rates.verifyBps);
    let left = Math.max(0, p.bytes - bytesDone) / wr + Math.max(0, p.files - filesWritten) * p.rates.perFileSecs;
    if (this.readBack) left += Math.max(0, p.bytes - bytesVerified) / vr;
    let scale = 1;
    if (p.rates.sourceBound && el >= 30) scale = Math.min(1.5, Math.max(0.25, wr / p.rates.writeBps));
    for (const later of this.pieces.slice(this.pieceIndex + 1)) {
      if (later.bytes <= 0) continue;
      const w = later.rates.sourceBound ? later.rates.writeBps * scale : later.rates.writeBps;
      left += later.bytes / w + later.files * later.rates.perFileSecs + (this.readBack ? later.bytes / later.rates.verifyBps : 0);
    }
    return Number.isFinite(left) ? left : null;
  }
}

/** The shown time left: eases toward a near estimate, jumps to a far one. */
export class SmoothedEta {
  private shown: number | null = null;
  private at = 0;
  next(estimate: number | null, t: number): number | null {
    if (estimate === null || !Number.isFinite(estimate)) return this.shown === null ? null : this.decayed(t);
    if (this.shown === null) {
      this.shown = estimate;
      this.at = t;
      return estimate;
    }
    const dt = Math.max(0, t - this.at);
    const prev = Math.max(this.shown - dt, 60);
    this.shown = Math.abs(estimate - prev) <= 0.33 * prev ? prev + (estimate - prev) * (1 - Math.exp(-dt / 8)) : estimate;
    this.at = t;
    return this.shown;
  }
  private decayed(t: number): number {
    return Math.max(0, this.shown! - Math.max(0, t - this.at));
  }
}

/** The copy row's time left, or null under a minute. */
export function timeLeftText(secs: number | null): string | null {
  if (secs === null || !Number.isFinite(secs) || secs < 60) return null;
  const m = secs / 60;
  let mins: number;
  if (m < 10) mins = Math.max(1, Math.round(m));
  else if (m < 57.5) mins = Math.round(m / 5) * 5;
  else if (m < 600) mins = Math.round(m / 10) * 10;
  else mins = Math.round(m / 30) * 30;
  if (mins < 60) return `${mins} min left`;
  const h = Math.floor(mins / 60);
  const r = mins % 60;
  return r ? `${h} h ${r} min left` : `${h} h left`;
}
