// The drive report's pages on A4 portrait in millimetres: the cover, the body sections and the
// appendix, drawn with jsPDF in the four IBM Plex subsets. All drawn text passes `printable`.
import { jsPDF } from "jspdf";
import { printable, registerPlexFonts } from "./fonts";
import { plural, reportCount, reportDate, reportDateTime, reportSize } from "./format";
import {
  cameraCount,
  firstCameraName,
  footageHasContent,
  footageParagraph,
  type CustodyEntry,
  type ReportBackupLink,
  type ReportRecord,
} from "./record";
import type { FileNode } from "../../verify/tree";
import type { SheetData } from "./sheet";

// ---------------------------------------------------------------- geometry, colours, text

export const PAGE_W = 210;
export const MARGIN = 22;
export const CONTENT_W = 166;
export const RIGHT = 188;
export const CONTENT_MAX_Y = 268.1;
export const FOOTER_RULE_Y = 278.1;
export const FOOTER_Y = 282;
export const BODY_TOP = 40.6;
export const HEADER_Y = 17.6;
export const LINE_HEIGHT_FACTOR = 1.55;

export type Rgb = readonly [number, number, number];
export const INK: Rgb = [10, 22, 40];
export const BODY: Rgb = [24, 32, 46];
export const SECONDARY: Rgb = [92, 102, 114];
export const MUTED: Rgb = [123, 134, 149];
export const RULE: Rgb = [223, 227, 233];
export const ICON: Rgb = [59, 130, 246];
export const GOOD: Rgb = [22, 138, 90];
export const WARN: Rgb = [194, 120, 20];
export const BAR_COLOURS: readonly Rgb[] = [
  [42, 120, 214],
  [235, 104, 52],
  [27, 175, 122],
  [237, 161, 0],
];
export const BAR_OTHER: Rgb = [176, 183, 193];

/** The advance of one line of a font of `pt` points, in millimetres. */
export const lineMm = (pt: number) => (pt * LINE_HEIGHT_FACTOR * 25.4) / 72;

export type Family = "PlexSans" | "PlexCond" | "PlexMono";

export function font(doc: jsPDF, family: Family, style: "normal" | "bold", size: number, colour: Rgb): void {
  doc.setFont(family, style);
  doc.setFontSize(size);
  doc.setTextColor(colour[0], colour[1], colour[2]);
}

export function width(doc: jsPDF, text: string): number {
  return doc.getTextWidth(printable(text));
}

export function draw(doc: jsPDF, text: string, x: number, y: number, align: "left" | "center" | "right" = "left"): void {
  doc.text(printable(text), x, y, { align, baseline: "alphabetic" });
}

/** Wraps to `w` millimetres at the current font; explicit line breaks are kept. */
export function wrap(doc: jsPDF, text: string, w: number): string[] {
  const out: string[] = [];
  for (const para of text.replace(/\r\n?/g, "\n").split("\n")) {
    const lines = doc.splitTextToSize(printable(para), w) as string[];
    out.push(...(lines.length ? lines : [""]));
  }
  return out;
}

/** The first line of `text` that fits `w`, cut with "…" when longer. */
export function cutToWidth(doc: jsPDF, text: string, w: number): string {
  const t = printable(text);
  if (doc.getTextWidth(t) <= w) return t;
  let lo = 0,
    hi = t.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (doc.getTextWidth(t.slice(0, mid).trimEnd() + "…") <= w) lo = mid;
    else hi = mid - 1;
  }
  return t.slice(0, lo).trimEnd() + "…";
}

/** Mono small-caps label: upper-cased, letter-spaced 0.14 × size pt; right/centre alignment
 * leaves out the spacing after the last letter. */
export function smallCaps(
  doc: jsPDF,
  text: string,
  x: number,
  y: number,
  o: { size?: number; colour?: Rgb; align?: "left" | "center" | "right" } = {},
): void {
  const size = o.size ?? 6;
  font(doc, "PlexMono", "normal", size, o.colour ?? MUTED);
  const t = printable(text.toUpperCase());
  const cs = (0.14 * size * 25.4) / 72;
  const w = doc.getTextWidth(t) + cs * Math.max(0, [...t].length - 1);
  const left = o.align === "right" ? x - w : o.align === "center" ? x - w / 2 : x;
  doc.text(t, left, y, { charSpace: cs, baseline: "alphabetic" });
}

export function rule(doc: jsPDF, x1: number, x2: number, y: number, w = 0.25): void {
  doc.setDrawColor(RULE[0], RULE[1], RULE[2]);
  doc.setLineWidth(w);
  doc.line(x1, y, x2, y);
}

/** Fits a footer line into `w`: 6 pt down to 4.6 pt in 0.2 pt steps, then the middle gives way to "…". */
export function fitFooter(doc: jsPDF, text: string, w: number): { text: string; size: number } {
  const t = printable(text);
  doc.setFont("PlexMono", "normal");
  let size = 6;
  doc.setFontSize(size);
  while (doc.getTextWidth(t) > w && size > 4.6 + 1e-9) {
    size = Math.max(4.6, Math.round((size - 0.2) * 10) / 10);
    doc.setFontSize(size);
  }
  if (doc.getTextWidth(t) <= w) return { text: t, size };
  const k = Math.max(8, Math.floor(w / doc.getTextWidth("0"))) - 1;
  const head = Math.ceil(k / 2);
  const chars = [...t];
  return { text: chars.slice(0, head).join("") + "…" + chars.slice(chars.length - (k - head)).join(""), size };
}

function footer(doc: jsPDF, left: string, leftWidth: number, pageLabel: string | null, centred: boolean): void {
  rule(doc, MARGIN, RIGHT, FOOTER_RULE_Y);
  const f = fitFooter(doc, left, leftWidth);
  font(doc, "PlexMono", "normal", f.size, MUTED);
  doc.text(f.text, centred ? PAGE_W / 2 : MARGIN, FOOTER_Y, { align: centred ? "center" : "left" });
  if (pageLabel) {
    font(doc, "PlexMono", "normal", 6, MUTED);
    doc.text(pageLabel, RIGHT, FOOTER_Y, { align: "right" });
  }
}

