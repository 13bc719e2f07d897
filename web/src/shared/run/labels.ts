// The words of the run measure: phase labels for rows and remote jobs, short labels for
// status lines.
import { formatEta } from "./eta";
import type { RunMeasure } from "./model";

export const PHASE_LABELS: Record<string, string> = {
  start: "Starting…",
  index: "Indexing",
  verify: "Verifying",
  meta: "Reading clip metadata",
  save: "Saving…",
  capture: "Generating stills",
  slate: "Looking for slates",
  sync: "Syncing to the cloud",
  fetch: "Getting previews",
  report: "Building report",
  mhl: "Verifying manifests",
};

export const PHASE_EXPLANATIONS: Record<string, string> = {
  meta: "Reading lens, ISO, and timecode off each clip.",
  save: "Writing the snapshot to your account.",
  sync: "Uploading preview thumbnails so you can browse them on the web.",
  fetch: "Copying preview thumbnails from your account onto this Mac.",
  report: "Assembling the PDF. This can take a while on a large contact sheet.",
  slate: "Reading the head of each clip for a clapperboard.",
};

export const SHORT_LABELS: Record<string, string> = {
  start: "Starting…",
  index: "Indexing…",
  verify: "Verifying…",
  meta: "Reading metadata…",
  save: "Saving…",
  capture: "Capturing…",
  slate: "Slates…",
  sync: "Syncing…",
  fetch: "Getting previews…",
  report: "Building report…",
  mhl: "Verifying manifests…",
};

export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? phase;
}

/** 999, 1.2k, 12k, 3.4m. */
export function compactCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return n < 10_000 ? `${(n / 1000).toFixed(1)}k` : `${Math.round(n / 1000)}k`;
  return `${(n / 1_000_000).toFixed(1)}m`;
}

/** The status line of a measure: "Verifying… 12 min left", "Indexing… 1.2k/3.4k", "Saving…". */
export function measureLabel(m: Pick<RunMeasure, "phase" | "done" | "total" | "etaSeconds">): string {
  const short = SHORT_LABELS[m.phase] ?? m.phase;
  if (m.etaSeconds !== null && m.etaSeconds !== undefined) return `${short} ${formatEta(m.etaSeconds)} left`;
  if (m.phase === "save" || m.phase === "start") return short;
  return `${short} ${compactCount(m.done)}` + (m.total > 0 ? `/${compactCount(m.total)}` : "");
}
