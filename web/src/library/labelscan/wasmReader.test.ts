import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { labelQrPayload, qrMatrix } from "../../shared/labels/qr";
import { acceptedCode, wasmReader } from "./wasmReader";

// The pages fetch the module from their own origin; here that origin answers with the package's file.
const wasm = "http://pages.test/assets/zxing_reader.wasm";
const file = fileURLToPath(new URL("../../../node_modules/zxing-wasm/dist/reader/zxing_reader.wasm", import.meta.url));
const realFetch = globalThis.fetch;
beforeAll(() => {
  globalThis.fetch = (async (input: RequestInfo | URL, init?: RequestInit) =>
    String(input) === wasm
      ? new Response(readFileSync(file), { headers: { "content-type": "application/wasm" } })
      : realFetch(input, init)) as typeof fetch;
});
afterAll(() => {
  globalThis.fetch = realFetch;
});

/** A frame with one code drawn at `px` pixels a module, a quiet zone, on a larger white page. */
function frame(text: string, px = 6, width = 640, height = 360): ImageData {
  const m = qrMatrix(text);
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  const ox = 100,
    oy = 40;
  for (let y = 0; y < m.size; y++)
    for (let x = 0; x < m.size; x++) {
      if (!m.dark(x, y)) continue;
      for (let yy = 0; yy < px; yy++)
        for (let xx = 0; xx < px; xx++) {
          const at = ((oy + y * px + yy) * width + ox + x * px + xx) * 4;
          data[at] = data[at + 1] = data[at + 2] = 0;
        }
    }
  return { data, width, height, colorSpace: "srgb" } as ImageData;
}

describe("the WebAssembly reader", () => {
  it("reads a label's code from the bundled module, and nothing from a blank frame", async () => {
    const reader = wasmReader(wasm);
    const payload = labelQrPayload("FC00-1001", "https://fennelcrag.com/d");
    const got = await reader.read(frame(payload));
    expect(got?.value).toBe(payload);
    // The corners sit on the drawn symbol (drawn at 100, 40, 6 pixels a module).
    expect(got!.corners[0].x).toBeGreaterThanOrEqual(99);
    expect(got!.corners[0].y).toBeGreaterThanOrEqual(39);
    const blank = { data: new Uint8ClampedArray(640 * 360 * 4).fill(255), width: 640, height: 360, colorSpace: "srgb" } as ImageData;
    expect(await reader.read(blank)).toBeNull();
  });
  it.each([
    ["a valid code with four corners", [{ isValid: true, text: "A", corners: 4 }], "A"],
    ["an invalid read", [{ isValid: false, text: "A", corners: 4 }], null],
    ["an empty value", [{ isValid: true, text: "", corners: 4 }], null],
    ["three corners", [{ isValid: true, text: "A", corners: 3 }], null],
    [
      "the first that counts",
      [
        { isValid: false, text: "A", corners: 4 },
        { isValid: true, text: "B", corners: 4 },
      ],
      "B",
    ],
  ])("%s", (_t, results, want) => {
    const pt = { x: 1, y: 1 };
    const bad = { x: Number.NaN, y: 1 };
    const list = results.map((r) => ({
      isValid: r.isValid,
      text: r.text,
      position: { topLeft: pt, topRight: pt, bottomRight: pt, bottomLeft: r.corners === 4 ? pt : bad },
    }));
    expect(acceptedCode(list as never)?.value ?? null).toBe(want);
  });
});