/** A footer with a left text fitted beside "Page <n>" at the right. */
export function pageFooter(doc: jsPDF, left: string, page: number): void {
  const label = `Page ${page}`;
  font(doc, "PlexMono", "normal", 6, MUTED);
  footer(doc, left, CONTENT_W - doc.getTextWidth(label) - 6, label, false);
}

// ---------------------------------------------------------------- labels shared by cover and body

const nonEmpty = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

export function mismatchSummary(n: number, u: number | null | undefined): string {
  const un = Math.min(Math.max(u ?? 0, 0), n);
  if (un === 0) return `${plural(n, "file")} changed`;
  if (un === n) return `${plural(un, "file")} unreadable`;
  return `${plural(n - un, "file")} changed, ${reportCount(un)} unreadable`;
}

export function shortIntegrity(r: ReportRecord): string {
  const s = r.snapshot;
  const st = s?.verificationStatus ?? "";
  switch (st) {
    case "verified":
      return "Verified intact";
    case "baseline":
      return "Baseline recorded";
    case "mismatch":
      return mismatchSummary(s?.mismatchCount ?? 0, s?.unreadableCount);
    case "unverified":
      return "Not fully read";
    case "indexed":
      return "Metadata index";
    default:
      return st.trim() !== "" ? st : "Not verified";
  }
}

export function longIntegrity(r: ReportRecord): { text: string; colour: Rgb } {
  const s = r.snapshot;
  const st = s?.verificationStatus ?? "";
  const algo = s?.algo ? ` (${s.algo})` : "";
  switch (st) {
    case "verified":
      return { text: `Verified intact${algo}`, colour: GOOD };
    case "baseline":
      return { text: `Baseline recorded${algo}`, colour: INK };
    case "mismatch":
      return { text: `Mismatch — ${mismatchSummary(s?.mismatchCount ?? 0, s?.unreadableCount)}`, colour: WARN };
    case "unverified":
      return { text: "Not fully read — online-only files skipped", colour: WARN };
    case "indexed":
      return { text: "Metadata index — not content-verified", colour: INK };
    default:
      return { text: st.trim() !== "" ? st : "Not verified", colour: INK };
  }
}

export function custodyHeadline(r: ReportRecord): string {
  const c = r.custodian;
  if (c?.name) return `${c.name} holds this drive.`;
  switch (c?.kind) {
    case "owner":
      return r.ownedBy ? `At rest with the account holder, on behalf of ${r.ownedBy}.` : "At rest with the owner.";
    case "owner_checkout":
      return "Checked out by the owner.";
    case "team_member":
      return "Held by a team member.";
    case "connection_loan":
    case "contact_loan":
      return "On loan.";
    default:
      return "Custody is not recorded for this drive.";
  }
}

export function custodyDetail(r: ReportRecord): string {
  const parts: string[] = [];
  if (r.custodian?.since && reportDate(r.custodian.since) !== "—") parts.push(`Since ${reportDate(r.custodian.since)}.`);
  if (r.custodian?.name && r.ownedBy) parts.push(`Owned by ${r.ownedBy}.`);
  return parts.join(" ");
}

function mediaKindText(kind: string | null, cardFormat: string | null): string {
  if (kind === "camera_card") return cardFormat ? `Camera card · ${cardFormat}` : "Camera card";
  if (kind === "lto_tape") return "LTO tape";
  return "";
}

export interface Tile {
  icon: "folder" | "shield" | "lens" | "drive";
  value: string;
  caption: string;
}

export function coverTiles(r: ReportRecord): Tile[] {
  const s = r.snapshot;
  const index: Tile = s
    ? {
        icon: "folder",
        value: plural(s.fileCount ?? 0, "file"),
        caption: `${reportSize(s.totalBytes)}, indexed ${reportDate(s.scannedAt)}`,
      }
    : { icon: "folder", value: "Not indexed", caption: "No snapshot captured yet" };
  const st = s?.verificationStatus ?? "";
  let cap = [
    s?.algo ?? null,
    st !== "mismatch" && s?.mismatchCount !== null && s?.mismatchCount !== undefined ? `${reportCount(s.mismatchCount)} mismatches` : null,
  ]
    .filter(Boolean)
    .join(", ");
  if (cap === "") cap = (st === "indexed" ? "Not content-verified · " : "") + (s ? `As of ${reportDate(s.scannedAt)}` : "No snapshot yet");
  const integrity: Tile = { icon: "shield", value: shortIntegrity(r), caption: cap };
  const p = r.provenance;
  let third: Tile;
  if (p && (p.production || p.cameras.length > 0)) {
    const value = p.production ?? firstCameraName(p) ?? "Camera media";
    const rolls = p.reels.length + p.extra.reels;
    const cams = cameraCount(p);
    const parts = [
      rolls > 0 ? plural(rolls, "camera roll") : null,
      cams > 1 ? `${reportCount(cams)} cameras` : cams === 1 && p.production ? firstCameraName(p) : null,
    ].filter(Boolean);
    third = { icon: "lens", value, caption: parts.join(", ") };
  } else {
    const id = r.identity;
    const value = [id.brand, id.model].filter((v) => nonEmpty(v)).join(" ") || "Drive";
    third = { icon: "drive", value, caption: id.capacityGb ? reportSize(id.capacityGb * 1e9) : "" };
  }
  return [index, integrity, third];
}

