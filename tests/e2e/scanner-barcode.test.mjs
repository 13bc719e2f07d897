// The scanner's second reader in a web view without a barcode detector (Chromium on Linux): the
// fake camera shows a Code 128 barcode of a drive's id, which the QR reader cannot read; in view
// mode the bundled WebAssembly reader reads it and the drive's page opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { callAs, passwordToken, seedUser, startStack, until } from "./agent.mjs";

const SHORT_ID = "FCBC-5150";
const zxing = new URL("../../web/node_modules/zxing-wasm/dist/", import.meta.url).pathname;
let stack;
let dir;
let driveId;

before(async () => {
  const writer = await import(join(zxing, "es/writer/index.js"));
  await writer.prepareZXingModule({ overrides: { wasmBinary: readFileSync(join(zxing, "writer/zxing_writer.wasm")) }, fireImmediately: true });
  const code = await writer.writeBarcode(SHORT_ID, { format: "Code128", scale: 4 });
  assert.equal(code.error, "");
  dir = mkdtempSync(join(tmpdir(), "fc-scanner-barcode-"));
  const png = join(dir, "code128.png");
  writeFileSync(png, Buffer.from(await code.image.arrayBuffer()));
  const y4m = join(dir, "camera.y4m");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-loop", "1", "-i", png, "-vf", "pad=1280:720:(ow-iw)/2:(oh-ih)/2:white,format=yuv420p", "-frames:v", "10", "-r", "10", y4m]);
  stack = await startStack({
    browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${y4m}`],
  });
  const tok = await passwordToken(stack.hosted, seedUser().email, seedUser().password);
  [{ id: driveId }] = await callAs(stack.hosted, tok, "POST", "/rest/v1/hard_drives", { label: "BARCODE", drive_crag_id: SHORT_ID });
});

after(async () => {
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("view mode opens the drive a Code 128 barcode names", async (t) => {
  const page = stack.library.page;
  if (await page.evaluate(() => "BarcodeDetector" in globalThis)) return t.skip("this Chromium has its own barcode detector");
  await page.evaluate(() => { location.hash = "#/scan/view"; });
  await until("the drive page", async () => (await page.evaluate(() => location.hash)) === `#/drive/${driveId}`);
});
