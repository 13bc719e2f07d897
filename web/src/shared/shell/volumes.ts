// The folder under which the agent finds mounted drives (its `volumes_root` command), and the
// test every page flow makes of a path against it: strictly inside, compared by whole path
// components.
import { invoke } from "./ipc";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

function trimmed(root: string): string {
  let r = root;
  while (r.length > 1 && r.endsWith("/")) r = r.slice(0, -1);
  return r;
}

export async function volumesRoot(call: Invoke = (cmd, args) => invoke(cmd, args ?? {})): Promise<string> {
  return trimmed(await call<string>("volumes_root"));
}

export function isOnAVolume(path: string, root: string): boolean {
  const r = trimmed(root);
  const prefix = r === "/" ? "/" : `${r}/`;
  return path.startsWith(prefix) && path.length > prefix.length && !path.split("/").includes("..");
}
