// The page side of the stored-tree comparison bench: what runBackupChecks does with two stored
// trees once they are read (both trees walked, together, the source index and one link's
// comparison), without the hosted recording.
import { checkAll } from "../../web/src/shared/backupcompare/checks";
import { walkPair } from "../../web/src/shared/backupcompare/walk";
import type { FileNode } from "../../web/src/shared/verify/tree";

export function run(source: FileNode, backup: FileNode) {
  const walks = walkPair(source, backup);
  const idx = checkAll(walks.source, [{ link: { id: "l1", source_path: null, backup_path: null, ignored_paths: [] }, backup: walks.backup }]);
  const r = idx.checks[0].output.result;
  return { idx, counts: { total: r.filesTotal, matched: r.filesMatched, missing: r.filesMissing, differ: r.filesDiffer, elsewhere: r.filesElsewhere } };
}
