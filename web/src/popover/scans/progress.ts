// The running drive task's progress line: the mount point it works on, the files done (and the
// total, while stills are captured) and its phase. Set as the task starts, before any hosted read
// or native progress, so the drive's row shows the run from its first moment; cleared as it ends.
import { phaseLabel } from "../../shared/run/labels";

export interface ProgressLine {
  mount: string;
  files: number;
  /** Known while stills are captured. */
  total?: number;
  /** "index" (walk of a plain snapshot), "verify" (deep run), "capture" or "slate". */
  phase: string;
}

let line: ProgressLine | null = null;
const watchers = new Set<() => void>();

function set(next: ProgressLine | null): void {
  line = next;
  for (const w of watchers) w();
}

export function progressLine(): ProgressLine | null {
  return line;
}

export function watchProgressLine(cb: () => void): () => void {
  watchers.add(cb);
  return () => watchers.delete(cb);
}

/** The task's start: no file yet. */
export function startProgressLine(mount: string, deep: boolean): void {
  set({ mount, files: 0, phase: deep ? "verify" : "index" });
}

/** A walk's or hashing's progress event: its file count. */
export function walkProgress(p: { files?: unknown } | null | undefined): void {
  if (!line || typeof p?.files !== "number" || !Number.isFinite(p.files) || p.files === line.files) return;
  set({ mount: line.mount, files: p.files, phase: line.phase });
}

/** The stills capture's progress: clips done of the total, slates only or frames. */
export function captureProgress(done: number, total: number, slateOnly: boolean): void {
  if (!line) return;
  set({ mount: line.mount, files: done, total, phase: slateOnly ? "slate" : "capture" });
}

export function clearProgressLine(): void {
  if (line !== null) set(null);
}

const num = (n: number) => new Intl.NumberFormat("en-US").format(n);

/** The line as the drive's row shows it: the phase and the count. */
export function progressText(p: ProgressLine): string {
  if (p.total !== undefined) return `${phaseLabel(p.phase)} · ${num(p.files)} / ${num(p.total)}`;
  return `${phaseLabel(p.phase)} · ${num(p.files)} ${p.files === 1 ? "file" : "files"}`;
}
