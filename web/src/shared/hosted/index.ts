export { initHosted, hosted, builtInSettings, SESSION_STORAGE_KEY, type HostedSettings, type HostedOptions, type PageKind } from "./client";
export { HostedError, toHostedError, unwrap } from "./errors";
export * from "./session";
export { rpc, refusalOf } from "./database";
export { invokeFunction } from "./functions";
export * from "./storage";
export { subscribeRows, type RowChange, type RowSubscription } from "./realtime";
