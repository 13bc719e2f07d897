// The picture of one drive label as an SVG node tree, in millimetres, black on white. Three
// layouts: the wide landscape (a top bar), the strip landscape (an id strip down the left) and
// the portrait (drawn a quarter turn onto the label, reading down a racked drive).
import {
  capacityText,
  displayEdges,
  effectiveFields,
  layoutEdges,
  type FieldsConfig,
  type LabelDriveSnapshot,
  type LabelFormat,
} from "./formats";
import { boldWidth, textWidth } from "./measure";
import { labelQrPayload, qrNode } from "./qr";
import { el, type SvgNode } from "./svg";
import { FONT, MONO_FONT, fitNameBlock, fitText, nameSizeCap, textNode, type NameBlock } from "./text";

export const PX_PER_MM = 3.7795275591;
export const PRODUCT_NAME = "Fennel Crag";

export interface LabelDesign {
  companyName?: string;
  templateStyle?: string;
  logoUrl?: string | null;
  logoScale?: number;
  textScale?: number;
}

export interface LabelPictureArgs extends LabelDesign {
  drive: LabelDriveSnapshot;
  format: LabelFormat;
  fields?: Partial<FieldsConfig> | null;
  scale?: number;
  showSafeArea?: boolean;
  shareBase?: string;
}

export type LayoutKind = "wide" | "strip" | "portrait";

/** Where the layout put its parts (for previews and checks). */
export interface LabelGeometry {
  layout: LayoutKind;
  safe: number;
  qr: { x: number; y: number; side: number };
  column?: { x: number; width: number };
  bar?: { height: number; textSize: number };
  stripWidth?: number;
}

interface Contact {
  text: string;
  field?: string;
  isName?: boolean;
}

export function layoutKind(format: LabelFormat, style: string | undefined): LayoutKind {
  if (format.compact) return "strip";
  if (style === "portrait") return "portrait";
  if ((style ?? "command-strip") === "command-strip" && format.heightMm >= 40) return "wide";
  return "strip";
}

function common(a: LabelPictureArgs) {
  const f = a.format;
  const W = f.widthMm,
    H = f.heightMm;
  const e = layoutEdges(f);
  const hasEdges = e.x > 0 || e.y > 0;
  const s = hasEdges ? Math.max(0.6, 0.035 * Math.min(W, H)) : Math.max(1, 0.06 * Math.min(W, H));
  const p = hasEdges ? 0.3 : 1;
  const fields = effectiveFields(f, a.fields);
  const d = a.drive;
  const company = a.companyName === undefined ? PRODUCT_NAME : a.companyName;
  const project = fields.projectName ? (d.project_name ?? "").trim() : "";
  const eyebrow = [company.trim(), project].filter(Boolean).join("   ·   ").toUpperCase();
  const contacts: Contact[] = [];
  const name = (d.recovery_contact_name ?? "").trim();
  if (fields.ownerName && name) contacts.push({ text: name, field: "contactName", isName: true });
  const phone = (d.recovery_contact_phone ?? d.recovery_contact_value ?? "").trim();
  const email = (d.recovery_contact_email ?? "").trim();
  const pe: Contact[] = [];
  if (fields.ownerPhone && phone) pe.push({ text: phone, field: "contactPhone" });
  if (fields.ownerEmail && email) pe.push({ text: email, field: "contactEmail" });
  if (f.compact) pe.reverse();
  contacts.push(...pe);
  const addr = (d.recovery_contact_address ?? "").trim();
  if (fields.ownerAddress && addr) contacts.push({ text: addr });
  const custom = (d.custom_text ?? "").trim();
  const cap = fields.capacity ? capacityText(d.capacity_gb) : "";
  const brand = fields.brandModel
    ? [d.brand, d.model]
        .map((v) => (v ?? "").trim())
        .filter(Boolean)
        .join(" ")
    : "";
  const logoScale = Math.min(2, Math.max(0.5, a.logoScale ?? 1));
  return {
    W,
    H,
    s,
    p,
    fields,
    eyebrow,
    contacts,
    custom,
    cap,
    brand,
    id: d.drive_crag_id ?? "",
    name: d.label ?? "",
    payload: labelQrPayload(d.drive_crag_id || d.id, a.shareBase),
    logo: a.logoUrl || null,
    logoScale,
    textScale: a.textScale ?? 1,
  };
}

