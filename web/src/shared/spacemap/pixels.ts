// A small software rasteriser for the map's many small shapes: the bubbles that have no glow
// and the orbiting specks. Thousands of separate canvas fills cost a few microseconds each in the
// browser's software canvas; writing their pixels here and putting the changed rectangle onto a
// canvas in one call costs a fraction of that. Pixels are RGBA bytes (ImageData's order, not
// premultiplied), read and written as little-endian 32-bit words; shapes are antialiased by
// their coverage of each pixel and laid over what is there with the canvas's "source-over" rule.

/** A colour as 0xRRGGBB. */
export type Rgb = number;

export function rgbOf(hex: string): Rgb {
  return parseInt(hex.slice(1, 7), 16) & 0xffffff;
}

/** 30 % of the way to white (a hovered bubble's colour). */
export function lightenRgb(c: Rgb): Rgb {
  const l = (v: number) => Math.round(v + (255 - v) * 0.3);
  return (l((c >> 16) & 255) << 16) | (l((c >> 8) & 255) << 8) | l(c & 255);
}

/** A rectangle of pixels: x, y, width, height. */
export interface PixelRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// below this radius a disc's coverage is sampled (4 × 4 per pixel) instead of taken from the
// distance to its edge, which overstates the area of discs narrower than a pixel
const SAMPLED_R = 1.5;

export class PixelLayer {
  readonly width: number;
  readonly height: number;
  readonly data: Uint32Array;
  /** The same pixels as bytes, for an ImageData. */
  readonly bytes: Uint8ClampedArray<ArrayBuffer>;
  // the pixels touched since the last clear, and those shown by the last taken rectangle
  // (x0 > x1 when none)
  private bx0 = Infinity;
  private by0 = Infinity;
  private bx1 = -Infinity;
  private by1 = -Infinity;
  private shown: PixelRect | null = null;

  constructor(width: number, height: number) {
    this.width = Math.max(0, Math.floor(width));
    this.height = Math.max(0, Math.floor(height));
    const buffer = new ArrayBuffer(this.width * this.height * 4);
    this.data = new Uint32Array(buffer);
    this.bytes = new Uint8ClampedArray(buffer);
  }

  /** Clears what was drawn since the last clear. */
  clear(): void {
    if (this.bx0 <= this.bx1) {
      for (let y = this.by0; y <= this.by1; y++) this.data.fill(0, y * this.width + this.bx0, y * this.width + this.bx1 + 1);
    }
    this.bx0 = this.by0 = Infinity;
    this.bx1 = this.by1 = -Infinity;
  }

  /** What was drawn since the last clear, or null. */
  drawn(): PixelRect | null {
    return this.bx0 <= this.bx1 ? { x: this.bx0, y: this.by0, w: this.bx1 - this.bx0 + 1, h: this.by1 - this.by0 + 1 } : null;
  }

  /**
   * The rectangle to put onto the canvas that shows this layer, so that it shows the layer as it
   * stands: what was drawn since the last clear with what the previous rectangle showed (now
   * cleared, or drawn again). Null when nothing changed on either side.
   */
  takeChanged(): PixelRect | null {
    const now = this.drawn();
    const was = this.shown;
    this.shown = now;
    if (!now) return was;
    if (!was) return now;
    const x = Math.min(now.x, was.x);
    const y = Math.min(now.y, was.y);
    return { x, y, w: Math.max(now.x + now.w, was.x + was.w) - x, h: Math.max(now.y + now.h, was.y + was.h) - y };
  }

  /** Forgets what the showing canvas holds (after it was resized or cleared). */
  unshown(): void {
    this.shown = null;
  }

  private touch(x0: number, y0: number, x1: number, y1: number) {
    if (x0 < this.bx0) this.bx0 = x0;
    if (y0 < this.by0) this.by0 = y0;
    if (x1 > this.bx1) this.bx1 = x1;
    if (y1 > this.by1) this.by1 = y1;
  }

  /** Lays colour `c` at opacity `a` (0 to 1) over pixel `i`. */
  private over(i: number, c: Rgb, a: number) {
    const d = this.data[i];
    const da = d >>> 24;
    if (a >= 1 || da === 0) {
      this.data[i] = ((((a >= 1 ? 255 : a * 255 + 0.5) | 0) << 24) | ((c & 255) << 16) | (c & 0xff00) | ((c >> 16) & 255)) >>> 0;
      return;
    }
    const db = da / 255;
    const oa = a + db * (1 - a);
    const s = a / oa;
    const f = 1 - s;
    const r = ((c >> 16) & 255) * s + (d & 255) * f;
    const g = ((c >> 8) & 255) * s + ((d >> 8) & 255) * f;
    const b = (c & 255) * s + ((d >> 16) & 255) * f;
    this.data[i] = ((((oa * 255 + 0.5) | 0) << 24) | (((b + 0.5) | 0) << 16) | (((g + 0.5) | 0) << 8) | ((r + 0.5) | 0)) >>> 0;
  }

