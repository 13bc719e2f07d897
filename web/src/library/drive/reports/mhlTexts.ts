// The texts of the Reports tab's "Import an existing MHL" card: the imported manifests read
// from the chain of custody, the selection's lines, the results and the recording sentence.
import { countText, type ManifestItem, type MhlVerifyReport, type TreeCoverage } from "../../../shared/mhl";
import { fileNameOf, isCheckable, MHL_SOURCE } from "../../../shared/mhl";

export interface CustodyEvent {
  id: string;
  event_type: string;
  created_at: string;
  metadata: Record<string, unknown> | null;
}

export interface ImportedRow {
  id: string;
  scope: string;
  date: string;
  outcome: string;
  folder: string | null;
  name: string | null;
  /** No verified record with the same file name exists. */
  unverified: boolean;
}

const n = (v: unknown) => (typeof v === "number" ? v : 0);

/** The manifest records of a custody chain (no generation records), with each one's outcome. */
export function importedManifests(events: readonly CustodyEvent[]): ImportedRow[] {
  const mine = events.filter(
    (e) =>
      e.event_type === "scan_verified" &&
      e.metadata?.source === MHL_SOURCE &&
      (e.metadata.generation === undefined || e.metadata.generation === null),
  );
  const verifiedNames = new Set(
    mine
      .filter(
        (e) => e.metadata!.verified && typeof e.metadata!.manifest_name === "string" && (e.metadata!.manifest_name as string).trim() !== "",
      )
      .map((e) => e.metadata!.manifest_name),
  );
  return mine.map((e) => {
    const m = e.metadata!;
    const folder = typeof m.folder === "string" ? m.folder : null;
    const name = typeof m.manifest_name === "string" ? m.manifest_name : null;
    const v = m.verified as Record<string, unknown> | null | undefined;
    let outcome: string;
    if (!v) outcome = "not verified";
    else {
      const bad = n(v.mismatch) + n(v.missing) + n(v.unreadable);
      if (bad > 0) outcome = countText(bad, "problem");
      else if (n(v.placeholder) > 0) outcome = `${n(v.placeholder)} not on this drive`;
      else outcome = `${n(v.ok)} intact`;
    }
    return {
      id: e.id,
      scope: folder || name || "Manifest",
      date: e.created_at,
      outcome,
      folder,
      name,
      unverified: !v && !verifiedNames.has(name),
    };
  });
}

export function selectCountLine(count: number, mounted: boolean, selected: number): string {
  return (count === 1 ? "1 manifest" : `${count} manifests`) + (mounted ? " on this drive" : "") + ` · ${selected} selected`;
}

/** The second line of a manifest row in the selection. */
export function manifestRowLine(item: Pick<ManifestItem, "path" | "parsed" | "parseError" | "generations" | "chainStatus">): string {
  let line = fileNameOf(item.path);
  if (!item.parsed) return line + " · couldn't read: " + (item.parseError ?? "");
  const p = item.parsed;
  if (p.tool) line += " · " + p.tool;
  line += " · " + countText(p.entries.length, "file");
  if (p.primaryHash !== "xxhash64") line += " · " + p.primaryHash + (isCheckable(p) ? "" : ", attach only");
  if (item.generations > 1) line += ` · ${item.generations} generations`;
  if (item.chainStatus === "intact") line += " · chain intact";
  else if (item.chainStatus === "mismatch") line += " · chain altered";
  else if (item.chainStatus === "incomplete") line += " · chain incomplete";
  return line;
}

export function otherChecksumsNote(count: number): string {
  return `${count} selected manifest${count === 1 ? " uses" : "s use"} MD5/SHA-1 checksums. They can be attached to the chain, but automatic verification needs xxHash64.`;
}

export const verifyButtonLabel = (count: number) => (count === 1 ? "Verify manifest" : `Verify ${count} manifests`);
export const recordButtonLabel = (count: number) => "Record " + (count === 1 ? "result" : `${count} results`) + " on custody";

/** One manifest's line of the results. */
export function resultLine(r: MhlVerifyReport | undefined): string {
  if (!r) return "attach only";
  if (r.mismatch + r.missing + r.unreadable === 0 && r.placeholder === 0) return `${r.ok} intact`;
  const parts: string[] = [];
  if (r.placeholder > 0) parts.push(`${r.ok} intact`);
  if (r.mismatch > 0) parts.push(`${r.mismatch} mismatch`);
  if (r.missing > 0) parts.push(`${r.missing} missing`);
  if (r.unreadable > 0) parts.push(`${r.unreadable} unreadable`);
  if (r.placeholder > 0) parts.push(`${r.placeholder} not on this drive`);
  return parts.join(" · ");
}

export function coverageText(c: TreeCoverage): string {
  let t =
    c.uncovered === 0
      ? `These manifests cover all ${c.filesConsidered} files on the drive (hidden files and manifests excluded).`
      : `These manifests cover ${c.covered} of ${c.filesConsidered} files on the drive. ${c.uncovered} file${c.uncovered === 1 ? " isn't" : "s aren't"} in any manifest.`;
  if (c.manifestOnly > 0)
    t += ` ${c.manifestOnly} manifest ${c.manifestOnly === 1 ? "entry" : "entries"} no longer match a path on the drive.`;
  return t;
}

export function recordedText(count: number, total: number): string {
  return `Recorded ${count} manifest${count === 1 ? "" : "s"} on the chain of custody. ${total} attached in total.`;
}

export const LOCK_BUSY = (label: string) =>
  label + " is still running. Only one drive task runs at a time — the manifests stay loaded, try again when it finishes.";
export const STOPPED =
  "Verification was stopped before it finished. Nothing was recorded. The manifests stay loaded, run it again to verify.";
export const DISCOVERY_FAILED = "Couldn't read this drive to look for manifests. ";
export const NONE_FOUND = "No MHL manifests found on this drive.";

/**
 * Finds recorded manifests among those on the drive: the same folder and file name, else the
 * same file name, else a chain in the same folder. Answers the items found and the sentence
 * about those that were not.
 */
export function locateRecorded<T extends Pick<ManifestItem, "path" | "generations" | "chain">>(
  records: readonly Pick<ImportedRow, "folder" | "name">[],
  found: readonly T[],
  folderOf: (item: T) => string | null,
): { items: T[]; message: string | null } {
  const items: T[] = [];
  let missing = 0;
  for (const r of records) {
    const hit =
      found.find((f) => folderOf(f) === r.folder && fileNameOf(f.path) === r.name) ??
      found.find((f) => fileNameOf(f.path) === r.name) ??
      found.find((f) => (f.chain?.length ?? 0) > 0 && folderOf(f) === r.folder);
    if (hit) {
      if (!items.includes(hit)) items.push(hit);
    } else missing += 1;
  }
  let message: string | null = null;
  if (missing > 0 && records.length === 1)
    message = `Couldn't find ${records[0].name ?? "the manifest"} on the drive (it may have moved). Use Import MHL to choose it manually.`;
  else if (missing > 0 && items.length === 0) message = "None of these manifests could be found on the drive. They may have moved.";
  else if (missing > 0)
    message = `${missing} manifest${missing === 1 ? "" : "s"} couldn't be found on the drive and ${missing === 1 ? "was" : "were"} skipped.`;
  return { items, message };
}
