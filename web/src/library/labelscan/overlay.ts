// What the scanner draws over its camera: the outline of the latest code as four corner
// brackets in the colour of its state, the aiming frame, the motion the pulse and particle views
// follow, and the added drive's label flying to the list. Pure rules first, then the drawing.

export interface Point {
  x: number;
  y: number;
}
export type OutlineKind = "error" | "added" | "reading" | "seen";

export const OUTLINE_RGB: Record<OutlineKind, [number, number, number]> = {
  error: [239, 68, 68],
  added: [52, 211, 153],
  reading: [251, 191, 36],
  seen: [96, 165, 250],
};
/** How long an outline stays: judged ones by their verdict, one only seen by a reader briefly. */
export const OUTLINE_LIFE_MS: Record<OutlineKind, number> = { error: 1300, added: 650, reading: 1600, seen: 350 };
export const DRAW_EVERY_MS = 32;
export const FLIGHT_MS = 620;

/**
 * A point of the video frame on screen, the video shown scaled to cover its box, centred, and
 * mirrored when the picture is shown as a mirror.
 */
export function videoToScreen(
  p: Point,
  video: { width: number; height: number },
  box: { width: number; height: number },
  mirrored: boolean,
): Point {
  if (video.width <= 0 || video.height <= 0) return { x: 0, y: 0 };
  const scale = Math.max(box.width / video.width, box.height / video.height);
  const x = (p.x - video.width / 2) * scale + box.width / 2;
  const y = (p.y - video.height / 2) * scale + box.height / 2;
  return { x: mirrored ? box.width - x : x, y };
}

/** Each frame the drawn corners move 35 % of the way to the new ones; none before: the new ones. */
export function smoothCorners(drawn: readonly Point[] | null, next: readonly Point[], k = 0.35): Point[] {
  if (!drawn || drawn.length !== next.length) return next.map((p) => ({ ...p }));
  return next.map((p, i) => ({ x: drawn[i].x + (p.x - drawn[i].x) * k, y: drawn[i].y + (p.y - drawn[i].y) * k }));
}

/** A bracket's arm: 22 % of the outline's shorter side, from 10 to 48 pixels. */
export function bracketArm(corners: readonly Point[]): number {
  const side = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);
  const n = corners.length;
  let shortest = Infinity;
  for (let i = 0; i < n; i++) shortest = Math.min(shortest, side(corners[i], corners[(i + 1) % n]));
  if (!Number.isFinite(shortest)) return 10;
  return Math.min(48, Math.max(10, shortest * 0.22));
}

/** The flying label: cut to 13 characters and "…" when longer than 14. */
export function flightText(label: string): string {
  const chars = [...label];
  return chars.length > 14 ? chars.slice(0, 13).join("") + "…" : label;
}

/** Ease-out (cubic) of a fraction of the way. */
export const easeOut = (t: number) => 1 - (1 - Math.min(1, Math.max(0, t))) ** 3;

/**
 * The pulse view's motion level from grey copies of the frame (values 0..1): the mean absolute
 * change above a noise floor of 0.008, times 20, capped at 1; the level rises with factor 0.5
 * and falls with 0.12 per drawn frame.
 */
export class MotionLevel {
  private last: Float32Array | null = null;
  private target = 0;
  level = 0;
  sample(grey: Float32Array): number {
    if (this.last && this.last.length === grey.length) {
      let sum = 0;
      for (let i = 0; i < grey.length; i++) sum += Math.abs(grey[i] - this.last[i]);
      this.target = Math.min(1, Math.max(0, sum / grey.length - 0.008) * 20);
    }
    this.last = grey.slice();
    return this.target;
  }
  step(): number {
    this.level += (this.target - this.level) * (this.target > this.level ? 0.5 : 0.12);
    return this.level;
  }
}

/**
 * The particle view's motion field: each cell's change against a background that adapts with a
 * time constant of 20 s, once a warm-up saw a still picture (until then the background follows
 * the picture and nothing lights).
 */
export class MotionField {
  private background: Float32Array | null = null;
  private previous: Float32Array | null = null;
  warm = false;
  constructor(
    readonly width = 120,
    readonly height = 90,
    private readonly tauMs = 20000,
  ) {}
  /** Takes a grey copy `dtMs` after the last; answers each cell's change (0..1). */
  sample(grey: Float32Array, dtMs: number): Float32Array {
    const out = new Float32Array(grey.length);
    if (!this.background || this.background.length !== grey.length) {
      this.background = grey.slice();
      this.previous = grey.slice();
      return out;
    }
    if (!this.warm) {
      let sum = 0;
      for (let i = 0; i < grey.length; i++) sum += Math.abs(grey[i] - this.previous![i]);
      this.previous = grey.slice();
      this.background = grey.slice();
      if (sum / grey.length < 0.008) this.warm = true;
      return out;
    }
    const a = 1 - Math.exp(-Math.max(0, dtMs) / this.tauMs);
    for (let i = 0; i < grey.length; i++) {
      out[i] = Math.abs(grey[i] - this.background[i]);
      this.background[i] += (grey[i] - this.background[i]) * a;
    }
    return out;
  }
}

