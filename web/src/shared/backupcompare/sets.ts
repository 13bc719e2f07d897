// Backup sets: the tab's entries (a link outside any set, or a set of links that together hold
// one copy), their bits, coverage and count text, the provisional set, and the notes a set's span
// plan adds to its copy card.
import type { SourceIndex } from "./checks";
import { backupSize, formatCount, type BackupLink } from "./status";
import { linkBit } from "./compare";

export interface BackupGroup {
  id: string;
  label: string | null;
}

export interface BackupEntry {
  key: string;
  kind: "single" | "group";
  groupId: string | null;
  name: string;
  links: BackupLink[];
  bit: number;
}

export const PROVISIONAL_KEY = "g:provisional";

function rebit(entries: BackupEntry[]): BackupEntry[] {
  return entries.map((e, i) => ({ ...e, bit: linkBit(i) }));
}

/** Entries in link order; each group takes the place of its first link; empty groups come last. */
export function buildEntries(
  links: readonly BackupLink[],
  groups: readonly BackupGroup[],
  nameOf: (l: BackupLink) => string,
): BackupEntry[] {
  const out: BackupEntry[] = [];
  const byGroup = new Map<string, BackupEntry>();
  for (const l of links) {
    if (!l.group_id) {
      out.push({ key: `l:${l.id}`, kind: "single", groupId: null, name: nameOf(l), links: [l], bit: 0 });
      continue;
    }
    const had = byGroup.get(l.group_id);
    if (had) {
      had.links.push(l);
      continue;
    }
    const g = groups.find((x) => x.id === l.group_id);
    const e: BackupEntry = {
      key: `g:${l.group_id}`,
      kind: "group",
      groupId: l.group_id,
      name: g?.label?.trim() || l.group_label?.trim() || "Copy",
      links: [l],
      bit: 0,
    };
    byGroup.set(l.group_id, e);
    out.push(e);
  }
  for (const g of groups)
    if (!byGroup.has(g.id))
      out.push({ key: `g:${g.id}`, kind: "group", groupId: g.id, name: g.label?.trim() || "Copy", links: [], bit: 0 });
  return rebit(out);
}

/** The entries with a provisional set holding `chosen` (link ids) where the first chosen link stood. */
export function withProvisional(entries: readonly BackupEntry[], chosen: readonly string[], name: string): BackupEntry[] {
  const chosenSet = new Set(chosen);
  const picked: BackupLink[] = [];
  let at = -1;
  const out: BackupEntry[] = [];
  for (const e of entries) {
    const keep = e.links.filter((l) => !chosenSet.has(l.id));
    const taken = e.links.filter((l) => chosenSet.has(l.id));
    if (taken.length > 0 && at < 0) at = out.length;
    picked.push(...taken);
    if (e.kind === "single" && keep.length === 0) continue;
    out.push({ ...e, links: keep });
  }
  picked.sort((a, b) => chosen.indexOf(a.id) - chosen.indexOf(b.id));
  const prov: BackupEntry = { key: PROVISIONAL_KEY, kind: "group", groupId: null, name: name.trim() || "New set", links: picked, bit: 0 };
  if (at < 0) out.push(prov);
  else out.splice(at, 0, prov);
  return rebit(out);
}

export function entryLinkMask(e: BackupEntry, linkBits: ReadonlyMap<string, number>): number {
  let m = 0;
  for (const l of e.links) m = (m | (linkBits.get(l.id) ?? 0)) >>> 0;
  return m;
}

export interface EntryCoverage {
  files: number;
  bytes: number;
  fraction: number;
}

/** Files each entry holds: a file's entry mask is the OR of the bits of entries whose links hold it. */
export function entryCoverage(
  entries: readonly BackupEntry[],
  index: SourceIndex,
  linkBits: ReadonlyMap<string, number>,
  blocked: ReadonlySet<string>,
): Map<string, EntryCoverage> {
  const out = new Map<string, EntryCoverage>();
  const usable = entries.filter((e) => !e.links.some((l) => blocked.has(l.id)));
  const masks = usable.map((e) => entryLinkMask(e, linkBits));
  const sums = usable.map(() => ({ files: 0, bytes: 0 }));
  for (let i = 0; i < index.masks.length; i++) {
    const m = index.masks[i];
    for (let j = 0; j < usable.length; j++)
      if ((m & masks[j]) !== 0) {
        sums[j].files++;
        sums[j].bytes += index.sizes[i];
      }
  }
  const total = index.masks.length;
  usable.forEach((e, j) => out.set(e.key, { ...sums[j], fraction: total > 0 ? sums[j].files / total : 0 }));
  return out;
}

export function entryCountText(c: EntryCoverage, filesTotal: number, bytesTotal: number | null): string {
  if (filesTotal <= 0) return "not checked";
  if (c.files === 0) return "none";
  if (c.files >= filesTotal) return `all ${formatCount(filesTotal)}`;
  if (bytesTotal !== null && bytesTotal > 0) return `${backupSize(c.bytes)} of ${backupSize(bytesTotal)}`;
  return `${formatCount(c.files)} of ${formatCount(filesTotal)}`;
}

export function setLine(e: BackupEntry, checking: boolean): string {
  if (checking) return "Checking";
  return e.links.length === 0 ? "Nothing in it yet" : e.links.length === 1 ? "1 piece" : `${e.links.length} pieces`;
}

// ---- Span plan notes ----

function joinNames(names: readonly string[]): string {
  return names.length <= 1 ? (names[0] ?? "") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export interface SpanNotesInput {
  /** Names of destinations grouped by the disk they sit on (only groups of two or more matter). */
  sharedDisks: readonly (readonly string[])[];
  filesOutside: number;
  splitFolders: readonly string[];
  /** All split folders when `splitFolders` holds only the first of them. */
  splitTotal?: number;
}

export function spanPlanNotes(inp: SpanNotesInput): string[] {
  const out: string[] = [];
  for (const g of inp.sharedDisks)
    if (g.length >= 2) out.push(`${joinNames(g)} share a disk. A set on one disk is not a second copy of anything.`);
  if (inp.filesOutside > 0)
    out.push(`${inp.filesOutside === 1 ? "1 file" : `${formatCount(inp.filesOutside)} files`} sit outside every connected drive's folder.`);
  const sp = inp.splitFolders;
  const n = Math.max(sp.length, inp.splitTotal ?? 0);
  if (n === 1 && sp.length === 1) out.push(`${sp[0]} is split across two drives; its manifest lists files on both.`);
  else if (n > 1)
    out.push(
      `${formatCount(n)} folders are split across drives and their manifests list files on more than one: ${sp.slice(0, 3).join(", ")}${n > 3 ? ", …" : ""}.`,
    );
  return out;
}
