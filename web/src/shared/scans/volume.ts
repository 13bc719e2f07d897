// "Still the same volume", as the pages see it. The native side names the volume a path lies on
// (`stat_file`'s `volume`: its mount, device and mount point); a drive pulled while a flow runs
// leaves its mount folder behind as a folder of this machine's own disk, which names another
// volume. Every scan of a drive and every file a flow places on one checks it first (and a scan
// again after), so that folder is never taken for the drive.
import { invoke } from "../shell/ipc";

/** The volume `path` lies on; null when the path cannot be examined. */
export async function volumeToken(path: string): Promise<string | null> {
  const s = await invoke<{ volume?: string | null } | null>("stat_file", { path }).catch(() => null);
  return typeof s?.volume === "string" ? s.volume : null;
}

/** The mount point a volume token names. */
export function tokenMountPoint(token: string): string {
  const a = token.indexOf(":");
  const b = a < 0 ? -1 : token.indexOf(":", a + 1);
  return b < 0 ? "" : token.slice(b + 1);
}

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);

/**
 * The volume mounted at a drive's mount point, or null when that folder is no longer a mount
 * point (the drive went away) or cannot be examined.
 */
export async function mountedVolume(mount: string): Promise<string | null> {
  const t = await volumeToken(mount);
  return t !== null && trimSlash(tokenMountPoint(t)) === trimSlash(mount) ? t : null;
}

/** True while `path` still lies on the volume named at the start (always, when none was named). */
export async function stillSameVolume(path: string, atStart: string | null): Promise<boolean> {
  if (atStart === null) return true;
  return (await volumeToken(path)) === atStart;
}
