// Scans: the task channel, the verification queue, the save and its trimming, the offline
// queue's drain, the tree-cache client and the minimum-version gate.
export * from "./channel";
export * from "./verifyQueue";
export * from "./save";
export * from "./treeCache";
export * from "./drain";
export * from "./latest";
export * from "./volume";
export * from "./reachable";
export * from "./clipMeta";
