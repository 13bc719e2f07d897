// How much of a drive its MHL lists cover, and carrying their XXH64 checksums into a scan's
// tree.
import type { FileNode } from "../verify/tree";
import { reverseBytes, stripDotSlash, type MhlEntry, type ParsedMhl } from "./parse";

export interface TreeCoverage {
  filesConsidered: number;
  covered: number;
  uncovered: number;
  uncoveredSample: string[];
  manifestOnly: number;
}

const UNCOVERED_SAMPLE = 8;

function joinRel(base: string, rel: string): string {
  const b = base.replace(/^\/+|\/+$/g, "");
  return b === "" ? rel : `${b}/${rel}`;
}

/** Every file of the tree (paths relative to its root, which is not part of them). */
function eachFile(tree: FileNode, fn: (path: string, node: FileNode, inAsc: boolean) => void): void {
  const walk = (n: FileNode, prefix: string, inAsc: boolean) => {
    for (const c of n.children ?? []) {
      const p = prefix === "" ? c.name : `${prefix}/${c.name}`;
      if (c.kind === "directory") walk(c, p, inAsc || c.name.toLowerCase() === "ascmhl");
      else fn(p, c, inAsc);
    }
  };
  walk(tree, "", false);
}

/**
 * The files of the tree that the manifests' entries name. Files in an "ascmhl" folder, hidden
 * files and manifests themselves are not counted; `manifestOnly` counts entries that name no
 * file of the tree at all.
 */
export function manifestTreeCoverage(tree: FileNode, manifests: { baseDirRel: string; entries: Pick<MhlEntry, "path">[] }[]): TreeCoverage {
  const covered = new Set<string>();
  for (const m of manifests) for (const e of m.entries) covered.add(joinRel(m.baseDirRel, stripDotSlash(e.path)).toLowerCase());
  let considered = 0;
  let hit = 0;
  let matched = 0; // covered paths that name a file of the tree, hidden ones included
  const sample: string[] = [];
  eachFile(tree, (path, node, inAsc) => {
    const key = path.toLowerCase();
    const isCovered = covered.has(key);
    if (isCovered) matched += 1;
    if (inAsc || node.name.startsWith(".") || key.endsWith(".mhl")) return;
    considered += 1;
    if (isCovered) hit += 1;
    else if (sample.length < UNCOVERED_SAMPLE) sample.push(path);
  });
  const manifestOnly = covered.size - matched;
  return { filesConsidered: considered, covered: hit, uncovered: considered - hit, uncoveredSample: sample, manifestOnly };
}

export interface CustodyEventLike {
  event_type: string;
  metadata: Record<string, unknown> | null;
}

/** Checkable manifests on the drive with and without a verified custody record. */
export function manifestCoverageSummary(events: readonly CustodyEventLike[], manifests: readonly { path: string; checkable: boolean }[]) {
  const verifiedNames = new Set<string>();
  for (const e of events) {
    const m = e.metadata;
    if (e.event_type !== "scan_verified" || !m || m.source !== "mhl_import") continue;
    if (m.verified === null || m.verified === undefined) continue;
    if (typeof m.manifest_name === "string" && m.manifest_name.trim() !== "") verifiedNames.add(m.manifest_name);
  }
  const checkable = manifests.filter((m) => m.checkable);
  const verified = checkable.filter((m) => verifiedNames.has(m.path.slice(m.path.lastIndexOf("/") + 1))).length;
  return { onDrive: checkable.length, verified, unverified: checkable.length - verified, attachOnly: manifests.length - checkable.length };
}

/** The title of a drive's manifest "Verify": "u of n MHL manifests unverified". */
export function unverifiedTitle(u: number, n: number): string {
  return `${u} of ${n} MHL manifest${n === 1 ? "" : "s"} unverified`;
}

export interface ApplyCounts {
  applied: number;
  skippedNoHash: number;
  unmatched: number;
  sizeMismatch: number;
}

const HEX16 = /^[0-9a-f]{16}$/i;
const normalise = (p: string) => {
  const q = p.includes("\\") ? p.replace(/\\/g, "/") : p;
  return (q.startsWith("/") || q.startsWith("./") ? q.replace(/^(\.\/|\/)+/, "") : q).toLowerCase();
};

/**
 * Writes the manifests' XXH64 values into the tree's files (in place). A file is found by its
 * path below the drive root, else by the path with leading folders dropped one at a time, else
 * by a file name that occurs once. Only 16 hexadecimal digits are taken, lower-cased; a file
 * whose checksum already is the value's byte-reversed form keeps it, since which order a
 * foreign list used is a guess and the file's own hash is not.
 */
export function applyManifestsToTree(tree: FileNode, manifests: readonly ParsedMhl[]): ApplyCounts {
  const byPath = new Map<string, FileNode>();
  eachFile(tree, (path, node) => byPath.set(normalise(path), node));
  // By file name only when a path does not match: built on first need.
  let byName: Map<string, FileNode | null> | null = null;
  const named = (name: string) => {
    if (!byName) {
      const m = new Map<string, FileNode | null>();
      for (const node of byPath.values()) {
        const n = node.name.toLowerCase();
        m.set(n, m.has(n) ? null : node);
      }
      byName = m;
    }
    return byName.get(name) ?? undefined;
  };
  const counts: ApplyCounts = { applied: 0, skippedNoHash: 0, unmatched: 0, sizeMismatch: 0 };
  for (const m of manifests) {
    for (const e of m.entries) {
      const value = e.xxhash64?.trim() ?? "";
      if (!HEX16.test(value)) {
        counts.skippedNoHash += 1;
        continue;
      }
      const key = normalise(e.path);
      let node = byPath.get(key);
      for (let rest = key; !node && rest.includes("/");) {
        rest = rest.slice(rest.indexOf("/") + 1);
        node = byPath.get(rest);
      }
      if (!node) node = named(key.slice(key.lastIndexOf("/") + 1));
      if (!node) {
        counts.unmatched += 1;
        continue;
      }
      if (e.size !== null && node.size !== undefined && e.size !== node.size) {
        counts.sizeMismatch += 1;
        continue;
      }
      const hex = value.toLowerCase();
      const own = node.checksum?.toLowerCase();
      if (own && own !== hex && own === reverseBytes(hex)) continue;
      node.checksum = hex;
      counts.applied += 1;
    }
  }
  return counts;
}
