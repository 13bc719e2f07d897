// The level's entrance: its simulation, in a worker when one starts, and the worker that draws it
// onto a canvas of the map's own while the page's canvas keeps the labels over it.
import type { Category } from "./types";
import type { Level } from "./layout";
import { type SimInput, simulateEntrance } from "./sim";
import type { FromEntranceWorker, ToEntranceWorker } from "./entrance.worker";

/**
 * Runs the entrance in a worker when one starts, else on the page; calls back with each step.
 * With a port, the worker also sends each step there (to the worker that draws the entrance).
 */
export function runEntrance(
  input: SimInput,
  onFrame: (step: number, xy: Float64Array) => void,
  port?: MessagePort,
): { stop: () => void; inWorker: boolean } {
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./sim.worker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = null;
  }
  if (worker) {
    const w = worker;
    w.onmessage = (e: MessageEvent<{ step: number; xy: Float64Array }>) => onFrame(e.data.step, e.data.xy);
    w.onerror = () => w.terminate();
    w.postMessage({ id: 1, input, port }, port ? [port] : []);
    return { stop: () => w.terminate(), inWorker: true };
  }
  let cancelled = false;
  const frames: Float64Array[] = [];
  simulateEntrance(input, (_s, xy) => frames.push(xy));
  frames.forEach((xy, i) => setTimeout(() => !cancelled && onFrame(i, xy), 0));
  return {
    stop: () => {
      cancelled = true;
    },
    inWorker: false,
  };
}

/** Whether the page can hand a canvas to a worker to draw on (WebKitGTK's may not). */
export const canDrawOffPage = () =>
  typeof Worker !== "undefined" &&
  typeof OffscreenCanvas !== "undefined" &&
  typeof HTMLCanvasElement !== "undefined" &&
  "transferControlToOffscreen" in HTMLCanvasElement.prototype;

/**
 * The worker that draws entrances onto a canvas of the map's own, stacked under the page's
 * canvas and shown only while it draws. It is started with the first entrance; once it fails
 * (no worker, or no 2D context in it) the page draws every entrance itself.
 */
export class EntranceDrawer {
  private worker: Worker | null = null;
  failed = false;
  private nextId = 1;
  private running: { id: number; on: EntranceEvents } | null = null;
  constructor(private readonly canvas: HTMLCanvasElement) {}

  /** Starts drawing an entrance, its canvas still hidden; false when it cannot (the page draws it then). */
  start(m: Omit<Extract<ToEntranceWorker, { kind: "start" }>, "kind" | "id">, cssW: number, cssH: number, on: EntranceEvents): boolean {
    if (this.failed) return false;
    if (!this.worker) {
      try {
        const w = new Worker(new URL("./entrance.worker.ts", import.meta.url), { type: "module" });
        const off = this.canvas.transferControlToOffscreen();
        w.postMessage({ kind: "canvas", canvas: off } satisfies ToEntranceWorker, [off]);
        w.onmessage = (e: MessageEvent<FromEntranceWorker>) => {
          const r = this.running;
          if (e.data.kind === "failed") this.fail();
          else if (r && e.data.id === r.id) {
            if (e.data.kind === "drawing") r.on.drawing();
            else {
              this.running = null;
              r.on.done();
            }
          }
        };
        w.onerror = () => this.fail();
        this.worker = w;
      } catch {
        this.failed = true;
        return false;
      }
    }
    const id = this.nextId++;
    this.running = { id, on };
    this.canvas.style.width = cssW + "px";
    this.canvas.style.height = cssH + "px";
    this.worker.postMessage({ kind: "start", id, ...m } satisfies ToEntranceWorker, [m.steps]);
    return true;
  }

  show() {
    this.canvas.style.visibility = "visible";
  }

  /** Hides the canvas and has the worker stop and clear it. */
  stop() {
    this.canvas.style.visibility = "hidden";
    const r = this.running;
    this.running = null;
    this.worker?.postMessage({ kind: "stop", id: r ? r.id : this.nextId - 1 } satisfies ToEntranceWorker);
  }

  private fail() {
    this.failed = true;
    this.canvas.style.visibility = "hidden";
    this.worker?.terminate();
    const r = this.running;
    this.running = null;
    r?.on.failed();
  }

  dispose() {
    this.worker?.terminate();
    this.worker = null;
    this.failed = true;
  }
}

export interface EntranceEvents {
  /** The worker has drawn its first frame. */
  drawing: () => void;
  /** It has shown the last step. */
  done: () => void;
  failed: () => void;
}

/** An entrance a worker draws: what it was drawn for, the labels' version and selection the page's canvas shows over it, and the page's takeover. */
export interface OffEntrance {
  look: Look;
  labels: number;
  selection: string | null;
  takeover: () => void;
}

/** What the worker's entrance was drawn for; when any of it changes, the page takes over. */
export interface Look {
  level: Level;
  filter: Set<Category> | null;
  matches: Set<string> | null;
  hover: string | null;
  x: number;
  y: number;
  k: number;
  pw: number;
  ph: number;
  specks: boolean;
}
export const sameLook = (a: Look, b: Look) =>
  a.level === b.level &&
  a.filter === b.filter &&
  a.matches === b.matches &&
  a.hover === b.hover &&
  a.x === b.x &&
  a.y === b.y &&
  a.k === b.k &&
  a.pw === b.pw &&
  a.ph === b.ph &&
  a.specks === b.specks;