/** An outline icon 4.4 mm high centred on (cx, cy). */
function drawIcon(doc: jsPDF, kind: Tile["icon"], cx: number, cy: number): void {
  const h = 4.4;
  const top = cy - h / 2;
  doc.setDrawColor(ICON[0], ICON[1], ICON[2]);
  doc.setLineWidth(0.3);
  const w = h * 1.2;
  const x = cx - w / 2;
  if (kind === "folder") {
    doc.lines(
      [
        [w * 0.4, 0],
        [0.6, 0.7],
        [w * 0.6 - 0.6, 0],
        [0, h - 0.7],
        [-w, 0],
        [0, -h],
      ],
      x,
      top,
      [1, 1],
      "S",
      true,
    );
  } else if (kind === "shield") {
    doc.lines(
      [
        [h * 0.45, 0.6],
        [h * 0.45, -0.6],
        [0, h * 0.5],
        [-h * 0.45, h * 0.5],
        [-h * 0.45, -h * 0.5],
        [0, -h * 0.5],
      ],
      cx - h * 0.45,
      top + 0.3,
      [1, 1],
      "S",
      true,
    );
    doc.lines(
      [
        [0.8, 0.8],
        [1.6, -1.7],
      ],
      cx - 1.1,
      top + h * 0.5,
    );
  } else if (kind === "lens") {
    doc.circle(cx, top + h / 2, h / 2, "S");
    doc.circle(cx, top + h / 2, h / 4, "S");
  } else {
    doc.roundedRect(x, top + h * 0.2, w, h * 0.6, 0.6, 0.6, "S");
    doc.circle(x + w - 1, top + h / 2, 0.3, "S");
  }
}

// ---------------------------------------------------------------- the cover

function drawCover(doc: jsPDF, r: ReportRecord): void {
  // 1. issuer
  let logoDrawn = false;
  if (r.issuerLogo) {
    try {
      const { dataUrl, width: lw, height: lh } = r.issuerLogo;
      const scale = Math.min(60 / lw, 9 / lh);
      const w = lw * scale,
        h = lh * scale;
      const fmt = /^data:image\/(\w+)/.exec(dataUrl)?.[1]?.toUpperCase() ?? "PNG";
      doc.addImage(dataUrl, fmt === "JPG" ? "JPEG" : fmt, PAGE_W / 2 - w / 2, 18 - h, w, h);
      logoDrawn = true;
    } catch {
      logoDrawn = false;
    }
  }
  if (!logoDrawn && r.issuer) smallCaps(doc, r.issuer, PAGE_W / 2, 18, { size: 6.5, colour: INK, align: "center" });
  // 2. kicker
  smallCaps(doc, "Drive report", PAGE_W / 2, 67.7, { size: 6.5, align: "center" });
  // 3. title
  const title = nonEmpty(r.identity.label) ?? nonEmpty(r.identity.driveCragId) ?? "Unnamed drive";
  let size = 34;
  font(doc, "PlexCond", "bold", size, INK);
  while (size > 13 && width(doc, title) > CONTENT_W) {
    size -= 1;
    doc.setFontSize(size);
  }
  const lines = width(doc, title) > CONTENT_W ? wrap(doc, title, CONTENT_W) : [printable(title)];
  lines.forEach((line, i) => doc.text(line, PAGE_W / 2, 79.7 - (lines.length - 1 - i) * lineMm(size), { align: "center" }));
  // 4. drive id
  const cragId = nonEmpty(r.identity.driveCragId);
  if (cragId && cragId !== title) {
    font(doc, "PlexMono", "normal", 7, MUTED);
    draw(doc, cragId, PAGE_W / 2, 89.1, "center");
  }
  // 5. custody headline and detail
  font(doc, "PlexSans", "bold", 16, INK);
  const head = wrap(doc, custodyHeadline(r), CONTENT_W);
  head.forEach((line, i) => doc.text(line, PAGE_W / 2, 124.2 + i * lineMm(16), { align: "center" }));
  const detail = custodyDetail(r);
  if (detail) {
    font(doc, "PlexSans", "normal", 9, SECONDARY);
    const y0 = 124.2 + (head.length - 1) * lineMm(16) + 7.5;
    wrap(doc, detail, CONTENT_W).forEach((line, i) => doc.text(line, PAGE_W / 2, y0 + i * lineMm(9), { align: "center" }));
  }
  // 6. tiles
  const tw = CONTENT_W / 3;
  coverTiles(r).forEach((t, i) => {
    const cx = MARGIN + tw * (i + 0.5);
    drawIcon(doc, t.icon, cx, 206.9);
    font(doc, "PlexSans", "bold", 11, INK);
    const v = wrap(doc, t.value, tw - 6).slice(0, 2);
    v.forEach((line, j) => doc.text(line, cx, 213.6 + j * lineMm(11), { align: "center" }));
    if (t.caption) {
      font(doc, "PlexSans", "normal", 6.5, MUTED);
      const cy = 213.6 + (v.length - 1) * lineMm(11) + 6.6;
      wrap(doc, t.caption, tw - 4)
        .slice(0, 2)
        .forEach((line, j) => doc.text(line, cx, cy + j * lineMm(6.5), { align: "center" }));
    }
  });
  // 7. footer
  const text = `${r.reportId}  ·  Generated ${reportDateTime(r.generatedAt)}${r.generatedBy ? ` by ${r.generatedBy}` : ""}  ·  Recorded with Fennel Crag  ·  ${r.certified ? "Certified by the Fennel Crag service" : "Not certified (made offline)"}`;
  footer(doc, text, CONTENT_W, null, true);
}

// ---------------------------------------------------------------- custody compaction

export interface ChainEntry {
  date: string;
  text: string;
  actor: string | null;
  eventType: string;
  routine: boolean;
  merged: number;
}

const ROUTINE = new Set(["details_edited", "cataloged", "return_requested", "connection_return_req"]);

const validIso = (v: unknown): string | null => (typeof v === "string" && !Number.isNaN(new Date(v).getTime()) ? v : null);

/** The event's date: a valid "offload_date" of its metadata, else its creation time. */
export function eventDate(e: CustodyEntry): string {
  return validIso(e.metadata?.offload_date) ?? e.createdAt;
}

export const typeText = (t: string) => {
  const s = t.replace(/_/g, " ");
  return s.charAt(0).toUpperCase() + s.slice(1);
};

const isMhl = (e: CustodyEntry) => e.eventType === "scan_verified" && e.metadata?.source === "mhl_import";

