// The entrance of a level: bubbles start on a golden-angle spiral near their cluster's anchor
// and a force simulation of 200 steps carries them to their places. `simulateEntrance` answers
// the positions of every step (x and y interleaved per bubble); it runs in a worker when one can
// be started, else on the page.
import { forceCollide, forceSimulation, forceX, forceY, type SimulationNodeDatum } from "d3-force";
import { hashPath } from "./types";

export const STEPS = 200;
const GOLDEN = Math.PI * (3 - Math.sqrt(5));

export interface SimInput {
  /** Per bubble: radius, final place, anchor, cluster number and path. */
  r: Float64Array;
  fx: Float64Array;
  fy: Float64Array;
  ax: Float64Array;
  ay: Float64Array;
  cluster: Int32Array;
  paths: string[];
}

interface Node extends SimulationNodeDatum {
  i: number;
}

function smoothstep(a: number, b: number, x: number): number {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
}

/** The start places: per cluster (bubbles in the given order, largest first), a spiral around the anchor at 15 % of the way. */
export function startPlaces(s: SimInput): Float64Array {
  const n = s.r.length;
  const out = new Float64Array(2 * n);
  const acc = new Map<number, { i: number; sum: number }>();
  for (let k = 0; k < n; k++) {
    const c = s.cluster[k];
    const a = acc.get(c) ?? { i: 0, sum: 0 };
    a.sum += (s.r[k] + 1.6) ** 2;
    const angle = a.i * GOLDEN + (hashPath(s.paths[k], 1) - 0.5) * 1.25;
    const dist = Math.sqrt(a.sum) * 1.11 * (0.9 + 0.2 * hashPath(s.paths[k], 2));
    a.i++;
    acc.set(c, a);
    const sx = s.ax[k] + Math.cos(angle) * dist;
    const sy = s.ay[k] + Math.sin(angle) * dist;
    out[2 * k] = s.ax[k] + (sx - s.ax[k]) * 0.15;
    out[2 * k + 1] = s.ay[k] + (sy - s.ay[k]) * 0.15;
  }
  return out;
}

export function simulateEntrance(s: SimInput, onFrame: (step: number, xy: Float64Array) => void): void {
  const n = s.r.length;
  const start = startPlaces(s);
  const nodes: Node[] = Array.from({ length: n }, (_, i) => ({ i, x: start[2 * i], y: start[2 * i + 1] }));
  let p = 0;
  const anchorPull = () => 0.001 ** ((p * 161) / 300) * (1 - smoothstep(0.45, 1, p));
  const sim = forceSimulation(nodes).alpha(1).alphaDecay(0).alphaMin(0).velocityDecay(0.3).stop();
  sim.force(
    "ax",
    forceX<Node>((d) => s.ax[d.i]).strength(() => 0.06 * anchorPull()),
  );
  sim.force(
    "ay",
    forceY<Node>((d) => s.ay[d.i]).strength(() => 0.08 * anchorPull()),
  );
  sim.force(
    "fx",
    forceX<Node>((d) => s.fx[d.i]).strength(() => 0.002 + 0.3 * p * p),
  );
  sim.force(
    "fy",
    forceY<Node>((d) => s.fy[d.i]).strength(() => 0.002 + 0.3 * p * p),
  );
  const collide = forceCollide<Node>((d) => s.r[d.i] + 1.6).iterations(3);
  sim.force("collide", collide);
  for (let step = 0; step < STEPS; step++) {
    p = step / STEPS;
    // strengths read p when (re)initialised
    (sim.force("ax") as ReturnType<typeof forceX<Node>>).strength(0.06 * anchorPull());
    (sim.force("ay") as ReturnType<typeof forceY<Node>>).strength(0.08 * anchorPull());
    (sim.force("fx") as ReturnType<typeof forceX<Node>>).strength(0.002 + 0.3 * p * p);
    (sim.force("fy") as ReturnType<typeof forceY<Node>>).strength(0.002 + 0.3 * p * p);
    collide.strength(Math.min(1, 0.15 + (0.85 * p) / 0.4));
    sim.tick();
    const xy = new Float64Array(2 * n);
    for (let k = 0; k < n; k++) {
      xy[2 * k] = nodes[k].x!;
      xy[2 * k + 1] = nodes[k].y!;
    }
    onFrame(step, xy);
  }
}
