// Saving label PDFs through the save dialog, and the logo pick with its checks.
import { chosenOrExplained, invoke, revealItems, writeBinaryFile } from "../shell";
import { logoPrintsBlank, LOGO_BLANK } from ".";

/**
 * Asks where to save and writes the bytes there; null when the dialog was cancelled. In a window
 * without a file chooser it raises the sentence saying so, with the path it would have used.
 */
export async function saveBytesWithDialog(
  bytes: Uint8Array,
  defaultName: string,
  filter: { name: string; extensions: string[] } = { name: "PDF", extensions: ["pdf"] },
): Promise<string | null> {
  const path = await chosenOrExplained(
    await invoke<string | null>("plugin:dialog|save", {
      options: { defaultPath: defaultName, filters: [filter] },
    }),
    defaultName,
  );
  if (!path) return null;
  await writeBinaryFile(path, bytes);
  return path;
}

export function revealFile(path: string): Promise<void> {
  return revealItems(path).then(
    () => {},
    () => {},
  );
}

/** Reads a picked image file into a PNG data URL, at most 1024 px on its longer side. */
export async function readLogoFile(file: File): Promise<string> {
  if (!file.type.startsWith("image/")) throw new Error("That file is not an image.");
  const url = URL.createObjectURL(file);
  try {
    const img = await new Promise<HTMLImageElement>((resolve, reject) => {
      const im = new Image();
      im.onload = () => resolve(im);
      im.onerror = () => reject(new Error("Couldn't read that image. Try a PNG, JPEG or SVG."));
      im.src = url;
    });
    const w0 = img.naturalWidth || 512,
      h0 = img.naturalHeight || 512;
    const k = Math.min(1, 1024 / Math.max(w0, h0));
    const w = Math.max(1, Math.round(w0 * k)),
      h = Math.max(1, Math.round(h0 * k));
    const test = document.createElement("canvas");
    test.width = w;
    test.height = h;
    const tc = test.getContext("2d")!;
    tc.fillStyle = "#fff";
    tc.fillRect(0, 0, w, h);
    tc.drawImage(img, 0, 0, w, h);
    if (logoPrintsBlank(tc.getImageData(0, 0, w, h).data)) throw new Error(LOGO_BLANK);
    const out = document.createElement("canvas");
    out.width = w;
    out.height = h;
    out.getContext("2d")!.drawImage(img, 0, 0, w, h);
    return out.toDataURL("image/png");
  } finally {
    URL.revokeObjectURL(url);
  }
}
