export * from "./parse";
export * from "./chain";
export * from "./write";
export * from "./discover";
export * from "./verify";
export * from "./save";
export { setMhlDeps, type MhlDeps } from "./deps";
export * from "./coverage";
export * from "./applyScan";