type Common = ReturnType<typeof common>;

/** The brand goes to its own line when it does not fit beside the capacity pill. */
export function brandWraps(cap: string, brand: string, f: number, rowWidth: number, brandSize = 0.7 * f): boolean {
  if (!cap || !brand) return false;
  const pill = boldWidth(cap, f) + f;
  return boldWidth(brand, brandSize) > rowWidth - pill - 0.6 * f;
}

function capacityRow(c: Common, x: number, baseline: number, width: number, f: number): SvgNode[] {
  const out: SvgNode[] = [];
  if (!c.cap) {
    const b = fitText({ x, y: baseline, maxWidth: width, maxSize: f, minSize: 0.7 * f, weight: 700, text: c.brand, field: "brand" });
    return b ? [b] : [];
  }
  const ph = 1.55 * f;
  const pw = boldWidth(c.cap, f) + f;
  const top = baseline - 0.74 * ph;
  out.push(el("rect", { x, y: top, width: pw, height: ph, rx: 0.35 * f, fill: "#000" }));
  out.push(
    el(
      "text",
      {
        x: x + pw / 2,
        y: top + ph / 2,
        "font-size": f,
        "font-weight": 700,
        "font-family": FONT,
        fill: "#fff",
        "text-anchor": "middle",
        "dominant-baseline": "central",
      },
      [c.cap],
    ),
  );
  if (c.brand) {
    const wraps = brandWraps(c.cap, c.brand, f, width);
    const b = wraps
      ? fitText({ x, y: baseline + 1.3 * f, maxWidth: width, maxSize: f, minSize: 0.7 * f, weight: 700, text: c.brand, field: "brand" })
      : fitText({
          x: x + pw + 0.6 * f,
          y: baseline,
          maxWidth: width - pw - 0.6 * f,
          maxSize: f,
          minSize: 0.7 * f,
          weight: 700,
          text: c.brand,
          field: "brand",
        });
    if (b) out.push(b);
  }
  return out;
}

function nameLines(block: NameBlock, x: number, top: number, lineHeight: number, anchor: "start" | "middle" = "start"): SvgNode[] {
  return block.lines.map((l, i) =>
    textNode(
      {
        x,
        y: top + l.size + i * lineHeight,
        maxWidth: 0,
        maxSize: l.size,
        minSize: l.size,
        weight: 800,
        anchor,
        text: l.text,
        field: "driveName",
      },
      l,
    ),
  );
}

function logoNode(c: Common, x: number, y: number, w: number, h: number, align: string): SvgNode | null {
  if (!c.logo) return null;
  return el("image", { href: c.logo, x, y, width: w, height: h, preserveAspectRatio: align });
}