/** Custody entries newest first by event date; equal or unreadable dates keep the later event first. */
export function newestFirst(events: readonly CustodyEntry[]): CustodyEntry[] {
  const rev = events.map((e, i) => ({ e, i, t: new Date(eventDate(e)).getTime() }));
  rev.sort((a, b) => (Number.isNaN(a.t) || Number.isNaN(b.t) || a.t === b.t ? b.i - a.i : b.t - a.t));
  return rev.map((x) => x.e);
}

/** Compacts runs of ≥3 same-type, same-actor, same-day events into "<Type> <n> times". */
export function compactCustody(events: readonly CustodyEntry[]): { entries: ChainEntry[]; merged: boolean } {
  const sorted = newestFirst(events);
  const entries: ChainEntry[] = [];
  let merged = false;
  for (let i = 0; i < sorted.length;) {
    const e = sorted[i];
    let j = i + 1;
    if (!isMhl(e)) {
      const day = eventDate(e).slice(0, 10);
      while (
        j < sorted.length &&
        !isMhl(sorted[j]) &&
        sorted[j].eventType === e.eventType &&
        sorted[j].actorName === e.actorName &&
        eventDate(sorted[j]).slice(0, 10) === day
      )
        j++;
    }
    const n = j - i;
    if (n >= 3) {
      merged = true;
      entries.push({
        date: eventDate(e),
        text: `${typeText(e.eventType)} ${n} times`,
        actor: e.actorName,
        eventType: e.eventType,
        routine: ROUTINE.has(e.eventType),
        merged: n,
      });
      i = j;
    } else {
      entries.push({
        date: eventDate(e),
        text: nonEmpty(e.description) ?? typeText(e.eventType),
        actor: e.actorName,
        eventType: e.eventType,
        routine: ROUTINE.has(e.eventType),
        merged: 1,
      });
      i++;
    }
  }
  return { entries, merged };
}

/** The chain's rows and the routine ones set aside for "Also recorded". */
export function chainSections(events: readonly CustodyEntry[]): { listed: ChainEntry[]; alsoRecorded: ChainEntry[]; appendix: boolean } {
  const { entries, merged } = compactCustody(events);
  const significant = entries.filter((e) => !e.routine);
  if (significant.length > 0) return { listed: significant, alsoRecorded: entries.filter((e) => e.routine), appendix: merged };
  return { listed: entries, alsoRecorded: [], appendix: merged };
}

// ---------------------------------------------------------------- contents summary

const HIDDEN_NAMES = new Set([
  ".spotlight-v100",
  ".fseventsd",
  ".trashes",
  ".documentrevisions-v100",
  ".temporaryitems",
  ".apdisk",
  ".background",
  ".volumeicon.icns",
  ".com.apple.timemachine.donotpresent",
  ".com.apple.timemachine.supported",
  ".ds_store",
  "system volume information",
  "$recycle.bin",
  "recycler",
  "thumbs.db",
  "desktop.ini",
  "lost+found",
]);

export function isHiddenSystemItem(name: string): boolean {
  const n = name.trim().toLowerCase();
  return HIDDEN_NAMES.has(n) || /^\.trash-\d+$/.test(n);
}

export interface ContentsRow {
  name: string;
  files: number;
  bytes: number;
  sub: boolean;
}

export interface ContentsSummary {
  rows: ContentsRow[];
  /** Top-level rows (folders and "(files at root)"), largest first, before the 40-row cut. */
  topRows: ContentsRow[];
  moreTop: number;
  unexpanded: number;
  hidden: { items: number; files: number; bytes: number };
  total: number;
  segments: { name: string; bytes: number; share: number; other: boolean }[];
}

function sizeOf(n: FileNode): { files: number; bytes: number } {
  let files = 0,
    bytes = 0;
  const stack = [n];
  while (stack.length) {
    const x = stack.pop()!;
    if (x.kind === "directory" || x.children) {
      for (const c of x.children ?? []) stack.push(c);
    } else {
      files++;
      bytes += x.size ?? 0;
    }
  }
  return { files, bytes };
}

const isFolder = (n: FileNode) => n.kind === "directory" || !!n.children;
const bySize = (a: { bytes: number; name: string }, b: { bytes: number; name: string }) => b.bytes - a.bytes;

const summaries = new WeakMap<FileNode, ContentsSummary>();

/** The contents summary of a snapshot tree (kept per tree: the section gap lays the body out several times). */
export function contentsSummary(tree: FileNode | null | undefined): ContentsSummary {
  if (!tree) return summarize(tree);
  let s = summaries.get(tree);
  if (!s) summaries.set(tree, (s = summarize(tree)));
  return s;
}

