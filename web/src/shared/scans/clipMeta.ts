// A scan's clip metadata: what each clip of a new tree says about itself (camera, timecode,
// position…), reused from the drive's previous scan where the clip, and its sidecar, did not
// change, and probed by the agent otherwise; and the back-fill of the latest scans that lack it.
import { downloadObject, hosted, rpc, unwrap, uploadObject } from "../hosted";
import { invoke } from "../shell";
import { collectClips, extOf, type ClipCandidate } from "../capture/clips";
import type { FileNode } from "../verify/tree";
import { META_INLINE_LIMIT } from "./save";
import { TREE_BUCKET, gzipText, loadScanTree, objectText } from "./treeCache";

export type ClipMetaMap = Record<string, Record<string, unknown>>;
export const META_VERSION = 4;

const RAW_STILLS = new Set(["dng", "cr2", "cr3", "nef", "arw", "raf", "orf", "rw2"]);

/** Lower-case tree path of every ".xmp" file that is on the drive → its modification time. */
function sidecarTimes(tree: FileNode | null | undefined): Map<string, number> {
  const out = new Map<string, number>();
  const stack: [FileNode, string][] = tree ? [[tree, ""]] : [];
  while (stack.length > 0) {
    const [node, dir] = stack.pop()!;
    const path = dir ? dir + "/" + node.name : node.name;
    if (node.kind === "directory") {
      for (const c of node.children ?? []) stack.push([c, path]);
    } else if (node.name.toLowerCase().endsWith(".xmp") && node.dataless !== true) {
      out.set(path.toLowerCase(), node.lastModified ?? 0);
    }
  }
  return out;
}

function sidecarTime(c: ClipCandidate, times: Map<string, number>): number | null {
  const lower = c.path.toLowerCase();
  const beside = times.get(lower + ".xmp");
  if (beside !== undefined) return beside;
  if (RAW_STILLS.has(extOf(c.path))) {
    const instead = times.get(lower.slice(0, lower.length - extOf(c.path).length) + "xmp");
    if (instead !== undefined) return instead;
  }
  return null;
}

export interface ClipMetaDeps {
  /** The agent's probe of clips: a list of {treePath, meta}. */
  probe: (clips: { path: string; treePath: string; decoder: string }[]) => Promise<unknown>;
}

export const agentProbe: ClipMetaDeps = {
  probe: (clips) => invoke("probe_clip_meta", { clips, workers: 6, silent: false }),
};

/** An absolute clip path: the mount point and the tree path without the volume's own name. */
function onMount(mount: string, treePath: string): string {
  const cut = treePath.indexOf("/");
  return mount.replace(/\/+$/, "") + "/" + (cut < 0 ? "" : treePath.slice(cut + 1));
}

/**
 * The clip metadata of a new tree: prior entries of unchanged clips (same size, modification
 * time and sidecar time, current version) as they are, the rest probed. A probe failure leaves
 * those clips out; a catalogue import's entry outlives a probe that said nothing.
 */
export async function scanClipMeta(
  tree: FileNode | null | undefined,
  mount: string,
  prior: ClipMetaMap | null,
  deps: ClipMetaDeps = agentProbe,
): Promise<ClipMetaMap> {
  const { clips } = collectClips(tree);
  const times = sidecarTimes(tree);
  const out: ClipMetaMap = {};
  const probe: { clip: ClipCandidate; side: number | null }[] = [];
  for (const c of clips) {
    const side = sidecarTime(c, times);
    const p = prior?.[c.path];
    if (
      p &&
      c.size !== null &&
      c.mtime !== null &&
      p.srcSize === c.size &&
      p.srcMtime === c.mtime &&
      (p.sideMtime ?? null) === side &&
      p.metaVersion === META_VERSION
    ) {
      out[c.path] = p;
    } else if (!c.dataless) {
      probe.push({ clip: c, side });
    }
  }
  if (probe.length === 0) return out;
  let answer: unknown = [];
  try {
    answer = await deps.probe(probe.map(({ clip }) => ({ path: onMount(mount, clip.path), treePath: clip.path, decoder: clip.decoder })));
  } catch (e) {
    console.warn("probeClipMeta: metadata probe failed, snapshot continues without it:", e);
  }
  const got = new Map<string, Record<string, unknown>>();
  if (Array.isArray(answer)) {
    for (const r of answer) if (typeof r?.treePath === "string" && r.meta && typeof r.meta === "object") got.set(r.treePath, r.meta);
  }
  for (const { clip, side } of probe) {
    const p = prior?.[clip.path];
    const fromImport = p?.metaSource === "neofinder";
    const m = got.get(clip.path);
    if (!m) {
      if (fromImport) out[clip.path] = p!;
      continue;
    }
    const entry: Record<string, unknown> = fromImport ? { ...p, ...withoutEmpty(m) } : { ...m };
    delete entry.metaSource;
    entry.metaVersion = META_VERSION;
    entry.sideMtime = side;
    if (clip.size !== null && clip.mtime !== null) {
      entry.srcSize = clip.size;
      entry.srcMtime = clip.mtime;
    }
    out[clip.path] = entry;
  }
  return out;
}