function wide(c: Common): { nodes: SvgNode[]; geo: LabelGeometry } {
  const { W, H, s } = c;
  const g = Math.max(1, 0.02 * W);
  const T = W - 2 * s;
  const nodes: SvgNode[] = [];
  const bh = Math.max(6, Math.min(9, 0.15 * H));
  const bs = Math.min(2.6, 0.32 * bh);
  const barBase = bh / 2 + 0.36 * bs;
  nodes.push(el("rect", { x: 0, y: 0, width: W, height: bh, fill: "#000" }));
  const iw = textWidth(c.id, bs, "mono") + 0.18 * ([...c.id].length - 1) + 0.6 * bs;
  const idArgs = {
    y: barBase,
    maxSize: bs,
    minSize: 1.2,
    weight: 700,
    fill: "#fff",
    letterSpacing: 0.18,
    family: MONO_FONT,
    measure: "mono" as const,
    text: c.id,
  };
  if (c.eyebrow) {
    const eb = fitText({
      x: s,
      y: barBase,
      maxWidth: T - iw,
      maxSize: bs,
      minSize: 1.2,
      weight: 700,
      fill: "#fff",
      letterSpacing: 0.18,
      measure: "caps",
      text: c.eyebrow,
    });
    if (eb) nodes.push(eb);
    const idn = fitText({ ...idArgs, x: W - s, maxWidth: iw, anchor: "end" });
    if (idn) nodes.push(idn);
  } else {
    const idn = fitText({ ...idArgs, x: s, maxWidth: T });
    if (idn) nodes.push(idn);
  }
  const ct = bh + 0.9 * g;
  const R = H - s - ct;
  const qs = Math.max(
    16,
    Math.min(R, 0.45 * T, Math.max(22, R - Math.max(10, 0.33 * R) - 0.8 * g), Math.max(22, Math.max(18, Math.min(28, 0.44 * H)))),
  );
  const qy = H - s - qs;
  const qz = (qs * 3) / 27;
  const qx = s - qz;
  nodes.push(qrNode(c.payload, qx, qy, qs, 3));
  const moduleArea = qs - 2 * qz;
  const moduleTop = qy + qz;
  const Y = Math.max(0, qy - 0.8 * g - ct);
  let logoW = 0;
  if (c.logo) {
    logoW = Math.min(0.22 * T, 12) * c.logoScale;
    const logoH = Math.min(0.2 * H, 8) * c.logoScale;
    nodes.push(logoNode(c, W - s - logoW, H - s - logoH, logoW, logoH, "xMaxYMax meet")!);
  }
  const cx = qx + qs + 0.5 * g;
  const cw = Math.max(4, W - s - cx - (c.logo ? logoW + 0.8 * g : 0));
  const lines: Contact[] = [...c.contacts, ...(c.custom ? [{ text: c.custom, field: "customText" }] : [])];
  const n = lines.length;
  let cf = 0;
  if (n > 0) {
    const fz = Math.max(0, (moduleArea - 0.054) / ((n - 1) * 1.18 + 1.08));
    cf = Math.min(c.textScale * Math.max(2, Math.min(0.085 * H, fz)), fz);
    const step = (cf || 2) * 1.18;
    const blockH = cf * ((n - 1) * 1.18 + 1.08) + 0.054;
    const first = moduleTop + Math.max(0, (moduleArea - blockH) / 2) + 0.86 * cf;
    lines.forEach((l, i) => {
      const t = fitText({
        x: cx,
        y: first + i * step,
        maxWidth: cw,
        maxSize: cf,
        minSize: 1.35,
        weight: i === 0 && l.isName ? 700 : 500,
        text: l.text,
        field: l.field,
      });
      if (t) nodes.push(t);
    });
  }
  const pf0 = Math.max(1.6, Math.min(3.2, 0.06 * H));
  const rowExists = !!(c.cap || c.brand);
  const reserve = rowExists ? 1.55 * pf0 + (brandWraps(c.cap, c.brand, pf0, T) ? 1.3 * pf0 : 0) : 0;
  const rowShown = rowExists && (Y - reserve) / 1.24 >= Math.max(3, 1.1 * cf);
  const nameH = Math.max(0, rowShown ? (Y - reserve) / 1.24 : Y);
  const sc = nameSizeCap(c.name, T, nameH, Math.max(3.5, Math.min(15, 0.27 * H)), 1.15, 3);
  const block = fitNameBlock(c.name, T, sc.cap, 2.2, sc.cap, sc.lines);
  const ls = block.lines.length ? block.lines[block.lines.length - 1].size : 0;
  nodes.push(...nameLines(block, s, ct, 1.15 * ls));
  if (rowShown) {
    const pf = Math.max(1.6, Math.min(pf0, 0.42 * ls));
    const base = ct + block.height + 0.24 * ls + 0.74 * 1.55 * pf;
    nodes.push(...capacityRow(c, s, base, T, pf));
  }
  return {
    nodes,
    geo: { layout: "wide", safe: s, qr: { x: qx, y: qy, side: qs }, column: { x: cx, width: cw }, bar: { height: bh, textSize: bs } },
  };
}

