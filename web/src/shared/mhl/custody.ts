// MHL lists on a drive's chain of custody: one "scan_verified" record per manifest (attached, or
// verified with its report) and one per generation of an ASC MHL chain, all with the metadata
// source "mhl_import"; the keys of generations already recorded, and the count of manifest
// records.
import { hosted, rpc, unwrap } from "../hosted";
import { fetchActorSnapshot } from "../scans";
import { discoverDriveManifests, type ManifestItem } from "./discover";
import { manifestCoverageSummary, type CustodyEventLike } from "./coverage";
import { fileNameOf, mhlBaseDir, type ParsedMhl } from "./parse";
import { applyManifestToLatestScan } from "./applyScan";
import type { ChainStatus } from "./chain";
import { isCheckable, pathWithin, type MhlVerifyReport } from "./verify";

export const MHL_SOURCE = "mhl_import";
const PROBLEM_SAMPLE = 25;
const PAGE = 1000;

/** "1 file", "2 files": the number, a space and the word, "s" added unless the number is 1. */
export function countText(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/** The list's date: its finish date, else its start date, else null. */
export function listDate(p: ParsedMhl): string | null {
  return p.finishDate ?? p.startDate ?? null;
}

/** The MHL's base folder relative to the mount point ("" at the drive root); null when it is not under it. */
export function folderRel(mhlPath: string, mountPoint: string): string | null {
  if (!pathWithin(mhlPath, mountPoint)) return null;
  const base = mhlBaseDir(mhlPath).split("/").filter(Boolean);
  const mount = mountPoint.split("/").filter(Boolean);
  return base.slice(mount.length).join("/");
}

/** The key of a recorded generation: its folder and its file name joined by a NUL character. */
export function provenanceKey(folder: string | null | undefined, name: string | null | undefined): string {
  return `${folder ?? ""}\u0000${name ?? ""}`;
}

function scopeOf(folder: string | null, name: string | null): string {
  return folder || name || "";
}

export interface ManifestRecordInput {
  parsed: ParsedMhl;
  report: MhlVerifyReport | null | undefined;
  mhlPath: string;
  mountPoint: string;
  generationCount: number;
  hasProvenance: boolean;
  chain: { status: ChainStatus; generations: number } | null;
}

export function manifestDescription(i: ManifestRecordInput): string {
  const folder = folderRel(i.mhlPath, i.mountPoint);
  const scope = scopeOf(folder, fileNameOf(i.mhlPath));
  const tool = i.parsed.tool || "an offload tool";
  const r = i.report;
  let text: string;
  if (r) {
    text = "Verified " + (scope ? scope + " " : "") + "against MHL from " + tool + ": ";
    if (r.mismatch + r.missing + r.unreadable === 0) text += countText(r.ok, "file") + " intact";
    else {
      text += `${r.mismatch} mismatch, ${r.missing} missing`;
      if (r.unreadable > 0) text += `, ${r.unreadable} unreadable`;
      text += ` of ${r.total}`;
    }
    if (r.placeholder > 0) text += ". " + countText(r.placeholder, "file") + " not on this drive";
  } else {
    text =
      "MHL manifest from " +
      tool +
      (scope ? " for " + scope : "") +
      " attached: " +
      countText(i.parsed.entries.length, "file") +
      " (not machine-verified)";
  }
  if (i.chain) {
    text +=
      i.chain.status === "intact"
        ? `. Provenance chain intact (${countText(i.chain.generations, "generation")})`
        : `. Provenance chain ${i.chain.status}`;
  }
  return text;
}

function listMetadata(p: ParsedMhl, name: string, folder: string | null) {
  return {
    source: MHL_SOURCE,
    tool: p.tool,
    author: p.username,
    author_host: p.hostname,
    process: p.process,
    hash: p.primaryHash,
    entry_count: p.entries.length,
    manifest_name: name,
    folder,
    manifest_date: listDate(p),
  };
}

export function manifestMetadata(i: ManifestRecordInput): Record<string, unknown> {
  const folder = folderRel(i.mhlPath, i.mountPoint);
  const m: Record<string, unknown> = listMetadata(i.parsed, fileNameOf(i.mhlPath), folder);
  if (i.generationCount > 1) m.generation_count = i.generationCount;
  if (!i.report && !i.hasProvenance) m.offload_date = listDate(i.parsed);
  const r = i.report;
  if (r) {
    const bad = r.mismatch + r.missing + r.unreadable;
    m.verification_status = bad > 0 ? "mismatch" : "verified";
    m.mismatch_count = bad;
    m.verified = { ok: r.ok, mismatch: r.mismatch, missing: r.missing, unreadable: r.unreadable, placeholder: r.placeholder };
    if (r.problems.length > 0) {
      m.problems = r.problems.slice(0, PROBLEM_SAMPLE).map((p) => ({ path: p.path, status: p.status }));
      m.problem_count = r.problems.length;
    }
  } else m.verified = null;
  if (i.chain) m.chain = { status: i.chain.status, generations: i.chain.generations };
  return m;
}

export interface GenerationRecordInput {
  parsed: ParsedMhl;
  generation: number;
  generationCount: number;
  mhlPath: string;
  mountPoint: string;
}

export function generationDescription(i: GenerationRecordInput): string {
  const verb = i.parsed.process === "transfer" ? "offloaded" : i.parsed.process === "verify" ? "verified" : "recorded";
  const files = countText(i.parsed.entries.length, "file");
  let text = i.parsed.username ? `${i.parsed.username} ${verb} ${files}` : `${files} ${verb}`;
  const scope = scopeOf(folderRel(i.mhlPath, i.mountPoint), fileNameOf(i.mhlPath));
  if (scope) text += " to " + scope;
  if (i.parsed.tool) text += ` (${i.parsed.tool})`;
  return text + ". Recorded from the drive's MHL chain.";
}

export function generationMetadata(i: GenerationRecordInput): Record<string, unknown> {
  const folder = folderRel(i.mhlPath, i.mountPoint);
  return {
    ...listMetadata(i.parsed, fileNameOf(i.mhlPath), folder),
    generation: i.generation,
    generation_count: i.generationCount,
    offload_date: listDate(i.parsed),
    verified: null,
  };
}

interface Who {
  driveId: string;
  userId: string;
  teamId: string | null;
}

async function logRecord(w: Who, description: string, metadata: Record<string, unknown>): Promise<void> {
  await rpc("log_custody_annotation", {
    p_drive_id: w.driveId,
    p_event_type: "scan_verified",
    p_description: description,
    p_actor_team_id: w.teamId,
    p_actor_snapshot: await fetchActorSnapshot(w.userId),
    p_metadata: metadata,
  });
}

/** One manifest record; a refusal of the hosted service is raised. */
export async function attachMhlToCustody(i: Who & ManifestRecordInput): Promise<void> {
  await logRecord(i, manifestDescription(i), manifestMetadata(i));
}

/** One generation record; a refusal of the hosted service is raised. */
export async function attachMhlGenerationToCustody(i: Who & GenerationRecordInput): Promise<void> {
  await logRecord(i, generationDescription(i), generationMetadata(i));
}

function mhlEvents(driveId: string) {
  return hosted()
    .from("drive_custody_events")
    .select("metadata")
    .eq("drive_id", driveId)
    .eq("event_type", "scan_verified")
    .eq("metadata->>source", MHL_SOURCE);
}

/** The provenance keys of the generations already recorded for the drive; a read error is raised. */
export async function fetchMhlProvenanceKeys(driveId: string): Promise<Set<string>> {
  const keys = new Set<string>();
  for (let from = 0; ; from += PAGE) {
    const rows = unwrap(
      await mhlEvents(driveId)
        .order("event_seq", { ascending: true })
        .range(from, from + PAGE - 1),
    ) as { metadata: Record<string, unknown> | null }[];
    for (const r of rows) {
      const m = r.metadata;
      if (m && m.generation !== undefined && m.generation !== null)
        keys.add(provenanceKey(m.folder as string | null, m.manifest_name as string | null));
    }
    if (rows.length < PAGE) return keys;
  }
}

/** The number of manifest records of the drive (0 when it cannot be read). */
export async function countMhlImports(driveId: string): Promise<number> {
  try {
    const { count, error } = await hosted()
      .from("drive_custody_events")
      .select("id", { count: "exact", head: true })
      .eq("drive_id", driveId)
      .eq("event_type", "scan_verified")
      .eq("metadata->>source", MHL_SOURCE)
      .is("metadata->generation", null);
    return error ? 0 : (count ?? 0);
  } catch {
    return 0;
  }
}

export interface RecordDeps {
  provenanceKeys: (driveId: string) => Promise<Set<string>>;
  attach: typeof attachMhlToCustody;
  attachGeneration: typeof attachMhlGenerationToCustody;
  apply: (driveId: string, manifests: ParsedMhl[]) => Promise<unknown>;
}

const defaultRecordDeps: RecordDeps = {
  provenanceKeys: fetchMhlProvenanceKeys,
  attach: attachMhlToCustody,
  attachGeneration: attachMhlGenerationToCustody,
  apply: applyManifestToLatestScan,
};

/**
 * Records manifests (each with its report when verified) on the drive's chain of custody:
 * first the chain generations not yet recorded, then the manifest itself. The first refused
 * record stops the run with its error; the records before it stay. Afterwards the lists'
 * checksums go into the drive's newest scan (a failure there is ignored). Answers the number
 * of manifests recorded.
 */
export async function recordManifests(
  o: Who & { mountPoint: string; items: Pick<ManifestItem, "path" | "parsed" | "generations" | "chain" | "chainStatus" | "report">[] },
  deps: RecordDeps = defaultRecordDeps,
): Promise<number> {
  const w: Who = { driveId: o.driveId, userId: o.userId, teamId: o.teamId };
  const keys = o.items.some((i) => (i.chain?.length ?? 0) > 0) ? await deps.provenanceKeys(o.driveId) : new Set<string>();
  const recorded: ParsedMhl[] = [];
  for (const item of o.items) {
    if (!item.parsed) continue;
    const chain = item.chain ?? [];
    for (const g of chain) {
      const key = provenanceKey(folderRel(g.path, o.mountPoint), fileNameOf(g.path));
      if (keys.has(key)) continue;
      await deps.attachGeneration({
        ...w,
        parsed: g.parsed,
        generation: g.gen,
        generationCount: item.generations,
        mhlPath: g.path,
        mountPoint: o.mountPoint,
      });
      keys.add(key);
    }
    await deps.attach({
      ...w,
      parsed: item.parsed,
      report: item.report ?? null,
      mhlPath: item.path,
      mountPoint: o.mountPoint,
      generationCount: item.generations,
      hasProvenance: chain.length > 0,
      chain: item.chainStatus ? { status: item.chainStatus, generations: item.generations } : null,
    });
    recorded.push(item.parsed);
  }
  if (recorded.length > 0) await deps.apply(o.driveId, recorded).catch(() => undefined);
  return recorded.length;
}

/** The drive's manifests against its verified custody records; null when the drive holds no manifest. */
export async function fetchManifestSummary(driveId: string, mountPoint: string) {
  const found = await discoverDriveManifests(mountPoint);
  if (found.length === 0) return null;
  const events = unwrap(
    await hosted().from("drive_custody_events").select("event_type,metadata").eq("drive_id", driveId).eq("event_type", "scan_verified"),
  ) as CustodyEventLike[];
  return manifestCoverageSummary(
    events,
    found.map((m) => ({ path: m.path, checkable: isCheckable(m.parsed) })),
  );
}