function summarize(tree: FileNode | null | undefined): ContentsSummary {
  const hidden = { items: 0, files: 0, bytes: 0 };
  const folders: { node: FileNode; row: ContentsRow }[] = [];
  let root: ContentsRow | null = null;
  for (const c of tree?.children ?? []) {
    if (isHiddenSystemItem(c.name)) {
      const s = sizeOf(c);
      hidden.items++;
      hidden.files += s.files;
      hidden.bytes += s.bytes;
    } else if (isFolder(c)) {
      const s = sizeOf(c);
      folders.push({ node: c, row: { name: c.name, files: s.files, bytes: s.bytes, sub: false } });
    } else {
      root ??= { name: "(files at root)", files: 0, bytes: 0, sub: false };
      root.files++;
      root.bytes += c.size ?? 0;
    }
  }
  const all = [
    ...folders.map((f) => ({ ...f, isRoot: false })),
    ...(root ? [{ node: null as FileNode | null, row: root, isRoot: true }] : []),
  ];
  all.sort((a, b) => bySize(a.row, b.row));
  const kept = all.slice(0, 40);
  const moreTop = all.length - kept.length;
  const subsOf = (n: FileNode | null) => (n?.children ?? []).filter(isFolder);
  let free = 72 - kept.length;
  const candidates = kept
    .filter((k) => subsOf(k.node).length > 0)
    .sort((a, b) => subsOf(a.node).length - subsOf(b.node).length || b.row.bytes - a.row.bytes);
  const expanded = new Set<FileNode>();
  let unexpanded = 0;
  for (const c of candidates) {
    const n = subsOf(c.node).length;
    if (n <= free) {
      expanded.add(c.node!);
      free -= n;
    } else unexpanded++;
  }
  const rows: ContentsRow[] = [];
  for (const k of kept) {
    rows.push(k.row);
    if (k.node && expanded.has(k.node)) {
      const subs = subsOf(k.node).map((s) => ({ name: s.name, ...sizeOf(s), sub: true }));
      subs.sort(bySize);
      rows.push(...subs);
    }
  }
  const total = all.reduce((n, a) => n + a.row.bytes, 0) + hidden.bytes;
  const segments: ContentsSummary["segments"] = [];
  let used = 0;
  for (const a of all) {
    if (segments.length >= 4 || total <= 0 || a.row.bytes / total < 0.05) break;
    segments.push({ name: a.row.name, bytes: a.row.bytes, share: a.row.bytes / total, other: false });
    used += a.row.bytes;
  }
  if (total - used > 0) segments.push({ name: "Other", bytes: total - used, share: (total - used) / total, other: true });
  return { rows, topRows: all.map((a) => a.row), moreTop, unexpanded, hidden, total, segments };
}

/** A share as the legend prints it: whole percent, "<1%" above 0 and below 0.5 %. */
export function shareText(share: number): string {
  if (share > 0 && share < 0.005) return "<1%";
  return `${Math.round(share * 100)}%`;
}

// ---------------------------------------------------------------- body

class Body {
  y: number;
  constructor(
    readonly doc: jsPDF,
    readonly r: ReportRecord,
    readonly gap: number,
  ) {
    this.y = BODY_TOP - gap;
    this.newPage(true);
  }

  get page(): number {
    return this.doc.getNumberOfPages();
  }

  decorate(): void {
    const { doc, r } = this;
    if (r.issuer) {
      font(doc, "PlexSans", "bold", 8, INK);
      doc.text(printable(r.issuer.toUpperCase()), MARGIN, HEADER_Y, { charSpace: 0.55 });
    }
    smallCaps(doc, "The record", RIGHT, HEADER_Y, { align: "right" });
    const s = r.snapshot;
    const left = [
      r.reportId,
      s?.agentVersion ? `agent ${s.agentVersion}` : null,
      s?.hostName ?? null,
      s?.source ?? "desktop",
      "recorded with Fennel Crag",
    ]
      .filter((v) => nonEmpty(v))
      .join("  ·  ");
    pageFooter(doc, left, this.page);
  }

  newPage(sectionStart: boolean): void {
    this.doc.addPage();
    this.decorate();
    this.y = sectionStart ? BODY_TOP - this.gap : BODY_TOP;
  }

  /** Begins a new page when a block of `h` mm would pass the content's end. */
  ensure(h: number): void {
    if (this.y + h > CONTENT_MAX_Y) this.newPage(false);
  }

  heading(title: string, need = 6): void {
    if (this.y + this.gap + 9.1 + need > CONTENT_MAX_Y) this.newPage(true);
    this.y += this.gap;
    font(this.doc, "PlexSans", "bold", 9.5, INK);
    draw(this.doc, title, MARGIN, this.y);
    this.headingY = this.y;
    this.y += 9.1;
  }
  headingY = 0;

  paragraph(text: string, colour: Rgb = SECONDARY, size = 8): void {
    font(this.doc, "PlexSans", "normal", size, colour);
    for (const line of wrap(this.doc, text, CONTENT_W)) {
      this.ensure(lineMm(size));
      font(this.doc, "PlexSans", "normal", size, colour);
      this.doc.text(line, MARGIN, this.y);
      this.y += lineMm(size);
    }
  }
}

function chainRows(b: Body, entries: readonly ChainEntry[], quiet: boolean): void {
  const { doc } = b;
  entries.forEach((e, i) => {
    const size = quiet ? 7 : 8;
    font(doc, "PlexSans", i === 0 && !quiet ? "bold" : "normal", size, quiet ? MUTED : i === 0 ? INK : BODY);
    const lines = wrap(doc, e.text, 110);
    font(doc, "PlexSans", "normal", 6.5, MUTED);
    const actor = e.actor ? wrap(doc, e.actor, 28) : [];
    const extra = Math.max(lines.length, actor.length) - 1;
    const h = (quiet ? 5.6 : 8.5) + extra * lineMm(size);
    b.ensure(h);
    const y = b.y;
    font(doc, "PlexMono", "normal", 6.5, MUTED);
    draw(doc, reportDate(e.date), MARGIN, y);
    font(doc, "PlexSans", i === 0 && !quiet ? "bold" : "normal", size, quiet ? MUTED : i === 0 ? INK : BODY);
    lines.forEach((l, j) => doc.text(l, 46, y + j * lineMm(size)));
    font(doc, "PlexSans", "normal", 6.5, MUTED);
    actor.forEach((l, j) => doc.text(l, RIGHT, y + j * lineMm(6.5), { align: "right" }));
    if (!quiet) rule(doc, MARGIN, RIGHT, y + (lines.length - 1) * lineMm(size) + 4.4, 0.2);
    b.y += h;
  });
}

function factRow(b: Body, label: string, value: string, note: string | null, colour: Rgb = INK): void {
  const { doc } = b;
  font(doc, "PlexSans", "normal", 8, colour);
  const lines = wrap(doc, value, 142);
  const lastW = doc.getTextWidth(lines[lines.length - 1]);
  const noteInline = note !== null && 142 - lastW - 1.5 >= 24;
  const h = 5.6 + (lines.length - 1 + (note && !noteInline ? 1 : 0)) * lineMm(8);
  b.ensure(h);
  const y = b.y;
  smallCaps(doc, label, MARGIN, y);
  font(doc, "PlexSans", "normal", 8, colour);
  lines.forEach((l, j) => doc.text(l, 46, y + j * lineMm(8)));
  if (note) {
    font(doc, "PlexSans", "normal", 8, SECONDARY);
    const yl = y + (lines.length - 1) * lineMm(8);
    if (noteInline) doc.text(cutToWidth(doc, `· ${note}`, 142 - lastW - 1.5), 46 + lastW + 1.5, yl);
    else doc.text(cutToWidth(doc, `· ${note}`, 142), 46, yl + lineMm(8));
  }
  b.y += h;
}