function strip(c: Common, compact: boolean): { nodes: SvgNode[]; geo: LabelGeometry } {
  const { W, H, s, p } = c;
  const tf = compact ? 1 : c.textScale;
  const g = Math.max(1, 0.02 * W);
  const U = H - 2 * s;
  const nodes: SvgNode[] = [];
  const sw = Math.max(3.4, Math.min(4.2, 0.06 * W));
  nodes.push(el("rect", { x: 0, y: 0, width: sw, height: H, fill: "#000" }));
  if (c.id) {
    const size = Math.min(1.8, 0.5 * sw);
    const tooWide = textWidth(c.id, size, "mono") > U;
    nodes.push(
      el(
        "text",
        {
          x: sw / 2,
          y: H / 2,
          transform: `rotate(-90 ${sw / 2} ${H / 2})`,
          "font-size": size,
          "font-weight": 700,
          "font-family": MONO_FONT,
          fill: "#fff",
          "text-anchor": "middle",
          "dominant-baseline": "middle",
          "letter-spacing": 0.28,
          ...(tooWide ? { textLength: U, lengthAdjust: "spacingAndGlyphs" } : {}),
        },
        [c.id],
      ),
    );
  }
  const gq = compact ? Math.max(1.9, g) : g;
  const qs = Math.min(H - 2 * p, Math.max(16, 0.46 * W));
  const qy = (H - qs) / 2;
  const qx = sw + gq;
  nodes.push(qrNode(c.payload, qx, qy, qs, compact ? 1 : 3));
  const tx = qx + qs + gq;
  const tw = W - s - tx;
  let logoW = 0,
    logoH = 0;
  if (c.logo) {
    logoW = Math.min(0.22 * tw, 10) * c.logoScale;
    logoH = Math.min(0.2 * H, 6) * c.logoScale;
    nodes.push(logoNode(c, W - s - logoW, H - s - logoH, logoW, logoH, "xMaxYMax meet")!);
  }
  const contactW = tw - (c.logo ? logoW + 0.8 * g : 0);
  const n = c.contacts.length;
  const hasCustom = !!c.custom;
  const cm = compact || n <= 2 ? 3.4 : 2.9;
  const te = (U - 3) / (2.2 + 1.1 * (n - 1) + (hasCustom ? 1.1 : 0));
  const cf = n === 0 ? 0 : compact ? tf * Math.min(te, Math.max(2.4, Math.min(3.4, 0.16 * H))) : tf * Math.max(1.9, Math.min(cm, 0.09 * H));
  const step = (cf || 2) * (compact ? 1.1 : 1.18);
  const cr = hasCustom ? (cf || 2) * (compact ? 1.1 : 1.35) : 0;
  const Ue = U - cr;
  const gc = compact ? (cf || 2) * 1.2 : Math.max(2.5, Math.min(7, 1.6 * step));
  const contactsReserve = n > 0 ? gc + cf + (n - 1) * step : 0;
  const nl = compact ? Math.max(3.2, Math.min(4.6, 0.28 * H)) : Math.max(3.5, Math.min(13, 0.5 * H));
  const eyebrowText = compact ? "" : c.eyebrow;
  const rowF = Math.min(2.4, 0.085 * H);
  const eyebrowReserve = Math.min(1.8, 0.062 * H);
  const rowReserve = Math.min(nl, 5) * 0.24 + 1.55 * rowF + (brandWraps(c.cap, c.brand, rowF, tw) ? 1.3 * rowF : 0);
  let showEyebrow = !!eyebrowText;
  let showRow = !!(c.cap || c.brand);
  const room = () => Ue - (showEyebrow ? eyebrowReserve : 0) - (showRow ? rowReserve : 0) - contactsReserve;
  if (showRow && room() < Math.max(3, 1.1 * cf)) showRow = false;
  if (showEyebrow && room() < 3) showEyebrow = false;
  const rm = room();
  let block: NameBlock;
  if (compact) {
    const cap = Math.max(3, Math.min(nl, rm));
    block = fitNameBlock(c.name, tw, cap, 2.2, cap, 1);
  } else {
    const sc = nameSizeCap(c.name, tw, rm, nl, 1.15, 3);
    block = fitNameBlock(c.name, tw, sc.cap, 2.2, sc.cap, sc.lines);
  }
  const ls = block.lines.length ? block.lines[block.lines.length - 1].size : 0;
  const ef = Math.max(1.4, Math.min(1.8, 0.062 * H, 0.38 * ls));
  const pf = Math.max(1.6, Math.min(2.4, 0.085 * H, 0.42 * ls));
  const ph = 1.55 * pf;
  const wrapsFinal = showRow && brandWraps(c.cap, c.brand, pf, tw);
  let stack = (showEyebrow ? ef : 0) + block.height;
  const rowOffset = stack + 0.24 * ls + 0.74 * ph;
  if (showRow) stack = rowOffset + 0.26 * ph + (wrapsFinal ? 1.3 * pf : 0);
  const contactsOffset = stack + gc + cf;
  if (n > 0) stack = contactsOffset + (n - 1) * step;
  const top = s + Math.max(0, (Ue - stack) / 2);
  if (showEyebrow) {
    const eb = fitText({
      x: tx,
      y: top + ef,
      maxWidth: tw,
      maxSize: ef,
      minSize: 1.1,
      weight: 700,
      letterSpacing: 0.15,
      measure: "caps",
      text: eyebrowText,
    });
    if (eb) nodes.push(eb);
  }
  nodes.push(...nameLines(block, tx, top + (showEyebrow ? ef : 0), 1.15 * ls));
  if (showRow) nodes.push(...capacityRow(c, tx, top + rowOffset, tw, pf));
  c.contacts.forEach((l, i) => {
    const w = compact && i > 0 ? contactW - 0.15 * ([...l.text].length - 1) : contactW;
    const t = fitText({
      x: tx,
      y: top + contactsOffset + i * step,
      maxWidth: w,
      maxSize: cf,
      minSize: 1.35,
      weight: i === 0 ? 700 : 500,
      letterSpacing: compact && i > 0 ? 0.15 : undefined,
      text: l.text,
      field: l.field,
    });
    if (t) nodes.push(t);
  });
  if (hasCustom) {
    const t = fitText({
      x: tx,
      y: H - s - (c.logo ? logoH + 0.8 * g : 0) - 0.3 * cf,
      maxWidth: contactW,
      maxSize: cf || 2,
      minSize: 1,
      weight: 400,
      text: c.custom,
      field: "customText",
    });
    if (t) nodes.push(t);
  }
  return { nodes, geo: { layout: "strip", safe: s, qr: { x: qx, y: qy, side: qs }, column: { x: tx, width: tw }, stripWidth: sw } };
}

