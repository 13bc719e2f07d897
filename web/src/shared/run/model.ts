// The one model of the drive run in progress: fed by the scan runner's events, the native
// progress events, stills capture, cloud stills sync and drive reports, it answers one measure
// (overall percentage, phase, counts, time left) that every view shows.
import { realClock, type Clock } from "../frame/clock";
import { PhaseEta } from "./eta";

export type RunKind = "scan" | "report" | "sync";
export type PhaseKey = "walk" | "hash" | "meta" | "save" | "capture" | "report" | "sync";

export interface RunState {
  driveId: string;
  kind: RunKind;
  deep: boolean;
  phases: string[] | null;
  prev: { files: number; bytes: number } | null;
  walk: { files: number; bytes: number };
  key: PhaseKey | null;
  slate: boolean;
  done: number;
  total: number;
  wDone: number;
  wTotal: number;
  floor: number | null;
  floorKey: PhaseKey | null;
}

export interface RunMeasure {
  driveId: string;
  kind: RunKind;
  phase: string;
  done: number;
  total: number;
  counts: string;
  pct: number | null;
  etaSeconds: number | null;
}

export type NoRunMeasure = { driveId: null };

/** One model event, named after its source. */
export type RunEventIn =
  | { type: "start"; driveId: string; phases?: unknown; deep?: unknown; prev?: unknown }
  | { type: "done"; driveId: string }
  | { type: "report-active"; driveId: string; active: boolean }
  | { type: "snapshot"; phase?: string; files?: number; bytes?: number }
  | { type: "meta"; done?: number; total?: number }
  | { type: "saving"; driveId: string; active?: boolean }
  | { type: "thumb"; done?: number; total?: number; weightDone?: number; weightTotal?: number; slateOnly?: boolean }
  | { type: "cloud"; driveId: string; done?: number; total?: number }
  | { type: "report"; driveId: string; done?: number; total?: number };

const ORDER: PhaseKey[] = ["walk", "hash", "meta", "save", "capture", "report", "sync"];
const WEIGHTS: Record<string, number> = {
  walk: 3,
  index: 3,
  hash: 60,
  verify: 60,
  meta: 10,
  save: 1,
  capture: 8,
  slate: 8,
  sync: 5,
  fetch: 5,
};
const DISPLAY_TO_KEY: Record<string, string> = { index: "walk", verify: "hash", slate: "capture" };

const order = (k: PhaseKey | null) => (k === null ? -1 : ORDER.indexOf(k));
const weight = (p: string) => WEIGHTS[p] ?? 1;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface RunModelOptions {
  clock?: Clock;
  /** The task channel's deep flag, for a start event that does not say. */
  taskChannelDeep?: () => boolean;
}

export class RunModel {
  private state: RunState | null = null;
  private measure: RunMeasure | null = null;
  private readonly eta: PhaseEta;
  private readonly taskChannelDeep: () => boolean;

  constructor(opts: RunModelOptions = {}) {
    this.eta = new PhaseEta(opts.clock ?? realClock);
    this.taskChannelDeep = opts.taskChannelDeep ?? (() => false);
  }

  run(): Readonly<RunState> | null {
    return this.state;
  }

  current(): RunMeasure | null {
    return this.measure;
  }

  /** Applies one event; answers the measure after it (null while no run). */
  feed(ev: RunEventIn): RunMeasure | null {
    const before = this.state;
    this.apply(ev);
    const s = this.state;
    if (!s) {
      if (before) this.eta.reset();
      this.measure = null;
      return null;
    }
    if (ev.type === "start" || !before || before.driveId !== s.driveId) this.eta.reset();
    this.measure = this.measureOf(s);
    return this.measure;
  }

  private apply(ev: RunEventIn): void {
    const s = this.state;
    switch (ev.type) {
      case "start": {
        const prev = ev.prev as { files?: unknown; bytes?: unknown } | null | undefined;
        const prevFiles = num(prev?.files);
        this.state = this.fresh(ev.driveId, s && s.kind === "report" && s.driveId === ev.driveId ? "report" : "scan", {
          phases: Array.isArray(ev.phases) ? ev.phases.filter((p): p is string => typeof p === "string") : null,
          deep: typeof ev.deep === "boolean" ? ev.deep : this.taskChannelDeep(),
          prev: prevFiles > 0 ? { files: prevFiles, bytes: num(prev?.bytes) } : null,
        });
        return;
      }
      case "done":
        if (s && s.driveId === ev.driveId) this.state = null;
        return;
      case "report-active":
        if (ev.active) {
          if (!s) this.state = this.fresh(ev.driveId, "report", {});
        } else if (s && s.kind === "report" && s.driveId === ev.driveId) {
          this.state = null;
        }
        return;
      case "snapshot": {
        if (!s || s.kind !== "scan") return;
        const files = num(ev.files);
        const bytes = num(ev.bytes);
        const hashing = ev.phase === "hash";
        if (!hashing && order(s.key) <= order("walk")) s.walk = { files, bytes };
        if (hashing) {
          this.advance(s, "hash", files, s.walk.files, bytes, s.walk.bytes > 0 ? s.walk.bytes : (s.prev?.bytes ?? 0));
        } else {
          this.advance(s, "walk", files, 0, files, s.deep ? 0 : (s.prev?.files ?? 0));
        }
        return;
      }
      case "meta":
        if (s && s.kind === "scan") this.advance(s, "meta", num(ev.done), num(ev.total), num(ev.done), num(ev.total));
        return;
      case "saving":
        if (s && ev.active !== false && s.driveId === ev.driveId) this.advance(s, "save", 0, 0, 0, 0);
        return;
      case "thumb": {
        if (!s) return;
        const done = num(ev.done);
        const total = num(ev.total);
        this.advance(
          s,
          "capture",
          done,
          total,
          ev.weightDone !== undefined ? num(ev.weightDone) : done,
          ev.weightTotal !== undefined ? num(ev.weightTotal) : total,
        );
        if (ev.slateOnly === true && s.key === "capture") s.slate = true;
        return;
      }
      case "cloud": {
        const done = num(ev.done);
        const total = num(ev.total);
        let run = s;
        if (!run) {
          if (!(done < total)) return;
          run = this.state = this.fresh(ev.driveId, "sync", {});
        }
        if (run.driveId !== ev.driveId) return;
        if (done >= total) {
          if (run.kind === "sync") this.state = null;
          return;
        }
        this.advance(run, "sync", done, total, done, total);
        return;
      }
      case "report":
        if (s && s.driveId === ev.driveId) this.advance(s, "report", num(ev.done), num(ev.total), num(ev.done), num(ev.total));
        return;
    }
  }

