// The verification driver: one manifest, or several one after another, against a drive.
import { deps } from "./deps";
import { mhlBaseDir, stripDotSlash, type ParsedMhl } from "./parse";

export type MhlStatus = "ok" | "mismatch" | "missing" | "unreadable" | "placeholder";

export interface MhlVerifyEntry {
  path: string;
  status: MhlStatus;
  expected: string;
  actual: string | null;
}

export interface MhlVerifyReport {
  total: number;
  ok: number;
  mismatch: number;
  missing: number;
  unreadable: number;
  placeholder: number;
  problems: MhlVerifyEntry[];
  cancelled: boolean;
}

interface NativeProgress {
  files: number;
  folders: number;
  bytes: number;
  currentPath: string;
  phase: string;
}

// One reader on a spinning drive, six on a solid-state one.
export function hashWorkers(solidState: boolean): number {
  return solidState ? 6 : 1;
}

// True when `inner` is `outer` or lies below it, compared component by component.
export function pathWithin(inner: string, outer: string): boolean {
  const parts = (p: string) => p.split("/").filter((s) => s !== "" && s !== ".");
  const a = parts(inner);
  const b = parts(outer);
  if (a.includes("..") || b.includes("..")) return false;
  return b.length <= a.length && b.every((s, i) => a[i] === s);
}

export function expectedOf(parsed: ParsedMhl): { path: string; xxhash64: string; size: number }[] {
  return parsed.entries
    .filter((e) => e.xxhash64 !== null)
    .map((e) => ({ path: stripDotSlash(e.path), xxhash64: e.xxhash64 as string, size: e.size ?? 0 }));
}

export function isCheckable(parsed: ParsedMhl | null): boolean {
  return !!parsed && parsed.entries.some((e) => e.xxhash64 !== null);
}

export async function verifyMhlAgainstDrive(o: {
  mountPoint: string;
  parsed: ParsedMhl;
  mhlPath: string;
  solidState: boolean;
  onProgress?: (files: number, count: number, bytes: number, byteTotal: number) => void;
}): Promise<MhlVerifyReport> {
  const expected = expectedOf(o.parsed);
  const byteTotal = expected.reduce((s, e) => s + e.size, 0);
  const baseDir = pathWithin(o.mhlPath, o.mountPoint) ? mhlBaseDir(o.mhlPath) : o.mountPoint;
  const unlisten = await deps.listen<NativeProgress>("snapshot://progress", (e) =>
    o.onProgress?.(e.payload.files, expected.length, e.payload.bytes, byteTotal),
  );
  try {
    return await deps.withKeepAwake(() =>
      deps.invoke<MhlVerifyReport>("verify_mhl", {
        mountPoint: o.mountPoint,
        expected,
        workers: hashWorkers(o.solidState),
        baseDir,
      }),
    );
  } finally {
    await unlisten();
  }
}

export interface ManifestRunItem {
  path: string;
  parsed: ParsedMhl | null;
}

export interface ManifestRunProgress {
  idx: number;
  count: number;
  path: string;
  bytesDone: number;
  bytesTotal: number;
  pct: number | null;
}

export interface ManifestRunResult {
  results: Record<string, MhlVerifyReport>;
  cancelled: boolean;
  paused: boolean;
}

export async function verifyManifests(o: {
  driveId: string;
  mountPoint: string;
  items: ManifestRunItem[];
  solidState: boolean;
  shouldContinue?: () => boolean;
  onProgress?: (p: ManifestRunProgress) => void;
}): Promise<ManifestRunResult> {
  const items = o.items.filter((i) => isCheckable(i.parsed));
  const results: Record<string, MhlVerifyReport> = {};
  if (items.length === 0) return { results, cancelled: false, paused: false };
  const totals = items.map((i) => expectedOf(i.parsed as ParsedMhl).reduce((s, e) => s + e.size, 0));
  const bytesTotal = totals.reduce((s, t) => s + t, 0);
  await deps.emit("mhl://active", { driveId: o.driveId, active: true });
  try {
    let doneBefore = 0;
    for (let k = 0; k < items.length; k++) {
      if (k > 0 && o.shouldContinue && !o.shouldContinue()) return { results, cancelled: false, paused: true };
      const item = items[k];
      const idx = k + 1;
      const report = await verifyMhlAgainstDrive({
        mountPoint: o.mountPoint,
        parsed: item.parsed as ParsedMhl,
        mhlPath: item.path,
        solidState: o.solidState,
        onProgress: (_files, _count, bytes) => {
          const bytesDone = doneBefore + bytes;
          const pct = bytesTotal === 0 ? null : Math.min(100, Math.round((bytesDone / bytesTotal) * 100));
          o.onProgress?.({ idx, count: items.length, path: item.path, bytesDone, bytesTotal, pct });
          Promise.resolve(deps.emit("mhl://progress", { driveId: o.driveId, idx, count: items.length, bytesDone, bytesTotal })).catch(
            () => undefined,
          );
        },
      });
      if (report.cancelled) return { results: {}, cancelled: true, paused: false };
      results[item.path] = report;
      doneBefore += totals[k];
    }
    return { results, cancelled: false, paused: false };
  } finally {
    await Promise.resolve(deps.emit("mhl://active", { driveId: o.driveId, active: false })).catch(() => undefined);
  }
}
