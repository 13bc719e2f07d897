// The one copy run of the front end: its state, how native progress moves it, and the
// "backupcopy://run" event both windows follow (at most one per 250 ms between pieces).
import { realClock, type Clock } from "../frame/clock";
import { LiveEstimate, SmoothedEta, type LivePiece } from "./estimate";

export type RunPhase = "start" | "copy" | "verify" | "reorganise";

export interface RunState {
  active: boolean;
  driveId: string;
  ownerKey: string;
  label: string;
  readBack: boolean;
  piece: number;
  pieces: number;
  pieceLabel: string;
  phase: RunPhase;
  current: string;
  pieceBytesDone: number;
  pieceFilesDone: number;
  bytesDone: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
  foldersDone: number;
  foldersTotal: number;
  fraction: number;
  etaSecs: number | null;
  startedAt: number;
}

/** One "backupcopy://progress" payload of the native copy or re-arrangement. */
export interface CopyProgress {
  phase?: string;
  current?: string;
  bytes_done?: number;
  bytes_total?: number;
  files_done?: number;
  files_total?: number;
  bytes_verified?: number;
  files_written?: number;
}

export const RUN_EVENT_MS = 250;
export const BUSY_TEXT = "Another copy is still running. Wait for it to finish, then copy.";

export interface PlannedPiece extends LivePiece {
  label: string;
}

/** (earlier bytes × m + done + verified) ÷ (all bytes × m), m = 2 with read-back, clamped 0…1. */
export function runFraction(earlierBytes: number, done: number, verified: number, total: number, readBack: boolean): number {
  const m = readBack ? 2 : 1;
  if (!(total > 0)) return 0;
  const f = (earlierBytes * m + done + (readBack ? verified : 0)) / (total * m);
  return Math.min(1, Math.max(0, Number.isFinite(f) ? f : 0));
}

export class CopyRun {
  state: RunState;
  private pieces: PlannedPiece[];
  private est: LiveEstimate;
  private smooth = new SmoothedEta();
  private lastSent = -Infinity;
  private pending: ReturnType<Clock["setTimeout"]> | null = null;
  private earlierBytes = 0;
  private earlierFiles = 0;
  private ended = false;

  constructor(
    o: { driveId: string; ownerKey: string; label: string; readBack: boolean; pieces: PlannedPiece[]; etaSecs: number | null },
    private readonly send: (s: RunState | { active: false }) => void,
    private readonly clock: Clock = realClock,
  ) {
    this.pieces = o.pieces;
    this.est = new LiveEstimate(o.pieces, o.readBack);
    const eta = o.etaSecs !== null && Number.isFinite(o.etaSecs) ? o.etaSecs : null;
    this.state = {
      active: true,
      driveId: o.driveId,
      ownerKey: o.ownerKey,
      label: o.label,
      readBack: o.readBack,
      piece: 0,
      pieces: o.pieces.length,
      pieceLabel: o.pieces[0]?.label ?? "",
      phase: "start",
      current: "",
      pieceBytesDone: 0,
      pieceFilesDone: 0,
      bytesDone: 0,
      bytesTotal: o.pieces.reduce((a, p) => a + p.bytes, 0),
      filesDone: 0,
      filesTotal: o.pieces.reduce((a, p) => a + p.files, 0),
      foldersDone: 0,
      foldersTotal: 0,
      fraction: 0,
      etaSecs: eta,
      startedAt: clock.now(),
    };
    this.emit(true);
  }

  private secs(): number {
    return (this.clock.now() - this.state.startedAt) / 1000;
  }

  /** Moves to piece k: phase "copy", the earlier pieces' counts, a fresh estimate. */
  enterPiece(k: number): void {
    this.earlierBytes = this.pieces.slice(0, k).reduce((a, p) => a + p.bytes, 0);
    this.earlierFiles = this.pieces.slice(0, k).reduce((a, p) => a + p.files, 0);
    this.est.enterPiece(k, this.secs());
    Object.assign(this.state, {
      piece: k,
      pieceLabel: this.pieces[k]?.label ?? "",
      phase: "copy",
      pieceBytesDone: 0,
      pieceFilesDone: 0,
      bytesDone: this.earlierBytes,
      filesDone: this.earlierFiles,
      fraction: runFraction(this.earlierBytes, 0, 0, this.state.bytesTotal, this.state.readBack),
      etaSecs: this.smooth.next(this.est.update(this.secs(), 0, 0, 0), this.secs()),
    });
    this.emit(true);
  }

  /** Applies one native progress payload. */
  progress(p: CopyProgress): void {
    if (this.ended) return;
    const s = this.state;
    if (p.phase === "reorganise") {
      s.phase = "reorganise";
      s.foldersDone = p.files_done ?? 0;
      s.foldersTotal = p.files_total ?? 0;
      s.current = p.current ?? "";
      this.emit(false);
      return;
    }
    const piece = this.pieces[s.piece];
    if (piece && (p.files_total ?? 0) > 0) {
      const oldBytes = piece.bytes;
      const oldFiles = piece.files;
      piece.bytes = p.bytes_total ?? piece.bytes;
      piece.files = p.files_total!;
      s.bytesTotal += piece.bytes - oldBytes;
      s.filesTotal += piece.files - oldFiles;
    }
    const done = p.bytes_done ?? 0;
    const verified = p.bytes_verified ?? (s.readBack ? done : 0);
    s.phase = p.phase === "verify" ? "verify" : "copy";
    s.current = p.current ?? s.current;
    s.pieceBytesDone = done;
    s.pieceFilesDone = p.files_done ?? 0;
    s.bytesDone = this.earlierBytes + done;
    s.filesDone = this.earlierFiles + (p.files_done ?? 0);
    s.fraction = runFraction(this.earlierBytes, done, verified, s.bytesTotal, s.readBack);
    s.etaSecs = this.smooth.next(this.est.update(this.secs(), done, p.files_written ?? p.files_done ?? 0, verified), this.secs());
    this.emit(false);
  }

  /** Ends the run: {active: false} is sent at once. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    if (this.pending !== null) this.clock.clearTimeout(this.pending);
    this.pending = null;
    this.state.active = false;
    this.send({ active: false });
  }

  private emit(now: boolean): void {
    if (this.ended) return;
    const t = this.clock.now();
    if (now || t - this.lastSent >= RUN_EVENT_MS) {
      if (this.pending !== null) this.clock.clearTimeout(this.pending);
      this.pending = null;
      this.lastSent = t;
      this.send({ ...this.state });
      return;
    }
    if (this.pending !== null) return;
    this.pending = this.clock.setTimeout(
      () => {
        this.pending = null;
        if (this.ended) return;
        this.lastSent = this.clock.now();
        this.send({ ...this.state });
      },
      RUN_EVENT_MS - (t - this.lastSent),
    );
  }
}
