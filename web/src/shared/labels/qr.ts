// The QR code of a drive label: the drive's share link, drawn as SVG paths.
import QRCode from "qrcode";
import { shareLinkBase } from "../frame/site";
import { el, type SvgNode } from "./svg";

const SHORT_ID = /^[A-Z0-9]{4}-\d{3,6}$/;

/** The share link a label's QR code carries: base, "/", and the id in upper case (FC00-1001 → FC001001). */
export function labelQrPayload(driveId: string, base: string = shareLinkBase()): string {
  let id = driveId.toUpperCase();
  if (SHORT_ID.test(id)) id = id.replace("-", "");
  return `${base.toUpperCase()}/${id}`;
}

type Mode = "numeric" | "alphanumeric" | "byte";

export function qrMode(text: string): Mode {
  if (/^\d+$/.test(text)) return "numeric";
  if (/^[0-9A-Z $%*+\-./:]+$/.test(text)) return "alphanumeric";
  return "byte";
}

export interface QrMatrix {
  size: number;
  version: number;
  level: "L" | "M" | "Q" | "H";
  mode: Mode;
  dark(x: number, y: number): boolean;
}

/** The smallest symbol at level L, then the highest level that still fits that version. */
export function qrMatrix(text: string): QrMatrix {
  const mode = qrMode(text);
  const segs = [{ data: text, mode }] as unknown as QRCode.QRCodeSegment[];
  const base = QRCode.create(segs, { errorCorrectionLevel: "L" });
  let best = base;
  let level: QrMatrix["level"] = "L";
  for (const l of ["M", "Q", "H"] as const) {
    try {
      best = QRCode.create(segs, { errorCorrectionLevel: l, version: base.version });
      level = l;
    } catch {
      break;
    }
  }
  const { size, data } = best.modules;
  return { size, version: best.version, level, mode, dark: (x, y) => !!data[y * size + x] };
}

/** The symbol with a quiet zone of `quiet` modules filling a square of side `side` at (x, y). */
export function qrNode(text: string, x: number, y: number, side: number, quiet = 3): SvgNode {
  const m = qrMatrix(text);
  const n = m.size + 2 * quiet;
  let d = "";
  for (let r = 0; r < m.size; r++) {
    let c = 0;
    while (c < m.size) {
      if (!m.dark(c, r)) {
        c++;
        continue;
      }
      const start = c;
      while (c < m.size && m.dark(c, r)) c++;
      d += `M${start + quiet} ${r + quiet}h${c - start}v1h${start - c}z`;
    }
  }
  return el("svg", { x, y, width: side, height: side, viewBox: `0 0 ${n} ${n}`, "shape-rendering": "crispEdges" }, [
    el("rect", { x: 0, y: 0, width: n, height: n, fill: "#ffffff" }),
    el("path", { d, fill: "#000000" }),
  ]);
}
