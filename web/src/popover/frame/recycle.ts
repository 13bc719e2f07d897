// Library rebuilds are granted here: a "library://recycle" request is passed on unless a drive
// task holds the task channel.
import { invoke, listen } from "../../shared/shell";
import { NativeEvent } from "../../shared/frame/events";
import { taskChannelHolder } from "./slots";

export function onRecycleRequest(reason: unknown, call: typeof invoke = invoke, holder: () => string | null = taskChannelHolder): void {
  if (holder() !== null) return;
  call("recycle_library", { reason: typeof reason === "string" ? reason : String(reason) }).catch(() => {});
}

export function listenForRecycle(): Promise<() => Promise<void>> {
  return listen<unknown>(NativeEvent.libraryRecycle, (e) => onRecycleRequest(e.payload));
}
