// The page side of the MHL import bench: what the Reports tab runs over one list, without the
// hosted upload. The tree is the run's own, as the loaded tree is applyManifestToLatestScan's
// (the same values are written again on each run).
import { parseMhl } from "../../web/src/shared/mhl/parse";
import { applyManifestsToTree, manifestTreeCoverage } from "../../web/src/shared/mhl/coverage";
import type { FileNode } from "../../web/src/shared/verify/tree";

export function run(text: string, tree: FileNode) {
  const parsed = parseMhl(text);
  const coverage = manifestTreeCoverage(tree, [{ baseDirRel: "", entries: parsed.entries }]);
  const applied = applyManifestsToTree(tree, [parsed]);
  return { entries: parsed.entries.length, covered: coverage.covered, considered: coverage.filesConsidered, applied: applied.applied };
}
