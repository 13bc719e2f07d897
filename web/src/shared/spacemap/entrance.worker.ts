// Draws a level's entrance off the page: the halos as they grow, the moving bubbles and the
// specks, on a canvas the page handed over, stacked under the page's own canvas (which keeps
// the labels). The simulation's steps come straight from its worker through a message port;
// the frames are this worker's own. When the last step is shown it says so, and the page draws
// the settled map itself from then on.
import { STEPS } from "./sim";
import { haloGrowth } from "./motion";
import {
  type Canvas2D,
  type Context2D,
  type Pixels,
  type Scene,
  type SceneView,
  GLOW_SCALE,
  drawHalos,
  entrancePlaces,
  glowSprites,
  layerContext,
  makePixels,
  nextShown,
  paintBubbles,
  paintDust,
  paintGlow,
  paintSpecks,
  showPixels,
} from "./draw";

export type ToEntranceWorker =
  | { kind: "canvas"; canvas: OffscreenCanvas }
  | {
      kind: "start";
      id: number;
      scene: Scene;
      view: SceneView;
      dpr: number;
      pw: number;
      ph: number;
      specks: boolean;
      /** The bubbles' start places, shown until the first step arrives. */
      start: Float64Array;
      /** The step the page has shown so far. */
      shown: number;
      /** When the entrance began on the page's clock, and that clock's origin (its `performance.timeOrigin`). */
      enteredAt: number;
      origin: number;
      steps: MessagePort;
    }
  | { kind: "stop"; id: number };

export type FromEntranceWorker = { kind: "drawing"; id: number } | { kind: "done"; id: number } | { kind: "failed" };

const post = (m: FromEntranceWorker) => (self as unknown as Worker).postMessage(m);
const frameLater: (cb: (t: number) => void) => number =
  typeof self.requestAnimationFrame === "function"
    ? (cb) => self.requestAnimationFrame(cb)
    : (cb) => setTimeout(() => cb(performance.now()), 16) as unknown as number;
const frameCancel: (h: number) => void =
  typeof self.cancelAnimationFrame === "function" ? (h) => self.cancelAnimationFrame(h) : (h) => clearTimeout(h);

const made = (w: number, h: number): Canvas2D => new OffscreenCanvas(w, h);
const sprite = glowSprites(made);
let canvas: OffscreenCanvas | null = null;
let ctx: Context2D | null = null;

interface Run {
  id: number;
  frame: number;
  port: MessagePort;
}
let run: Run | null = null;

function stop() {
  if (!run) return;
  frameCancel(run.frame);
  run.port.close();
  run = null;
}

function begin(m: Extract<ToEntranceWorker, { kind: "start" }>) {
  stop();
  if (!canvas || !ctx) return post({ kind: "failed" });
  const { scene, view, dpr, pw, ph } = m;
  if (canvas.width !== pw || canvas.height !== ph) {
    canvas.width = pw;
    canvas.height = ph;
  }
  // the page's clock, on which the entrance's start and the specks' motion are read
  const pageNow = () => performance.timeOrigin + performance.now() - m.origin;
  const steps: Float64Array[] = [];
  m.steps.onmessage = (e: MessageEvent<{ step: number; xy: Float64Array }>) => (steps[e.data.step] = e.data.xy);
  const pix: Pixels = makePixels(pw, ph, made);
  const glow = made(Math.ceil(pw / GLOW_SCALE), Math.ceil(ph / GLOW_SCALE));
  const dust = made(pw, ph);
  const dustAt = paintDust(pix.layer, scene, view, dpr);
  showPixels(layerContext(dust, pw, ph), pix);
  let halos: Canvas2D | null = null;
  let shown = m.shown;
  let first = true;
  let last = pageNow();
  const r: Run = { id: m.id, frame: 0, port: m.steps };
  run = r;
  const tick = () => {
    if (run !== r) return;
    const now = pageNow();
    shown = nextShown(shown, now - last);
    last = now;
    let k = shown;
    while (k > 0 && !steps[k]) k--;
    const pos = steps[k] ? entrancePlaces(steps[k], k, scene.x, scene.y) : m.start;
    const since = now - m.enteredAt;
    const c = ctx!;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, pw, ph);
    if (since < 1200 || !halos) {
      const grow = haloGrowth(since);
      paintGlow(layerContext(glow, glow.width, glow.height), scene, view, dpr, grow);
      if (grow < 1) drawHalos(c, glow, dust, dustAt, grow);
      else {
        // the grown halos, kept: the glow smoothed up to the map's pixels, with the dust
        drawHalos(layerContext((halos = made(pw, ph)), pw, ph), glow, dust, dustAt, 1);
      }
    }
    if (halos) c.drawImage(halos, 0, 0);
    pix.layer.clear();
    c.save();
    c.transform(dpr * view.k, 0, 0, dpr * view.k, dpr * view.x, dpr * view.y);
    paintBubbles(c, pix.layer, scene, view, dpr, since, pos, 1, sprite);
    c.restore();
    if (m.specks) paintSpecks(pix.layer, scene, view, dpr, now, since);
    showPixels(c, pix);
    if (first) {
      first = false;
      post({ kind: "drawing", id: r.id });
    }
    if (k < STEPS - 1) r.frame = frameLater(tick);
    else {
      // the last step stays shown until the page has drawn the settled map and says stop
      r.port.close();
      post({ kind: "done", id: r.id });
    }
  };
  r.frame = frameLater(tick);
}

self.onmessage = (e: MessageEvent<ToEntranceWorker>) => {
  const m = e.data;
  if (m.kind === "canvas") {
    canvas = m.canvas;
    ctx = canvas.getContext("2d") as Context2D | null;
    if (!ctx) post({ kind: "failed" });
  } else if (m.kind === "start") begin(m);
  else if (run === null || run.id === m.id) {
    stop();
    if (ctx && canvas) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
    }
  }
};