/** A grey copy (0..1) of the video at `width` x `height`, drawn through a small canvas. */
export function greyCopy(ctx: CanvasRenderingContext2D, video: HTMLVideoElement, width: number, height: number): Float32Array | null {
  if (video.readyState < 2 || video.videoWidth === 0) return null;
  ctx.canvas.width = width;
  ctx.canvas.height = height;
  ctx.drawImage(video, 0, 0, width, height);
  const px = ctx.getImageData(0, 0, width, height).data;
  const out = new Float32Array(width * height);
  for (let i = 0; i < out.length; i++) out[i] = (px[i * 4] * 0.299 + px[i * 4 + 1] * 0.587 + px[i * 4 + 2] * 0.114) / 255;
  return out;
}

const rgba = (c: [number, number, number], a: number) => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${a})`;

/** Four corner brackets at the corners given (clockwise from the top left). */
export function drawBrackets(g: CanvasRenderingContext2D, corners: readonly Point[], colour: string, width = 3): void {
  const arm = bracketArm(corners);
  g.strokeStyle = colour;
  g.lineWidth = width;
  g.lineCap = "round";
  const n = corners.length;
  for (let i = 0; i < n; i++) {
    const c = corners[i];
    g.beginPath();
    for (const o of [corners[(i + n - 1) % n], corners[(i + 1) % n]]) {
      const len = Math.hypot(o.x - c.x, o.y - c.y) || 1;
      g.moveTo(c.x, c.y);
      g.lineTo(c.x + ((o.x - c.x) / len) * arm, c.y + ((o.y - c.y) / len) * arm);
    }
    g.stroke();
  }
}

export interface OverlayState {
  view: "pulse" | "particles" | "off";
  live: boolean;
  outline: { kind: OutlineKind; corners: Point[]; until: number } | null;
  drawn: Point[] | null;
  pulsePhase: number;
  aimAlpha: number;
  particles: { x: number; y: number; glow: number }[];
}

export function newOverlayState(view: OverlayState["view"]): OverlayState {
  const particles: OverlayState["particles"] = [];
  let seed = 12345;
  const rand = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  for (let i = 0; i < 700; i++) particles.push({ x: rand(), y: rand(), glow: 0 });
  return { view, live: false, outline: null, drawn: null, pulsePhase: 0, aimAlpha: 1, particles };
}

/**
 * Draws one frame: the view's picture stand-in (pulse or particles), the aiming frame, and the
 * outline with its tag. `field` is the latest particle motion field (cells of `fieldW` x `fieldH`).
 */
export function drawOverlay(
  g: CanvasRenderingContext2D,
  s: OverlayState,
  now: number,
  dtMs: number,
  level: number,
  field: Float32Array | null,
  fieldW: number,
  fieldH: number,
  mirrored: boolean,
): void {
  const { width: w, height: h } = g.canvas;
  g.clearRect(0, 0, w, h);
  if (s.view === "particles") {
    for (const p of s.particles) {
      const cx = Math.min(fieldW - 1, Math.floor((mirrored ? 1 - p.x : p.x) * fieldW));
      const cy = Math.min(fieldH - 1, Math.floor(p.y * fieldH));
      const m = field ? Math.min(1, field[cy * fieldW + cx] * 6) : 0;
      p.glow += (m - p.glow) * (m > p.glow ? 0.5 : 0.08);
      const a = 0.08 + p.glow * 0.9;
      g.fillStyle = rgba([147, 197, 253], a);
      g.beginPath();
      g.arc(p.x * w, p.y * h, 1.2 + p.glow * 2.5, 0, Math.PI * 2);
      g.fill();
    }
  }
  // The aiming frame breathes (faster with motion in the pulse view) and fades while a code is outlined.
  const outlined = s.outline !== null && s.outline.until > now;
  s.aimAlpha += ((outlined ? 0 : 1) - s.aimAlpha) * 0.2;
  const rate = s.view === "pulse" ? 0.25 + level * 2.5 : 0.25;
  s.pulsePhase = (s.pulsePhase + (dtMs / 1000) * rate) % 1;
  const breathe = 1 + Math.sin(s.pulsePhase * Math.PI * 2) * (s.view === "pulse" ? 0.03 + level * 0.05 : 0.02);
  const side = Math.min(w, h) * 0.5 * breathe;
  if (s.aimAlpha > 0.02) {
    const x0 = (w - side) / 2,
      y0 = (h - side) / 2;
    drawBrackets(
      g,
      [
        { x: x0, y: y0 },
        { x: x0 + side, y: y0 },
        { x: x0 + side, y: y0 + side },
        { x: x0, y: y0 + side },
      ],
      `rgba(255, 255, 255, ${0.55 * s.aimAlpha})`,
      3,
    );
  }
  if (s.view === "pulse" && s.live) {
    g.fillStyle = "rgb(52, 211, 153)";
    g.beginPath();
    g.arc(w - 14, h - 14, 4, 0, Math.PI * 2);
    g.fill();
  }
  if (outlined) {
    const o = s.outline!;
    s.drawn = smoothCorners(s.drawn, o.corners);
    drawBrackets(g, s.drawn, rgba(OUTLINE_RGB[o.kind], 1), 3);
    const tag = o.kind === "added" ? "Added" : o.kind === "reading" ? "Reading…" : null;
    if (tag) {
      const top = Math.min(...s.drawn.map((p) => p.y));
      const mid = s.drawn.reduce((a, p) => a + p.x, 0) / s.drawn.length;
      g.font = "600 13px system-ui, sans-serif";
      g.textAlign = "center";
      g.fillStyle = rgba(OUTLINE_RGB[o.kind], 1);
      g.fillText(tag, mid, Math.max(14, top - 8));
    }
  } else {
    s.drawn = null;
  }
}