function thisDrive(b: Body): void {
  const r = b.r;
  const id = r.identity;
  b.heading("This drive", 12);
  if (r.projectName) factRow(b, "Project", r.projectName, null);
  if (r.locationName) factRow(b, "Location", r.locationName, "as recorded");
  const kindText = mediaKindText(id.mediaKind, id.cardFormat);
  const bm = [id.brand, id.model].filter((v) => nonEmpty(v)).join(" ");
  const hw = bm || kindText || "Not recorded";
  const hwNote = [
    bm ? kindText : null,
    id.capacityGb ? reportSize(id.capacityGb * 1e9) : null,
    id.protocol,
    id.filesystem,
    r.health?.encrypted ? "encrypted" : null,
    r.health?.smartStatus ? `SMART ${r.health.smartStatus.toLowerCase()}` : null,
  ]
    .filter((v) => nonEmpty(v))
    .join(" · ");
  factRow(b, "Hardware", hw, hwNote || null);
  const c = r.condition;
  if (c && (c.physical || c.operational || c.data)) {
    const parts = [c.physical, c.operational, c.data ? `data ${c.data.toLowerCase()}` : null].filter((v): v is string => !!nonEmpty(v));
    const first = parts[0].charAt(0).toUpperCase() + parts[0].slice(1);
    const warn = ["Damaged", "Missing", "Destroyed"].includes(c.physical ?? "") || ["Failed", "Degraded"].includes(c.operational ?? "");
    factRow(b, "Condition", first, parts.slice(1).join(" · ") || null, warn ? WARN : INK);
  }
  if (id.manufacturerSerial) factRow(b, "Serial", id.manufacturerSerial, null);
  else factRow(b, "Serial", "Not reported", "the bridge or enclosure did not pass one through");
  const s = r.snapshot;
  if (s) {
    const free = r.health?.freeBytes !== null && r.health?.freeBytes !== undefined ? ` · ${reportSize(r.health.freeBytes)} free` : "";
    factRow(b, "Index", `${plural(s.fileCount ?? 0, "file")}, ${reportSize(s.totalBytes)}`, `${reportDate(s.scannedAt)}${free}`);
  } else factRow(b, "Index", "Not indexed", "no snapshot captured yet");
  const li = longIntegrity(r);
  const note = [
    s && s.verificationStatus !== "mismatch" && s.mismatchCount !== null && s.mismatchCount !== undefined
      ? `${reportCount(s.mismatchCount)} mismatches`
      : null,
    s?.rollupHash ? `rollup ${s.rollupHash}` : null,
  ]
    .filter(Boolean)
    .join(" · ");
  factRow(b, "Integrity", li.text, note || null, li.colour);
}

interface IntegrityRow {
  scope: string;
  right: string;
  result: string;
  colour: Rgb;
  clean: boolean | null;
}

export function integrityRows(events: readonly CustodyEntry[]): IntegrityRow[] {
  const out: IntegrityRow[] = [];
  for (const e of newestFirst(events)) {
    if (!isMhl(e)) continue;
    const m = e.metadata ?? {};
    const scope = nonEmpty(m.folder) ?? nonEmpty(m.manifest_name) ?? "whole drive";
    const right = reportDate(eventDate(e)) + (nonEmpty(m.tool) ? `  ·  ${nonEmpty(m.tool)}` : "");
    const n = typeof m.entry_count === "number" ? m.entry_count : null;
    const v = m.verified as
      { ok?: number; mismatch?: number; missing?: number; unreadable?: number; placeholder?: number } | null | undefined;
    if (m.generation !== undefined && m.generation !== null) {
      const verb = m.process === "transfer" ? "offloaded" : m.process === "verify" ? "verified" : "recorded";
      out.push({
        scope,
        right,
        result: `${plural(n ?? 0, "file")} ${verb}${nonEmpty(m.author) ? ` by ${nonEmpty(m.author)}` : ""}`,
        colour: SECONDARY,
        clean: null,
      });
    } else if (!v) {
      out.push({
        scope,
        right,
        result: n !== null ? `${reportCount(n)} files attached, not machine-verified` : "attached, not machine-verified",
        colour: SECONDARY,
        clean: false,
      });
    } else if (!(v.mismatch ?? 0) && !(v.missing ?? 0) && !(v.unreadable ?? 0)) {
      out.push({
        scope,
        right,
        result: `${plural(v.ok ?? 0, "file")} intact${(v.placeholder ?? 0) > 0 ? `, ${reportCount(v.placeholder!)} not on this drive` : ""}`,
        colour: GOOD,
        clean: true,
      });
    } else {
      const parts = [
        [v.mismatch, "mismatched"],
        [v.missing, "missing"],
        [v.unreadable, "unreadable"],
        [v.placeholder, "not on this drive"],
      ]
        .filter(([c]) => ((c as number | undefined) ?? 0) > 0)
        .map(([c, w]) => `${reportCount(c as number)} ${w}`);
      out.push({ scope, right, result: parts.join(", "), colour: WARN, clean: false });
    }
  }
  return out;
}

