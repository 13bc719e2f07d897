// Copying to backups: planning, estimates, the run both windows see, the runner and its records,
// manifests that stand in for a copy, re-arrange plans and restore sources.
export * from "./plan";
export * from "./estimate";
export * from "./runstate";
export * from "./report";
export * from "./runner";
export * from "./setplan";
export * from "./manifest";
export * from "./rearrange";
export * from "./damaged";
export * from "./useCopyRun";
export * from "./manifestService";
export * from "./suspect";
export * from "./times";
