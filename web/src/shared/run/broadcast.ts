// "run://measure" between the pages: the popover owns the run model and sends its measure
// whenever it changes and on every "run://measure-request"; the library keeps the last one.
import { emit, listen } from "../shell";
import { AgentEvent, CloudEvent, NativeEvent, ReportEvent, RunEvent } from "../frame/events";
import { RunModel, type NoRunMeasure, type RunEventIn, type RunMeasure, type RunModelOptions } from "./model";

type Bus = { listen: typeof listen; emit: typeof emit };
const realBus: Bus = { listen, emit };

const SAME_FIELDS = ["driveId", "kind", "phase", "done", "total", "counts", "pct", "etaSeconds"] as const;

export function sameMeasure(a: RunMeasure | null, b: RunMeasure | null): boolean {
  if (a === null || b === null) return a === b;
  return SAME_FIELDS.every((k) => a[k] === b[k]);
}

// The payloads are checked field by field where they are read.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- each field is narrowed at its use
const obj = (p: unknown): Record<string, any> => (p && typeof p === "object" ? (p as Record<string, any>) : {});

/** The model event of one bus event, or null for events the model does not take. */
export function modelEvent(event: string, payload: unknown): RunEventIn | null {
  const p = obj(payload);
  switch (event) {
    case AgentEvent.scanStarted:
      return { type: "start", driveId: p.driveId, phases: p.phases, deep: p.deep, prev: p.prev };
    case AgentEvent.scanDone:
      return { type: "done", driveId: p.driveId };
    case AgentEvent.scanSaving:
      return { type: "saving", driveId: p.driveId, active: p.active };
    case NativeEvent.snapshotProgress:
      return { type: "snapshot", phase: p.phase, files: p.files, bytes: p.bytes };
    case NativeEvent.clipmetaProgress:
      return { type: "meta", done: p.done, total: p.total };
    case NativeEvent.thumbnailsItem:
      return { type: "thumb", done: p.done, total: p.total, weightDone: p.weightDone, weightTotal: p.weightTotal, slateOnly: p.slateOnly };
    case CloudEvent.progress:
      return { type: "cloud", driveId: p.driveId, done: p.done, total: p.total };
    case ReportEvent.progress:
      return { type: "report", driveId: p.driveId, done: p.done, total: p.total };
    case ReportEvent.active:
      return { type: "report-active", driveId: p.driveId, active: p.active === true };
    default:
      return null;
  }
}

const FED = [
  AgentEvent.scanStarted,
  NativeEvent.snapshotProgress,
  NativeEvent.clipmetaProgress,
  AgentEvent.scanSaving,
  NativeEvent.thumbnailsItem,
  CloudEvent.progress,
  ReportEvent.progress,
  ReportEvent.active,
  AgentEvent.scanDone,
];

/**
 * The popover's run-state listeners: feeds the model from the bus and broadcasts its measure.
 * `onMeasure` sees every new measure (the status item and rows follow it).
 */
export async function startRunBroadcast(
  opts: RunModelOptions & { onMeasure?: (m: RunMeasure | null) => void } = {},
  bus: Bus = realBus,
): Promise<{ model: RunModel; stop: () => Promise<void> }> {
  const model = new RunModel(opts);
  let last: RunMeasure | null = null;
  const send = () => bus.emit(RunEvent.measure, last ?? ({ driveId: null } satisfies NoRunMeasure)).catch(() => {});
  const offs = await Promise.all([
    ...FED.map((name) =>
      bus.listen(name, (e) => {
        const ev = modelEvent(name, e.payload);
        if (!ev || ("driveId" in ev && typeof ev.driveId !== "string")) return;
        const m = model.feed(ev);
        if (sameMeasure(m, last)) return;
        last = m;
        opts.onMeasure?.(m);
        void send();
      }),
    ),
    bus.listen(RunEvent.measureRequest, () => void send()),
  ]);
  return { model, stop: async () => void (await Promise.all(offs.map((off) => off()))) };
}

// ---- the library's side ----

let libraryMeasure: RunMeasure | null = null;
let subscribed: Promise<void> | null = null;
const watchers = new Set<(m: RunMeasure | null) => void>();

/** Subscribes once (on first use), then asks the popover for its current measure. */
export function followRunMeasure(bus: Bus = realBus): Promise<void> {
  if (subscribed) return subscribed;
  subscribed = bus
    .listen<RunMeasure | NoRunMeasure>(RunEvent.measure, (e) => {
      const m = e.payload && typeof e.payload === "object" && typeof e.payload.driveId === "string" ? (e.payload as RunMeasure) : null;
      libraryMeasure = m;
      for (const w of watchers) w(m);
    })
    .then(() => bus.emit(RunEvent.measureRequest))
    .catch(() => {});
  return subscribed;
}

/** The measure of one drive's run, or null when nothing runs or another drive's run does. */
export function measureFor(driveId: string | undefined, m: RunMeasure | null = libraryMeasure): RunMeasure | null {
  if (!m) return null;
  return driveId === undefined || m.driveId === driveId ? m : null;
}

export function watchRunMeasure(callback: (m: RunMeasure | null) => void): () => void {
  watchers.add(callback);
  void followRunMeasure();
  callback(libraryMeasure);
  return () => watchers.delete(callback);
}