function portrait(c: Common): { nodes: SvgNode[]; geo: LabelGeometry } {
  const F = c.H,
    D = c.W,
    s = c.s,
    p = c.p;
  const cx = F / 2;
  const U = F - 2 * s;
  const L = Math.max(0.8, 0.018 * D);
  const nodes: SvgNode[] = [];
  const idf = Math.max(1.5, Math.min(2.6, 0.085 * F));
  const bh = Math.max(2 * idf, Math.min(0.13 * D, 2.6 * idf));
  nodes.push(el("rect", { x: 0, y: 0, width: F, height: bh, fill: "#000" }));
  if (c.id) {
    const tooWide = textWidth(c.id, idf, "mono") > U;
    nodes.push(
      el(
        "text",
        {
          x: cx,
          y: bh / 2,
          "font-size": idf,
          "font-weight": 700,
          "font-family": MONO_FONT,
          fill: "#fff",
          "text-anchor": "middle",
          "dominant-baseline": "middle",
          "letter-spacing": 0.3,
          ...(tooWide ? { textLength: U, lengthAdjust: "spacingAndGlyphs" } : {}),
        },
        [c.id],
      ),
    );
  }
  const n = c.contacts.length;
  const upper = n <= 2 ? 3.4 : 2.9;
  const cf = n === 0 ? 0 : c.textScale * Math.max(1.9, Math.min(upper, 0.05 * D));
  const step = (cf || 2) * 1.18;
  const cr = c.custom ? step : 0;
  const gc = Math.max(2.5, Math.min(7, 1.6 * step));
  const contactsBlock = n > 0 ? cf + (n - 1) * step : 0;
  let logoH = 0,
    logoReserve = 0;
  if (c.logo) {
    const lw = Math.min(0.5 * U, 16) * c.logoScale;
    logoH = Math.min(0.08 * D, 6) * c.logoScale;
    logoReserve = logoH + 1.6 * L;
    nodes.push(logoNode(c, cx - lw / 2, D - s - logoH, lw, logoH, "xMidYMax meet")!);
  }
  const qt = bh + 1.6 * L;
  const qs = Math.max(16, Math.min(F - 2 * p, D - qt - 3 * L - Math.max(16, 0.4 * D) - s - logoReserve, 0.58 * F));
  nodes.push(qrNode(c.payload, cx - qs / 2, qt, qs, 3));
  const zt = qt + qs + 3 * L;
  const zb = D - s - logoReserve;
  const zh = Math.max(0, zb - zt);
  const ef = (z: number) => Math.max(1.6, Math.min(2.4, 0.095 * U, 0.42 * z));
  const pfz = (z: number) => Math.max(1.6, Math.min(2.4, 0.42 * z));
  let showEyebrow = !!c.eyebrow;
  let showRow = !!(c.cap || c.brand);
  const contactsReserve = (n > 0 ? gc + contactsBlock : 0) + cr;
  const overhead = (z: number) => (showEyebrow ? 1.55 * ef(z) : 0) + (showRow ? 0.42 * z + 1.55 * pfz(z) : 0);
  const room = (z: number) => zh - overhead(z) - contactsReserve;
  const least = Math.max(2.2, 1.1 * cf);
  if (showRow && room(least) < least) showRow = false;
  if (showEyebrow && room(2.2) < 2.2) showEyebrow = false;
  const sc = nameSizeCap(c.name, U, room(2.2), Math.min(13, 0.4 * U), 1.15, 2.2);
  let block = fitNameBlock(c.name, U, sc.cap, 2, sc.cap, sc.lines);
  const lastSize = (b: NameBlock) => (b.lines.length ? b.lines[b.lines.length - 1].size : 0);
  let z = lastSize(block);
  const wrapsAt = (z2: number) => showRow && brandWraps(c.cap, c.brand, pfz(z2), U, 0.86 * 0.7 * pfz(z2));
  const blockH = (z2: number) =>
    (showEyebrow ? 1.55 * ef(z2) : 0) +
    block.height +
    (showRow ? 0.42 * z2 + 1.55 * pfz(z2) : 0) +
    (wrapsAt(z2) ? 0.86 * pfz(z2) * 1.3 : 0) +
    (n > 0 ? gc + contactsBlock : 0);
  for (let round = 0; round < 5; round++) {
    const overflow = blockH(z) - (zh - cr);
    if (overflow <= 0 || z <= 2.2) break;
    const k = 1 + (block.lines.length - 1) * 1.15 + (showRow ? 0.42 : 0) + (showRow && 0.42 * z < 2.4 ? 0.42 * 1.55 : 0);
    const nz = Math.max(2.2, z - overflow / k - 0.02);
    block = fitNameBlock(c.name, U, nz, 2, nz, sc.lines);
    z = lastSize(block);
  }
  const top = zt + Math.max(0, (zh - cr - blockH(z)) / 2);
  if (showEyebrow) {
    const eb = fitText({
      x: cx,
      y: top + ef(z),
      maxWidth: U,
      maxSize: ef(z),
      minSize: 1.1,
      weight: 700,
      letterSpacing: 0.14,
      measure: "caps",
      anchor: "middle",
      text: c.eyebrow,
    });
    if (eb) nodes.push(eb);
  }
  const nameTop = top + (showEyebrow ? 1.55 * ef(z) : 0);
  nodes.push(...nameLines(block, cx, nameTop, 1.15 * z, "middle"));
  let below = nameTop + block.height;
  if (showRow) {
    const pf = pfz(z);
    const ph = 1.55 * pf;
    const rowTop = nameTop + block.height + 0.42 * z;
    const bf = 0.86 * pf;
    const wraps = brandWraps(c.cap, c.brand, pf, U, 0.7 * bf);
    const pill = c.cap ? boldWidth(c.cap, pf) + pf : 0;
    const gap = c.cap && c.brand && !wraps ? 0.55 * pf : 0;
    const brandW = c.brand ? Math.min(boldWidth(c.brand, bf), U - pill - gap) : 0;
    const together = wraps ? pill : pill + gap + brandW;
    const left = cx - together / 2;
    if (c.cap) {
      nodes.push(el("rect", { x: left, y: rowTop, width: pill, height: ph, rx: 0.35 * pf, fill: "#000" }));
      nodes.push(
        el(
          "text",
          {
            x: left + pill / 2,
            y: rowTop + ph / 2,
            "font-size": pf,
            "font-weight": 700,
            "font-family": FONT,
            fill: "#fff",
            "text-anchor": "middle",
            "dominant-baseline": "central",
          },
          [c.cap],
        ),
      );
    }
    if (c.brand) {
      const b = wraps
        ? fitText({
            x: cx,
            y: rowTop + ph + 1.3 * bf,
            maxWidth: U,
            maxSize: bf,
            minSize: 0.7 * bf,
            weight: 700,
            anchor: "middle",
            text: c.brand,
            field: "brand",
          })
        : fitText({
            x: left + pill + gap,
            y: rowTop + ph / 2 + 0.36 * bf,
            maxWidth: Math.max(0.1, U - pill - gap),
            maxSize: bf,
            minSize: 0.7 * bf,
            weight: 700,
            text: c.brand,
            field: "brand",
          });
      if (b) nodes.push(b);
    }
    below = rowTop + ph;
  }
  const first = below + gc + cf;
  c.contacts.forEach((l, i) => {
    const t = fitText({
      x: cx,
      y: first + i * step,
      maxWidth: U,
      maxSize: cf,
      minSize: 1.3,
      weight: i === 0 ? 700 : 500,
      anchor: "middle",
      text: l.text,
      field: l.field,
    });
    if (t) nodes.push(t);
  });
  if (c.custom) {
    const t = fitText({
      x: cx,
      y: zb - 0.3 * cf,
      maxWidth: U,
      maxSize: cf || 2,
      minSize: 1,
      weight: 400,
      anchor: "middle",
      text: c.custom,
      field: "customText",
    });
    if (t) nodes.push(t);
  }
  const frame = el("g", { transform: `translate(${c.W} 0) rotate(90)` }, nodes);
  return { nodes: [frame], geo: { layout: "portrait", safe: s, qr: { x: cx - qs / 2, y: qt, side: qs } } };
}