function withoutEmpty(m: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(m).filter(([, v]) => v !== null && v !== undefined));
}

// ---- the hosted side ----

interface MetaRow {
  id: string;
  clip_meta: ClipMetaMap | null;
  clip_meta_storage_path: string | null;
}

async function metaOf(row: MetaRow): Promise<ClipMetaMap | null> {
  if (row.clip_meta) return row.clip_meta;
  if (!row.clip_meta_storage_path) return null;
  return JSON.parse(await objectText(await downloadObject(TREE_BUCKET, row.clip_meta_storage_path))) as ClipMetaMap;
}

/** The clip metadata of the drive's newest scan that has any; null when none has, or it cannot be read. */
export async function priorClipMeta(driveId: string): Promise<ClipMetaMap | null> {
  try {
    const rows = unwrap(
      await hosted()
        .from("drive_scans")
        .select("id,clip_meta,clip_meta_storage_path")
        .eq("drive_id", driveId)
        .or("clip_meta.not.is.null,clip_meta_storage_path.not.is.null")
        .order("scanned_at", { ascending: false })
        .limit(1),
    ) as MetaRow[];
    return rows[0] ? await metaOf(rows[0]) : null;
  } catch (e) {
    console.warn("performSnapshot: prior clip metadata unavailable, probing all clips:", e);
    return null;
  }
}

export interface BackfillDeps {
  /** The latest scan of each of those drives that has no clip metadata. */
  scansNeedingClipMeta: (driveIds: string[]) => Promise<{ id: string; drive_id: string }[]>;
  loadTree: (scanId: string) => Promise<FileNode | null>;
  probe: ClipMetaDeps;
  store: (scanId: string, driveId: string, meta: ClipMetaMap) => Promise<void>;
  keepAwake: <T>(work: () => Promise<T>) => Promise<T>;
}

async function storeClipMeta(scanId: string, driveId: string, meta: ClipMetaMap): Promise<void> {
  const text = JSON.stringify(meta);
  if (new TextEncoder().encode(text).length <= META_INLINE_LIMIT) {
    await rpc("set_scan_clip_meta", { p_scan_id: scanId, p_clip_meta: meta });
    return;
  }
  const path = `${driveId}/${scanId}.meta.json.gz`;
  await uploadObject(TREE_BUCKET, path, await gzipText(text), { contentType: "application/gzip", upsert: true });
  await rpc("set_scan_clip_meta_path", { p_scan_id: scanId, p_path: path });
}

export const hostedBackfill: Omit<BackfillDeps, "keepAwake"> = {
  scansNeedingClipMeta: async (driveIds) => {
    if (driveIds.length === 0) return [];
    const latest = (await rpc<{ drive_id: string; id: string }[] | null>("latest_scans_for_drives", { p_drive_ids: driveIds })) ?? [];
    if (latest.length === 0) return [];
    const rows = unwrap(
      await hosted()
        .from("drive_scans")
        .select("id,drive_id,clip_meta,clip_meta_storage_path")
        .in(
          "id",
          latest.map((r) => r.id),
        ),
    ) as (MetaRow & { drive_id: string })[];
    return rows.filter((r) => !r.clip_meta && !r.clip_meta_storage_path).map((r) => ({ id: r.id, drive_id: r.drive_id }));
  },
  loadTree: (scanId) => loadScanTree(scanId),
  probe: { probe: (clips) => invoke("probe_clip_meta", { clips, workers: 6, silent: true }) },
  store: storeClipMeta,
};

/** Probes and stores the clip metadata of the connected drives' latest scans that lack it; answers how many were stored. */
export async function backfillClipMeta(mounts: ReadonlyMap<string, string>, deps: BackfillDeps): Promise<number> {
  let scans: { id: string; drive_id: string }[];
  try {
    scans = await deps.scansNeedingClipMeta([...mounts.keys()]);
  } catch (e) {
    console.warn("probeDeferredClipMeta: background metadata pass failed:", e);
    return 0;
  }
  let stored = 0;
  for (const s of scans) {
    try {
      const tree = await deps.loadTree(s.id);
      if (!tree || collectClips(tree).clips.length === 0) continue;
      const meta = await deps.keepAwake(() => scanClipMeta(tree, mounts.get(s.drive_id)!, null, deps.probe));
      if (Object.keys(meta).length === 0) continue;
      try {
        await deps.store(s.id, s.drive_id, meta);
        stored++;
      } catch (e) {
        console.warn("probeDeferredClipMeta: could not store clip metadata:", e);
      }
    } catch (e) {
      console.warn("[clip-meta] backfill failed for drive", s.drive_id, e);
    }
  }
  return stored;
}
