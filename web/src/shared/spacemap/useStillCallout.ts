// The selected file's still beside the map: the drive view's own still of it, else (on This Mac)
// a frame the agent decodes from a video or image file on the volume.
import { useEffect, useState } from "react";
import { invoke } from "../shell";
import { joinUnderMount } from "../localscan/mountPath";
import type { MapFile, MapIndex } from "./mapIndex";
import { framePreviewArgs } from "./callout";

// A tree path (the root's name, then the names below it) on the volume, or null when a name
// below the root is not a plain one: a stored tree must not point outside the volume.
export const onMount = (mount: string | null, treePath: string) => (mount ? joinUnderMount(mount, treePath.split("/").slice(1)) : null);

function findFile(index: MapIndex, path: string): MapFile | undefined {
  const folder = index.folders.get(path.slice(0, Math.max(0, path.lastIndexOf("/"))));
  return folder?.files.find((f) => f.path === path);
}

// One frame request at a time: a newer one makes the waiting one fail as superseded; the last 40 answers kept.
const previews = new Map<string, string>();
let waiting: { reject: (e: Error) => void } | null = null;
let chain: Promise<unknown> = Promise.resolve();
function previewFrame(fullPath: string): Promise<string | null> {
  const kept = previews.get(fullPath);
  if (kept) return Promise.resolve(kept);
  const args = framePreviewArgs(fullPath);
  if (!args) return Promise.resolve(null);
  waiting?.reject(new Error("superseded"));
  return new Promise<string | null>((resolve, reject) => {
    const me = { reject };
    waiting = me;
    chain = chain.then(async () => {
      if (waiting !== me) return;
      waiting = null;
      try {
        const b64 = await invoke<string>("decode_frame_preview", args);
        const src = "data:image/jpeg;base64," + b64;
        previews.set(fullPath, src);
        if (previews.size > 40) previews.delete(previews.keys().next().value!);
        resolve(src);
      } catch {
        resolve(null);
      }
    });
  });
}

/** The still of the selected file (its path and image address) once it has one. */
export function useStillCallout(
  index: MapIndex,
  selected: string | null,
  mountPoint: string | null,
  stillOf: ((path: string) => Promise<string | null>) | undefined,
): { path: string; src: string } | null {
  const [callout, setCallout] = useState<{ path: string; src: string } | null>(null);
  useEffect(() => {
    setCallout(null);
    if (!selected) return;
    let live = true;
    const file = findFile(index, selected);
    if (!file) return;
    const full = onMount(mountPoint, selected);
    const ask = stillOf
      ? stillOf(selected)
      : full && (file.category === "video" || file.category === "image")
        ? previewFrame(full)
        : Promise.resolve(null);
    ask.then(
      (src) => live && src && setCallout({ path: selected, src }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [selected, index, mountPoint, stillOf]);
  return callout;
}
