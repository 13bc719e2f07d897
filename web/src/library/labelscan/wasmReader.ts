// The scanner's WebAssembly reader: the barcode reader compiled to WebAssembly, loaded on first
// use from the module bundled with the pages (never from the network), reading one symbol of
// the scanner's formats per frame, trying harder.
import type { ReadResult } from "zxing-wasm/reader";

export const WASM_FORMATS = ["QRCode", "Code128", "Code39", "UPCA", "UPCE", "EAN8", "EAN13", "ITF", "DataMatrix"] as const;

type ReaderModule = typeof import("zxing-wasm/reader");

export interface ReadCode {
  value: string;
  /** Clockwise from the top left, in the pixels' coordinates. */
  corners: { x: number; y: number }[];
}

export interface WasmReader {
  /** The code in the pixels, or null when none reads. */
  read(img: ImageData): Promise<ReadCode | null>;
}

/** A detection counts only with a value and exactly four corner points. */
export function acceptedCode(results: readonly Pick<ReadResult, "isValid" | "text" | "position">[]): ReadCode | null {
  for (const r of results) {
    const p = r.position;
    const corners = p
      ? [p.topLeft, p.topRight, p.bottomRight, p.bottomLeft].filter((c) => c && Number.isFinite(c.x) && Number.isFinite(c.y))
      : [];
    if (r.isValid && r.text && corners.length === 4) return { value: r.text, corners: corners.map((c) => ({ x: c.x, y: c.y })) };
  }
  return null;
}

/** A reader whose module loads from `wasmUrl` on the first read. */
export function wasmReader(wasmUrl: string): WasmReader {
  let loading: Promise<ReaderModule> | null = null;
  const load = () =>
    (loading ??= import("zxing-wasm/reader").then(async (m) => {
      await m.prepareZXingModule({
        overrides: { locateFile: (path: string, prefix: string) => (path.endsWith(".wasm") ? wasmUrl : prefix + path) },
        fireImmediately: true,
      });
      return m;
    }));
  return {
    async read(img) {
      const m = await load();
      return acceptedCode(await m.readBarcodes(img, { formats: [...WASM_FORMATS], tryHarder: true, maxNumberOfSymbols: 1 }));
    },
  };
}