function mediaIntegrity(b: Body): void {
  const rows = integrityRows(b.r.custody);
  if (!rows.some((x) => x.clean === false)) return;
  const { doc } = b;
  b.heading("Media integrity", 12);
  for (const x of rows) {
    font(doc, "PlexMono", "normal", 6.5, MUTED);
    const rw = doc.getTextWidth(printable(x.right));
    font(doc, "PlexSans", "normal", 8, BODY);
    const lines = wrap(doc, x.scope, CONTENT_W - rw - 4);
    const h = lines.length * lineMm(8) + lineMm(7) + 2;
    b.ensure(h);
    const y = b.y;
    lines.forEach((l, j) => doc.text(l, MARGIN, y + j * lineMm(8)));
    font(doc, "PlexMono", "normal", 6.5, MUTED);
    draw(doc, x.right, RIGHT, y, "right");
    font(doc, "PlexSans", "normal", 7, x.colour);
    draw(doc, x.result, MARGIN, y + lines.length * lineMm(8));
    b.y += h;
  }
}

export function backupRow(l: ReportBackupLink): { line: string; date: string; proof: string; colour: Rgb } {
  const item = (l.otherLabel ?? "An item") + (l.backupPath ? ` (${l.backupPath})` : "");
  const kind = l.crossAccount
    ? "Not stated"
    : l.otherMediaKind === "drive" || l.otherMediaKind === "hard_drive"
      ? "Drive"
      : l.otherMediaKind === "camera_card"
        ? "Camera card"
        : l.otherMediaKind === "lto_tape"
          ? "LTO tape"
          : "Not stated";
  const where = l.crossAccount
    ? `${l.otherAccountName ?? "Another account"} (location not visible)`
    : (l.otherLocationName ?? "Not recorded");
  const c = l.lastCheck;
  const date = c?.checked_at ? c.checked_at.slice(0, 10) : "Not checked";
  let proof: string;
  if (l.status === "ended") proof = "Link ended";
  else if (!c) proof = "Recorded, not compared";
  else {
    const t = c.files_total ?? 0;
    if ((c.files_differ ?? 0) > 0) proof = `${reportCount(c.files_differ!)} of ${reportCount(t)} files differ`;
    else if ((c.files_missing ?? 0) > 0) proof = `${reportCount(c.files_missing!)} of ${reportCount(t)} files missing`;
    else if ((c.files_dataless_backup ?? 0) > 0) proof = `${reportCount(c.files_dataless_backup!)} files are cloud placeholders`;
    else if (c.method === "checksum" || c.method === "manifest") proof = `All ${reportCount(t)} files verified by checksum`;
    else proof = `All ${reportCount(t)} files matched by name and size`;
    if (l.crossAccount && c.reported_by && c.reported_by !== "self") proof += ", reported by the other account";
  }
  const colour = /verified by checksum|matched by name and size/.test(proof)
    ? GOOD
    : /differ|missing|placeholders|ended/.test(proof)
      ? WARN
      : SECONDARY;
  return { line: `${item}  ·  ${kind}  ·  ${where}`, date, proof, colour };
}

function backups(b: Body): void {
  const links = b.r.backups.filter((l) => l.direction === "backed_up_by" && (l.status === "active" || l.status === "ended"));
  if (links.length === 0) return;
  const { doc } = b;
  b.heading("Backups", 12);
  for (const l of links) {
    const x = backupRow(l);
    b.ensure(lineMm(8) + lineMm(7) + 2);
    const y = b.y;
    font(doc, "PlexMono", "normal", 6.5, MUTED);
    const dw = doc.getTextWidth(x.date);
    doc.text(x.date, RIGHT, y, { align: "right" });
    font(doc, "PlexSans", "normal", 8, BODY);
    doc.text(cutToWidth(doc, x.line, CONTENT_W - dw - 4), MARGIN, y);
    font(doc, "PlexSans", "normal", 7, x.colour);
    draw(doc, x.proof, MARGIN, y + lineMm(8));
    b.y += lineMm(8) + lineMm(7) + 2;
  }
}

function contents(b: Body): void {
  const { doc } = b;
  const s = contentsSummary(b.r.snapshot?.fileTree);
  b.heading("Contents", 16);
  if (s.rows.length === 0) {
    b.paragraph("No file tree captured for this snapshot.");
    return;
  }
  font(doc, "PlexSans", "normal", 7, SECONDARY);
  draw(doc, `${reportSize(s.total)} indexed`, RIGHT, b.headingY, "right");
  // bar
  const y = b.y - 3;
  const gapMm = 0.6;
  let x = MARGIN;
  const avail = CONTENT_W - gapMm * Math.max(0, s.segments.length - 1);
  s.segments.forEach((g, i) => {
    const last = i === s.segments.length - 1;
    const w = last ? RIGHT - x : Math.max(0.8, avail * g.share);
    const c = g.other ? BAR_OTHER : BAR_COLOURS[i];
    doc.setFillColor(c[0], c[1], c[2]);
    doc.rect(x, y, Math.max(0.8, w), 5.2, "F");
    x += w + gapMm;
  });
  b.y = y + 5.2 + 6;
  // legend
  let lx = MARGIN;
  s.segments.forEach((g, i) => {
    font(doc, "PlexSans", "normal", 7, BODY);
    const name = cutToWidth(doc, g.name, 55);
    const tail = `${reportSize(g.bytes)} · ${shareText(g.share)}`;
    const w = 3.4 + doc.getTextWidth(name) + 1.5 + (font(doc, "PlexSans", "normal", 7, MUTED), doc.getTextWidth(tail));
    if (lx > MARGIN && lx + w > RIGHT) {
      lx = MARGIN;
      b.y += 5;
    }
    b.ensure(5);
    const c = g.other ? BAR_OTHER : BAR_COLOURS[i];
    doc.setFillColor(c[0], c[1], c[2]);
    doc.rect(lx, b.y - 2, 2.2, 2.2, "F");
    font(doc, "PlexSans", "normal", 7, BODY);
    doc.text(name, lx + 3.4, b.y);
    const nw = doc.getTextWidth(name);
    font(doc, "PlexSans", "normal", 7, MUTED);
    doc.text(tail, lx + 3.4 + nw + 1.5, b.y);
    lx += w + 7;
  });
  b.y += 7;
  for (const row of s.rows) {
    b.ensure(5.94);
    font(doc, "PlexSans", "normal", row.sub ? 7 : 7.5, row.sub ? SECONDARY : BODY);
    const x0 = row.sub ? 27 : MARGIN;
    font(doc, "PlexSans", "normal", 7, BODY);
    const size = reportSize(row.bytes);
    const sw = doc.getTextWidth(size);
    doc.text(size, RIGHT, b.y, { align: "right" });
    font(doc, "PlexSans", "normal", row.sub ? 7 : 7.5, row.sub ? SECONDARY : BODY);
    doc.text(cutToWidth(doc, row.name, RIGHT - x0 - sw - 4), x0, b.y);
    b.y += 5.94;
  }
  const notes: string[] = [];
  if (s.moreTop > 0) notes.push(`+ ${reportCount(s.moreTop)} more top-level folder${s.moreTop === 1 ? "" : "s"} not listed`);
  if (s.unexpanded > 0)
    notes.push(
      s.unexpanded === 1
        ? "1 folder holds subfolders that are not listed individually. File counts and sizes above include everything inside them."
        : `${reportCount(s.unexpanded)} folders hold subfolders that are not listed individually. File counts and sizes above include everything inside them.`,
    );
  if (s.hidden.items > 0)
    notes.push(
      `Not listed: ${plural(s.hidden.items, "hidden system folder")} created by the operating system (${reportCount(s.hidden.files)} files, ${reportSize(s.hidden.bytes)}). They are on the drive and counted in the index above.`,
    );
  for (const n of notes) b.paragraph(n, MUTED, 7);
}

