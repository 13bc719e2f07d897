// Recognising a plugged-in drive as one brought in from a catalogue: the imported tree's top
// names and a sample of its files are looked for on the mounted volume, and a single record
// that matches is offered for linking. Loaded apart from the rest of the pages ("importSuggest").
import { matchDrive, type DetectedDrive, type DriveRecordLike } from "../drives/match";
import { readKey } from "../frame/storage";
import { hosted, rpc, unwrap } from "../hosted";
import { loadScanTree } from "../scans/treeCache";
import { invoke } from "../shell";
import { joinUnderMount, isSafeName } from "../localscan/mountPath";
import type { FileNode } from "../verify/tree";

export interface SuggestRecord extends DriveRecordLike {
  id: string;
  label: string | null;
  team_id?: string | null;
  borrowed?: true;
}

export interface TreeSample {
  top: string[];
  files: { path: string[]; size: number }[];
}

/** Names compared by Unicode NFC, trimmed and lower-cased. */
export const normaliseName = (s: string | null | undefined) => (s ?? "").normalize("NFC").trim().toLowerCase();

const visible = (n: FileNode) => !n.name.startsWith(".") && isSafeName(n.name);

/**
 * The sample of a tree: the first 12 visible root names, and at most 8 files spread evenly over
 * the first 2,000 non-empty files found breadth-first. Names that could not stand as a path
 * component under a mount point are neither sampled nor walked into.
 */
export function sampleTree(root: FileNode): TreeSample {
  const kids = (root.children ?? []).filter(visible);
  const top = kids.slice(0, 12).map((n) => n.name);
  const found: { path: string[]; size: number }[] = [];
  const queue: { node: FileNode; path: string[] }[] = kids.map((n) => ({ node: n, path: [n.name] }));
  for (let i = 0; i < queue.length && found.length < 2000; i++) {
    const { node, path } = queue[i];
    if (node.kind === "directory") {
      for (const c of node.children ?? []) if (visible(c)) queue.push({ node: c, path: [...path, c.name] });
    } else if ((node.size ?? 0) > 0) found.push({ path, size: node.size! });
  }
  const step = Math.max(1, Math.floor(found.length / 8));
  const files: TreeSample["files"] = [];
  for (let i = 0; i < found.length && files.length < 8; i += step) files.push(found[i]);
  return { top, files };
}

/** Whether a sample's checks make a match: a file at least, 60 % of the top names, 75 % of the files. */
export function sampleMatches(sample: TreeSample, topFound: number, filesMatched: number): boolean {
  if (sample.files.length === 0) return false;
  const topOk = sample.top.length === 0 || topFound >= 0.6 * sample.top.length;
  return topOk && filesMatched >= 0.75 * sample.files.length;
}

/** The key a suggestion is computed once for: the mount, the volume UUID and the unlinked records. */
export function suggestionKey(drive: Pick<DetectedDrive, "mount_point" | "volume_uuid">, records: readonly SuggestRecord[]): string {
  const unlinked = records
    .filter((r) => !r.volume_uuid)
    .map((r) => `${r.id}:${r.label ?? ""}`)
    .sort();
  return [drive.mount_point, drive.volume_uuid ?? "", unlinked.join(",")].join("|");
}

export interface SuggestDeps {
  /** The context's team id, null for personal. */
  context: string | null;
  /** The latest scan of each drive, with its source. */
  latestScans(driveIds: string[]): Promise<{ drive_id: string; id: string; source: string | null }[]>;
  /** A scan's tree, cache first; null when it has none. */
  loadTree(scanId: string): Promise<FileNode | null>;
  /** The size of what a path names, null when it cannot be read. */
  statSize(path: string): Promise<number | null>;
}

