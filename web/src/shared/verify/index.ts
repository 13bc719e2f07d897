// Verification of a drive: the reference of earlier verifies, tree comparison and verdicts.
export * from "./tree";
export * from "./compare";
export * from "./verdict";
export * from "./baseline";
