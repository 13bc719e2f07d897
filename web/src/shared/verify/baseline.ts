// The verify baseline: the reference a new deep verification is compared with, merged from the
// drive's earlier verifications back to the newest fully verified one.
import { hosted, unwrap } from "../hosted";
import { loadScanTree } from "../scans/treeCache";
import { type FileNode, buildTree, flatten, rootName } from "./tree";
import type { ProblemFile } from "./verdict";

export const CHAIN_LIMIT = 50;

export interface VerifyRow {
  id: string;
  scanned_at: string;
  verification_status: "verified" | "mismatch";
  problem_files: ProblemFile[] | null;
}
export interface VerifyBaseline {
  scanId: string;
  status: "verified" | "mismatch";
  file_tree: FileNode;
}

/** The chain of rows (given newest first) to merge, oldest first. */
export function baselineChain<R extends { verification_status: string }>(rows: readonly R[]): R[] {
  const i = rows.findIndex((r) => r.verification_status === "verified");
  let chain: R[];
  if (i < 0) chain = rows.slice(0, CHAIN_LIMIT);
  else if (i < CHAIN_LIMIT) chain = rows.slice(0, i + 1);
  else chain = [...rows.slice(0, CHAIN_LIMIT - 1), rows[i]];
  return chain.reverse();
}

function problemTest(problems: ProblemFile[] | null | undefined): (path: string) => boolean {
  const paths = (problems ?? []).filter((p) => p.kind !== "online_only").map((p) => p.path.replace(/^\/+/, ""));
  if (paths.length === 0) return () => false;
  if (paths.some((p) => p === "")) return () => true;
  const set = new Set(paths);
  return (path) => {
    if (set.has(path)) return true;
    for (let i = path.indexOf("/"); i >= 0; i = path.indexOf("/", i + 1)) if (set.has(path.slice(0, i))) return true;
    return false;
  };
}

/** Merges the chain's trees (oldest first) into the reference tree. */
export function mergeBaseline(chain: readonly { tree: FileNode; problems: ProblemFile[] | null }[]): FileNode | null {
  if (chain.length === 0) return null;
  let map = new Map<string, FileNode>();
  let name = "";
  for (const { tree, problems } of chain) {
    const isProblem = problemTest(problems);
    const next = new Map<string, FileNode>();
    for (const [p, n] of flatten(tree)) {
      const before = map.get(p);
      if (isProblem(p)) {
        next.set(p, before ?? n);
      } else if (!n.checksum && before?.checksum && (before.size ?? 0) === (n.size ?? 0) && before.lastModified === n.lastModified) {
        next.set(p, before);
      } else {
        next.set(p, n);
      }
    }
    for (const [p, n] of map) if (!next.has(p) && isProblem(p)) next.set(p, n);
    map = next;
    name = rootName(tree);
  }
  return buildTree(name, map);
}

export interface BaselineDeps {
  fetchVerifyRows: (driveId: string, before?: string) => Promise<VerifyRow[]>;
  loadTree: (scanId: string) => Promise<FileNode | null>;
}

async function fetchVerifyRows(driveId: string, before?: string): Promise<VerifyRow[]> {
  let q = hosted()
    .from("drive_scans")
    .select("id,scanned_at,verification_status,problem_files")
    .eq("drive_id", driveId)
    .in("verification_status", ["verified", "mismatch"]);
  if (before) q = q.lt("scanned_at", before);
  return unwrap(await q.order("scanned_at", { ascending: false }).limit(CHAIN_LIMIT)) as VerifyRow[];
}

const defaultDeps: BaselineDeps = { fetchVerifyRows, loadTree: loadScanTree };

/** The reference of a drive's next deep verification, or null without an earlier verify. */
export async function fetchVerifyBaseline(
  driveId: string,
  before?: string,
  deps: BaselineDeps = defaultDeps,
): Promise<VerifyBaseline | null> {
  const chain = baselineChain(await deps.fetchVerifyRows(driveId, before));
  if (chain.length === 0) return null;
  const loaded: { tree: FileNode; problems: ProblemFile[] | null }[] = [];
  for (const row of chain) {
    let tree: FileNode | null = null;
    try {
      tree = await deps.loadTree(row.id);
    } catch {
      tree = null;
    }
    if (!tree) throw new Error(`An earlier verify's file list (${row.id}) could not be loaded.`);
    loaded.push({ tree, problems: row.problem_files });
  }
  const newest = chain[chain.length - 1];
  return {
    scanId: newest.id,
    status: newest.verification_status === "verified" ? "verified" : "mismatch",
    file_tree: mergeBaseline(loaded)!,
  };
}