  /** A filled disc centred at (cx, cy), radius r, in colour c at opacity a; pixels outside the layer are left out. */
  disc(cx: number, cy: number, r: number, c: Rgb, a: number): void {
    if (!(r > 0) || !(a > 0) || !Number.isFinite(cx) || !Number.isFinite(cy)) return;
    if (a > 1) a = 1;
    const W = this.width;
    const ro = r + 0.5;
    const x0 = Math.max(0, Math.floor(cx - ro));
    const x1 = Math.min(W - 1, Math.floor(cx + ro));
    const y0 = Math.max(0, Math.floor(cy - ro));
    const y1 = Math.min(this.height - 1, Math.floor(cy + ro));
    if (x0 > x1 || y0 > y1) return;
    this.touch(x0, y0, x1, y1);
    if (r < SAMPLED_R) {
      const r2 = r * r;
      for (let y = y0; y <= y1; y++) {
        for (let x = x0; x <= x1; x++) {
          let n = 0;
          for (let sy = 0; sy < 4; sy++) {
            const dy = y + 0.125 + sy * 0.25 - cy;
            for (let sx = 0; sx < 4; sx++) {
              const dx = x + 0.125 + sx * 0.25 - cx;
              if (dx * dx + dy * dy <= r2) n++;
            }
          }
          if (n > 0) this.over(y * W + x, c, (a * n) / 16);
        }
      }
      return;
    }
    // coverage from the distance of the pixel's centre to the edge: full within r - 0.5, none
    // past r + 0.5; per row the full run in the middle is filled at once when it is opaque
    const data = this.data;
    const word = a >= 1 ? (0xff000000 | ((c & 255) << 16) | (c & 0xff00) | ((c >> 16) & 255)) >>> 0 : 0;
    const ri = r - 0.5;
    const ri2 = ri > 0 ? ri * ri : -1;
    const ro2 = ro * ro;
    for (let y = y0; y <= y1; y++) {
      const dy = y + 0.5 - cy;
      const dy2 = dy * dy;
      if (dy2 >= ro2) continue;
      const row = y * W;
      // the row's pixels whose centres lie within r + 0.5 of the centre, within [s0, s1], and
      // within r - 0.5: [f0, f1]
      const ho = Math.sqrt(ro2 - dy2);
      const s0 = Math.max(x0, Math.floor(cx - ho - 0.5));
      const s1 = Math.min(x1, Math.ceil(cx + ho - 0.5));
      let f0 = s1 + 1;
      let f1 = s1;
      if (dy2 < ri2) {
        const hi = Math.sqrt(ri2 - dy2);
        f0 = Math.max(s0, Math.ceil(cx - hi - 0.5));
        f1 = Math.min(s1, Math.floor(cx + hi - 0.5));
        if (f0 > f1) {
          f0 = s1 + 1;
          f1 = s1;
        }
      }
      for (let x = s0; x < f0; x++) {
        const dx = x + 0.5 - cx;
        const d2 = dx * dx + dy2;
        if (d2 < ro2) this.over(row + x, c, d2 <= ri2 ? a : a * (ro - Math.sqrt(d2)));
      }
      if (f0 <= f1) {
        if (word) for (let i = row + f0, e = row + f1; i <= e; i++) data[i] = word;
        else for (let x = f0; x <= f1; x++) this.over(row + x, c, a);
      }
      for (let x = Math.max(f0, f1 + 1); x <= s1; x++) {
        const dx = x + 0.5 - cx;
        const d2 = dx * dx + dy2;
        if (d2 < ro2) this.over(row + x, c, d2 <= ri2 ? a : a * (ro - Math.sqrt(d2)));
      }
    }
  }

  /** A filled square from (x, y), `size` wide, in colour c at opacity a, each pixel by the share of it the square covers. */
  square(x: number, y: number, size: number, c: Rgb, a: number): void {
    if (!(size > 0) || !(a > 0) || !Number.isFinite(x) || !Number.isFinite(y)) return;
    if (a > 1) a = 1;
    const xe = x + size;
    const ye = y + size;
    const x0 = Math.max(0, Math.floor(x));
    const x1 = Math.min(this.width - 1, Math.ceil(xe) - 1);
    const y0 = Math.max(0, Math.floor(y));
    const y1 = Math.min(this.height - 1, Math.ceil(ye) - 1);
    if (x0 > x1 || y0 > y1) return;
    this.touch(x0, y0, x1, y1);
    for (let py = y0; py <= y1; py++) {
      const cy = Math.min(py + 1, ye) - Math.max(py, y);
      const row = py * this.width;
      for (let px = x0; px <= x1; px++) {
        const cx = Math.min(px + 1, xe) - Math.max(px, x);
        this.over(row + px, c, a * cx * cy);
      }
    }
  }
}
