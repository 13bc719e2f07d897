// Joining a stored tree's names to where the volume is mounted. A tree comes from a scan, a
// catalogue or the hosted service, so its names are outside input: a name that is empty, "." or
// "..", or holds "/" or NUL, would point elsewhere than at the file it names, and is refused.

/** Whether a stored name can stand as one path component under a mount point. */
export const isSafeName = (name: string) => name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\0");

/** The mount point (a trailing "/" dropped) joined with the names, or null when one is unsafe. */
export function joinUnderMount(mount: string, names: readonly string[]): string | null {
  if (!names.every(isSafeName)) return null;
  const base = mount.length > 1 ? mount.replace(/\/+$/, "") : mount;
  return names.length === 0 ? base : (base === "/" ? "" : base) + "/" + names.join("/");
}
