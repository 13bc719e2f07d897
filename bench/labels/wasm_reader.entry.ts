// The scanner's WebAssembly reader as a page global for the reader benchmark.
import { wasmReader } from "../../web/src/library/labelscan/wasmReader";

/** Reads each PNG (decoded before the clock starts): [{ms, code}] per frame. */
export async function readFrames(wasmUrl: string, urls: string[]): Promise<{ ms: number; code: string | null }[]> {
  const reader = wasmReader(wasmUrl);
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
  const out: { ms: number; code: string | null }[] = [];
  for (const url of urls) {
    const bitmap = await createImageBitmap(await (await fetch(url)).blob());
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    ctx.drawImage(bitmap, 0, 0);
    const img = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
    const t0 = performance.now();
    const code = (await reader.read(img))?.value ?? null;
    out.push({ ms: performance.now() - t0, code });
  }
  return out;
}
