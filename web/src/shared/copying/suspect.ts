// Files the drive's newest verification found changed, truncated or unreadable: a copy names
// them and leaves them out unless the user asks for them, and its outcome says which it did.
import { hosted, unwrap } from "../hosted";
import type { CopyItem } from "./plan";
import { KIND_TEXT, type DamageKind, type ProblemFile } from "./damaged";

export interface SuspectItem {
  rel: string;
  name: string;
  kind: DamageKind;
}

const DAMAGE: ReadonlySet<string> = new Set(["corrupt", "truncated", "unreadable"]);
const clean = (p: string) => p.replace(/^\/+/, "").replace(/\/+$/, "");

/**
 * The copy items whose source the newest verification listed as damaged, in item order. Problem
 * paths are relative to the drive's root (with or without the root folder's name in front).
 */
export function suspectItems(
  items: readonly CopyItem[],
  problems: readonly ProblemFile[] | null | undefined,
  sourceMount: string,
  rootName?: string | null,
): SuspectItem[] {
  const kinds = new Map<string, DamageKind>();
  for (const p of problems ?? []) {
    if (!DAMAGE.has(p.kind)) continue;
    const path = clean(p.path);
    if (rootName && path.startsWith(`${rootName}/`)) kinds.set(path.slice(rootName.length + 1), p.kind as DamageKind);
    kinds.set(path, p.kind as DamageKind);
  }
  if (kinds.size === 0) return [];
  const m = sourceMount.replace(/\/+$/, "");
  const out: SuspectItem[] = [];
  for (const it of items) {
    if (!it.source.startsWith(m + "/")) continue;
    const kind = kinds.get(it.source.slice(m.length + 1));
    if (kind) out.push({ rel: it.rel, name: it.rel.slice(it.rel.lastIndexOf("/") + 1), kind });
  }
  return out;
}

const names = (list: readonly SuspectItem[], most = 3) =>
  list.length <= most
    ? list.map((s) => s.name).join(", ")
    : `${list
        .slice(0, most)
        .map((s) => s.name)
        .join(", ")} and ${list.length - most} more`;

/** The offer's sentence naming the damaged files, or null when there are none. */
export function suspectOfferText(list: readonly SuspectItem[]): string | null {
  if (list.length === 0) return null;
  const one = list.length === 1;
  const kinds = [...new Set(list.map((s) => KIND_TEXT[s.kind].toLowerCase()))].join(" or ");
  return `The last verify found ${one ? "1 file" : `${list.length} files`} ${kinds}: ${names(list)}. ${one ? "It is" : "They are"} left out unless you copy ${one ? "it" : "them"} as ${one ? "it is" : "they are"}.`;
}

/** The items to send: without the damaged ones unless the user chose to copy them. */
export function withoutSuspects(items: readonly CopyItem[], list: readonly SuspectItem[], copyThem: boolean): CopyItem[] {
  if (copyThem || list.length === 0) return [...items];
  const out = new Set(list.map((s) => s.rel));
  return items.filter((i) => !out.has(i.rel));
}

/** The outcome's sentence for the damaged files, or null when there were none. */
export function suspectOutcome(list: readonly SuspectItem[], copied: boolean): string | null {
  if (list.length === 0) return null;
  const n = list.length === 1 ? "1 damaged file" : `${list.length} damaged files`;
  return copied ? `${n} copied as ${list.length === 1 ? "it is" : "they are"}: ${names(list)}` : `${n} left out: ${names(list)}`;
}

/** The problem files of the drive's newest verification (empty when it found none). */
export async function newestProblemFiles(driveId: string): Promise<ProblemFile[]> {
  const rows = unwrap(
    await hosted()
      .from("drive_scans")
      .select("problem_files")
      .eq("drive_id", driveId)
      .in("verification_status", ["verified", "mismatch", "unverified"])
      .order("scanned_at", { ascending: false })
      .limit(1),
  ) as { problem_files: ProblemFile[] | null }[];
  return rows[0]?.problem_files ?? [];
}