/** The label picture and where its parts went. */
export function labelPicture(a: LabelPictureArgs): { svg: SvgNode; geometry: LabelGeometry } {
  const c = common(a);
  const kind = layoutKind(a.format, a.templateStyle);
  const { nodes, geo } = kind === "wide" ? wide(c) : kind === "portrait" ? portrait(c) : strip(c, !!a.format.compact);
  const scale = a.scale ?? 1;
  const { W, H } = c;
  const de = displayEdges(a.format);
  const safe = !!a.showSafeArea && (de.x > 0 || de.y > 0);
  const box = safe ? [-de.x, -de.y, W + 2 * de.x, H + 2 * de.y] : [0, 0, W, H];
  const children: SvgNode[] = [];
  if (safe) children.push(el("rect", { x: box[0], y: box[1], width: box[2], height: box[3], fill: "#fff" }));
  children.push(el("rect", { x: 0, y: 0, width: W, height: H, fill: "#fff" }), ...nodes);
  if (safe) {
    children.push(
      el("rect", {
        x: 0,
        y: 0,
        width: W,
        height: H,
        rx: 0.4,
        fill: "none",
        stroke: "#9fb4cc",
        "stroke-width": 0.2,
        "stroke-dasharray": "1.1 0.8",
        "stroke-opacity": 0.95,
      }),
    );
  }
  const svg = el(
    "svg",
    {
      width: box[2] * PX_PER_MM * scale,
      height: box[3] * PX_PER_MM * scale,
      viewBox: box.map((v) => String(Math.round(v * 10000) / 10000)).join(" "),
      "shape-rendering": "geometricPrecision",
    },
    children,
  );
  return { svg, geometry: geo };
}
