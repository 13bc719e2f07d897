// Drives: matching connected volumes to drive records, set-up, linking, eject and volume watch.
export * from "./match";
export * from "./volumes";
export * from "./connect";
