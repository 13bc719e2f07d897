// Estimates the time left of a run from its progress samples, with a hysteresis so that the
// shown estimate counts down smoothly instead of jumping with every sample.
import { realClock, type Clock } from "../frame/clock";

const WINDOW_MS = 12_000;
const MIN_SPAN_MS = 3_000;
const BLEND_MS = 15_000;
const STEADY_SHARE = 0.2;
const STEADY_FLOOR_S = 30;

interface Sample {
  t: number;
  v: number;
}

export class EtaTracker {
  private samples: Sample[] = [];
  private anchor: Sample | null = null;
  private shown: { eta: number; time: number } | null = null;

  constructor(private readonly clock: Clock = realClock) {}

  reset(): void {
    this.samples = [];
    this.anchor = null;
    this.shown = null;
  }

  /** Adds a sample; answers the estimate in seconds, or null while there is none. */
  feed(value: number, total: number): number | null {
    const now = this.clock.now();
    const s = { t: now, v: value };
    if (!this.anchor) this.anchor = s;
    this.samples.push(s);
    while (this.samples.length > 2 && now - this.samples[0].t > WINDOW_MS) this.samples.shift();
    const sinceAnchor = now - this.anchor.t;
    if (sinceAnchor < MIN_SPAN_MS) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const span = (last.t - first.t) / 1000;
    const recent = span > 0 ? (last.v - first.v) / span : 0;
    const overall = (value - this.anchor.v) / (sinceAnchor / 1000);
    const d = Math.min(1, Math.max(0.3, BLEND_MS / sinceAnchor));
    const rate = recent <= 0 ? overall : d * recent + (1 - d) * overall;
    if (!(rate > 0)) return null;
    const estimate = Math.max(0, total - value) / rate;
    if (this.shown) {
      const counted = Math.max(0, this.shown.eta - (now - this.shown.time) / 1000);
      if (Math.abs(estimate - counted) <= STEADY_SHARE * Math.max(counted, STEADY_FLOOR_S)) {
        this.shown = { eta: counted, time: now };
        return counted;
      }
    }
    this.shown = { eta: estimate, time: now };
    return estimate;
  }
}

/** An estimator that starts afresh at every phase change and repeats itself on unchanged input. */
export class PhaseEta {
  private readonly tracker: EtaTracker;
  private phase: string | null = null;
  private lastInput: { v: number; t: number } | null = null;
  private last: number | null = null;

  constructor(clock: Clock = realClock) {
    this.tracker = new EtaTracker(clock);
  }

  reset(): void {
    this.tracker.reset();
    this.phase = null;
    this.lastInput = null;
    this.last = null;
  }

  feed(phase: string, value: number, total: number): number | null {
    if (phase !== this.phase) {
      this.reset();
      this.phase = phase;
    } else if (this.lastInput && this.lastInput.v === value && this.lastInput.t === total) {
      return this.last;
    }
    this.lastInput = { v: value, t: total };
    this.last = this.tracker.feed(value, total);
    return this.last;
  }
}

/** "under a minute", "12 min", "1h 2m" or "1h". */
export function formatEta(seconds: number): string {
  if (seconds < 60) return "under a minute";
  const m = Math.round(seconds / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return rest === 0 ? `${h}h` : `${h}h ${rest}m`;
}