  private fresh(driveId: string, kind: RunKind, o: Partial<Pick<RunState, "phases" | "deep" | "prev">>): RunState {
    return {
      driveId,
      kind,
      deep: o.deep ?? false,
      phases: o.phases ?? null,
      prev: o.prev ?? null,
      walk: { files: 0, bytes: 0 },
      key: null,
      slate: false,
      done: 0,
      total: 0,
      wDone: 0,
      wTotal: 0,
      floor: null,
      floorKey: null,
    };
  }

  private advance(s: RunState, k: PhaseKey, done: number, total: number, wDone: number, wTotal: number): void {
    if (order(k) < order(s.key)) return;
    if (k === s.key && total === s.total && wTotal === s.wTotal) {
      s.done = Math.max(s.done, done);
      s.wDone = Math.max(s.wDone, wDone);
    } else {
      s.done = done;
      s.total = total;
      s.wDone = wDone;
      s.wTotal = wTotal;
    }
    s.key = k;
  }

  private measureOf(s: RunState): RunMeasure {
    const raw = percentage(s);
    let pct = raw;
    if (raw !== null) {
      if (s.key === s.floorKey && s.floor !== null) {
        s.floor = Math.max(s.floor, raw);
        pct = Math.max(raw, s.floor);
      } else {
        s.floor = raw;
        s.floorKey = s.key;
      }
    }
    return {
      driveId: s.driveId,
      kind: s.kind,
      phase: displayPhase(s),
      done: s.done,
      total: s.total,
      counts: countsText(s),
      pct,
      etaSeconds: this.estimate(s),
    };
  }

  private estimate(s: RunState): number | null {
    if (s.key === null || s.key === "save" || !(s.wTotal > 0)) return null;
    if (s.key === "walk" && (s.deep || !s.prev || !(s.walk.files < s.prev.files))) return null;
    const eta = this.eta.feed(s.key, s.wDone, s.wTotal);
    return eta === null ? null : Math.round(eta);
  }
}

export function displayPhase(s: Pick<RunState, "key" | "deep" | "slate">): string {
  switch (s.key) {
    case null:
      return "start";
    case "walk":
      return s.deep ? "verify" : "index";
    case "hash":
      return "verify";
    case "capture":
      return s.slate ? "slate" : "capture";
    default:
      return s.key;
  }
}

function fraction(s: RunState): number | null {
  if (s.key === null || s.key === "save" || (s.key === "walk" && s.deep)) return null;
  return s.wTotal > 0 ? Math.min(1, s.wDone / s.wTotal) : null;
}

/** The overall percentage across the run's phases, before the floor. */
export function percentage(s: RunState): number | null {
  const f = fraction(s);
  const phases = s.phases ?? [];
  const at = s.key === null ? -1 : phases.findIndex((p) => (DISPLAY_TO_KEY[p] ?? p) === s.key);
  if (at >= 0) {
    const all = phases.reduce((sum, p) => sum + weight(p), 0);
    const before = phases.slice(0, at).reduce((sum, p) => sum + weight(p), 0);
    const pct = Math.round(((before + weight(phases[at]) * (f ?? 0)) / all) * 100);
    return Math.min(100, Math.max(0, pct));
  }
  return f === null ? null : Math.min(100, Math.round(f * 100));
}

export function countsText(s: Pick<RunState, "key" | "done" | "total">): string {
  const n = (v: number) => v.toLocaleString();
  switch (s.key) {
    case "hash":
      return s.total > 0 ? `${n(s.done)} of ${n(s.total)} files` : `${n(s.done)} files`;
    case "walk":
      return s.done > 0 ? `${n(s.done)} files` : "";
    case "save":
    case null:
      return "";
    default:
      return s.total > 0 ? `${n(s.done)} / ${n(s.total)}` : s.done > 0 ? n(s.done) : "";
  }
}
