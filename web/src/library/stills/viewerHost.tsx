// The lightbox as the library's still viewer for other views (the Search view's stills strip):
// each item's stored still is resolved through the drive's still index, and the lightbox opens
// in a root of its own over whatever route is shown.
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { registerStillViewer, type StillViewerItem } from "../../shared/stills/viewer";
import { stillImage, stillIndex } from "../../shared/stills/stillIndex";
import { StillLightbox, type LightboxItem } from "./FileStills";

let root: Root | null = null;

type Shown = LightboxItem & { from: StillViewerItem };

async function resolve(items: StillViewerItem[]): Promise<Shown[]> {
  const out = await Promise.all(
    items.map(async (it): Promise<Shown | null> => {
      const still = (await stillIndex(it.driveId)).lookup(it.path);
      const src = still ? await stillImage(it.driveId, still).catch(() => null) : null;
      return src ? { src, title: it.name, path: it.path, from: it } : null;
    }),
  );
  return out.filter((x): x is Shown => x !== null);
}

export function registerLibraryStillViewer(): void {
  registerStillViewer((items, start, showFile) => {
    const wanted = items[start];
    void resolve(items).then((shown) => {
      const at = Math.max(
        0,
        shown.findIndex((s) => s.from === wanted),
      );
      if (shown.length === 0) {
        if (wanted) showFile(wanted);
        return;
      }
      if (!root) {
        const host = document.createElement("div");
        host.id = "fc-still-viewer";
        document.body.appendChild(host);
        root = createRoot(host);
      }
      const close = () => root?.render(null);
      root.render(
        createElement(StillLightbox, {
          items: shown,
          start: at,
          onClose: close,
          onShowFile: (item: LightboxItem) => {
            close();
            const from = shown.find((s) => s === item)?.from;
            if (from) showFile(from);
          },
        }),
      );
    });
  });
}
