// Comparing a drive with its copies, and the Backups tab's status, suggestions and sets.
export * from "./names";
export * from "./compare";
export * from "./readings";
export * from "./checks";
export * from "./status";
export * from "./suggest";
export * from "./summary";
export * from "./sets";
export * from "./service";
export * from "./tree";
