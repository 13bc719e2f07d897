// Page side of the planning benchmark: a source index of generated paths as the comparison
// leaves it (every `missingEvery`-th file not held by the link), then the copy's planning as the
// copy card runs it: the missing files' copy items, drive-safe names for the destination's kind
// and the preflight's argument text.
import type { ChecksIndex } from "../../web/src/shared/backupcompare/checks";
import type { BackupLink } from "../../web/src/shared/backupcompare/status";
import { missingItems, withSafeNames } from "../../web/src/shared/copying/plan";

let idx: ChecksIndex | null = null;
const link = { id: "L", status: "active", source_path: null, backup_path: null } as unknown as BackupLink;

/** The index: `files` paths "Roll{r}/C{r}_{i}.mov", `perFolder` to a folder, of size 0. */
export function setup(files: number, perFolder: number, missingEvery: number): void {
  const paths: string[] = [];
  const masks = new Uint32Array(files);
  for (let k = 0; k < files; k++) {
    const r = Math.floor(k / perFolder);
    paths.push(`Roll${r}/C${r}_${k % perFolder}.mov`);
    masks[k] = k % missingEvery === 0 ? 0 : 1;
  }
  idx = {
    source: { paths, sizes: new Array(files).fill(0), checksums: new Array(files).fill(undefined), dataless: new Array(files).fill(false), masks, folders: [] },
    bits: new Map([["L", 1]]), checks: [], folderMaps: new Map(), pending: [], unreadable: [],
  };
}

/** Plans the copy; answers the milliseconds it took, the item count and the preflight's arguments. */
export function run(sourceMount: string, backupMount: string, fsType: string): { ms: number; items: number; args: string } {
  const t0 = performance.now();
  const m = missingItems(idx!, link, sourceMount, backupMount)!;
  const mapped = withSafeNames(m.items, backupMount, fsType);
  const args = JSON.stringify({ destRoot: backupMount, items: mapped.items.map((i) => ({ rel: i.rel, dest: i.dest, size: i.size, superseded_to: i.superseded_to ?? null })) });
  return { ms: performance.now() - t0, items: m.items.length, args };
}