function appendix(b: Body): void {
  const { doc } = b;
  const all = newestFirst(b.r.custody);
  b.heading("Appendix A: complete custody log", 8);
  b.paragraph(`All ${reportCount(all.length)} recorded events, newest first. Summarised in Chain of custody.`, MUTED);
  b.y += 2;
  for (const e of all) {
    font(doc, "PlexSans", "normal", 7, BODY);
    const lines = wrap(doc, nonEmpty(e.description) ?? e.eventType.replace(/_/g, " "), 102);
    const h = 4.6 + (lines.length - 1) * lineMm(7);
    b.ensure(h);
    const y = b.y;
    font(doc, "PlexMono", "normal", 6, MUTED);
    draw(doc, reportDateTime(e.createdAt), MARGIN, y);
    font(doc, "PlexSans", "normal", 7, BODY);
    lines.forEach((l, j) => doc.text(l, 54, y + j * lineMm(7)));
    if (e.actorName) {
      font(doc, "PlexSans", "normal", 6.5, MUTED);
      doc.text(cutToWidth(doc, e.actorName, 30), RIGHT, y, { align: "right" });
    }
    b.y += h;
  }
}

/** Draws the body pages after the cover; answers the last page's number. */
export function layoutReportBody(doc: jsPDF, r: ReportRecord, gap: number): number {
  registerPlexFonts(doc);
  doc.setLineHeightFactor(LINE_HEIGHT_FACTOR);
  const b = new Body(doc, r, gap);
  if (r.notes) {
    b.heading("Notes");
    b.paragraph(r.notes);
  }
  const chain = chainSections(r.custody);
  b.heading("Chain of custody", 17);
  if (chain.listed.length === 0) b.paragraph("No custody events recorded.");
  else chainRows(b, chain.listed, false);
  if (chain.alsoRecorded.length > 0) {
    b.ensure(6 + 5.6);
    b.y += 6 - 5.6 + 3;
    smallCaps(doc, "Also recorded", MARGIN, b.y);
    b.y += 5;
    chainRows(b, chain.alsoRecorded, true);
  }
  thisDrive(b);
  if (r.condition?.notes && r.condition.notes.trim() !== "") {
    b.heading("Condition notes");
    b.paragraph(r.condition.notes);
  }
  mediaIntegrity(b);
  backups(b);
  contents(b);
  if (footageHasContent(r.provenance)) {
    b.heading("Footage");
    b.paragraph(footageParagraph(r.provenance!));
  }
  if (chain.appendix) appendix(b);
  return doc.getNumberOfPages();
}

/** A new A4 portrait, millimetre, compressed document with the fonts registered. */
export function newReportDocument(): jsPDF {
  const doc = new jsPDF({ orientation: "portrait", unit: "mm", format: "a4", compress: true, putOnlyUsedFonts: true });
  registerPlexFonts(doc);
  doc.setLineHeightFactor(LINE_HEIGHT_FACTOR);
  return doc;
}

export const GAPS = [16.7, 14, 12, 10, 8] as const;

/** The gap before each section heading: 16.7 mm past 300 custody events, else the gap giving the
 * fewest pages on a scratch layout (the larger gap on a tie). */
export function pickSectionGap(r: ReportRecord): number {
  if (r.custody.length > 300) return GAPS[0];
  let best: number = GAPS[0];
  let fewest = Infinity;
  for (const g of GAPS) {
    const pages = layoutReportBody(newReportDocument(), r, g);
    if (pages < fewest) {
      fewest = pages;
      best = g;
    }
  }
  return best;
}

/** Draws the cover on page 1 and the body after it; answers the last page's number. */
export function layoutDriveReport(doc: jsPDF, r: ReportRecord): number {
  registerPlexFonts(doc);
  doc.setLineHeightFactor(LINE_HEIGHT_FACTOR);
  doc.setPage(1);
  drawCover(doc, r);
  return layoutReportBody(doc, r, pickSectionGap(r));
}

/** The report (not certified) as PDF bytes, with the contact sheet appended when given. */
export async function renderDriveReportPdf(
  r: ReportRecord,
  sheet?: SheetData | null,
  progress?: (done: number, total: number) => void,
): Promise<Uint8Array> {
  const doc = newReportDocument();
  const last = layoutDriveReport(doc, r);
  if (sheet && sheet.clipCount > 0) {
    const { layoutContactSheet } = await import("./sheet");
    await layoutContactSheet(doc, sheet, last + 1, progress);
  }
  return new Uint8Array(doc.output("arraybuffer"));
}