/** The one imported record the connected drive matches, else null. Hosted failures raise. */
export async function suggestImportFor(
  drive: Pick<DetectedDrive, "mount_point" | "name">,
  records: readonly SuggestRecord[],
  deps: SuggestDeps,
): Promise<SuggestRecord | null> {
  const candidates = records.filter((r) => !r.borrowed && !r.volume_uuid && (r.team_id ?? null) === deps.context);
  if (candidates.length === 0) return null;
  const latest = new Map((await deps.latestScans(candidates.map((r) => r.id))).map((s) => [s.drive_id, s]));
  const volume = normaliseName(drive.name);
  if (!volume) return null;
  const kept: { record: SuggestRecord; tree: FileNode }[] = [];
  for (const r of candidates) {
    const scan = latest.get(r.id);
    if (!scan || scan.source !== "import") continue;
    const tree = await deps.loadTree(scan.id);
    if (!tree) continue;
    if (normaliseName(tree.name) === volume || normaliseName(r.label) === volume) kept.push({ record: r, tree });
  }
  const mount = drive.mount_point;
  const sizeAt = (p: string | null) => (p === null ? Promise.resolve(null) : deps.statSize(p).catch(() => null));
  const matches: SuggestRecord[] = [];
  for (const { record, tree } of kept) {
    const sample = sampleTree(tree);
    const tops = await Promise.all(sample.top.map((n) => sizeAt(joinUnderMount(mount, [n]))));
    const sizes = await Promise.all(sample.files.map((f) => sizeAt(joinUnderMount(mount, f.path))));
    const topFound = tops.filter((s) => s !== null).length;
    const filesMatched = sample.files.filter((f, i) => sizes[i] === f.size).length;
    if (sampleMatches(sample, topFound, filesMatched)) matches.push(record);
  }
  return matches.length === 1 ? matches[0] : null;
}

// ---- The hosted service, the tree cache and the volume ----

interface LatestScan {
  drive_id: string;
  id: string;
  source: string | null;
}

async function latestScans(driveIds: string[]): Promise<LatestScan[]> {
  try {
    return ((await rpc<LatestScan[]>("latest_scans_for_drives", { p_drive_ids: driveIds })) ?? []) as LatestScan[];
  } catch {
    const rows = unwrap(
      await hosted()
        .from("drive_scans")
        .select("drive_id,id,source,scanned_at")
        .in("drive_id", driveIds)
        .order("scanned_at", { ascending: false }),
    ) as LatestScan[];
    const first = new Map<string, LatestScan>();
    for (const r of rows) if (!first.has(r.drive_id)) first.set(r.drive_id, r);
    return [...first.values()];
  }
}

/** The context the library works in: a team id, or null for personal. */
export function currentLibraryContext(): string | null {
  const v = readKey("fc.library.context") ?? readKey("fc_last_context");
  return v && v.trim() !== "" && v !== "personal" ? v : null;
}

export function hostedSuggestDeps(context = currentLibraryContext()): SuggestDeps {
  return {
    context,
    latestScans,
    loadTree: loadScanTree,
    statSize: async (path) => {
      const s = await invoke<{ size?: number }>("stat_file", { path });
      return typeof s?.size === "number" ? s.size : null;
    },
  };
}

/**
 * The suggestions of a view: for each connected drive that matches no record, computed once per
 * key in the background; `changed` runs when an answer arrives. A failed comparison is logged
 * and asked again on the next change of drives or records.
 */
export class ImportSuggestions {
  private readonly answers = new Map<string, SuggestRecord | null>();
  private readonly asked = new Set<string>();
  constructor(
    private readonly changed: () => void,
    private readonly deps: () => SuggestDeps = () => hostedSuggestDeps(),
  ) {}

  /** The suggested record for a connected drive, or null (also while it is being computed). */
  get(drive: DetectedDrive, drives: readonly DetectedDrive[] | null, records: readonly SuggestRecord[] | null): SuggestRecord | null {
    if (!drives || !records || !records.some((r) => !r.volume_uuid)) return null;
    if (matchDrive(drive, records)) return null;
    const key = suggestionKey(drive, records);
    if (this.answers.has(key)) return this.answers.get(key) ?? null;
    if (!this.asked.has(key)) {
      this.asked.add(key);
      suggestImportFor(drive, records, this.deps()).then(
        (r) => {
          this.answers.set(key, r);
          this.changed();
        },
        (e) => {
          console.warn("[import match] skipped", e);
          this.asked.delete(key);
        },
      );
    }
    return null;
  }
}
