// The HTML contact sheet in Debian's Chromium: a clip whose file name holds ' " < > & runs no
// script, shows its name as text, and the filter field finds it and hides the rest.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { repoDir, startBrowser } from "./agent.mjs";

const { rolldown } = await import(pathToFileURL(join(repoDir, "web/node_modules/rolldown/dist/index.mjs")).href);
const { plexFontsPlugin } = await import(pathToFileURL(join(repoDir, "scripts/plex-fonts.mjs")).href);

/** The sheet module bundled for Node (its fonts through the build's plugin). */
async function loadSheetModule(dir) {
  const bundle = await rolldown({ input: join(repoDir, "web/src/shared/reports/drive/sheet.ts"), plugins: [plexFontsPlugin()], platform: "node", logLevel: "silent" });
  const file = join(dir, "sheet.mjs");
  await bundle.write({ file, format: "esm" });
  return import(pathToFileURL(file).href);
}

test("HTML contact sheet: a hostile file name runs no script and the filter finds it", async () => {
  const dir = mkdtempSync(join(tmpdir(), "fc-sheet-"));
  const browser = await startBrowser();
  try {
    const { contactSheetHtml } = await loadSheetModule(dir);
    const jpg = join(dir, "s.jpg");
    execFileSync("convert", ["-size", "64x36", "xc:teal", jpg]);
    const jpeg = readFileSync(jpg).toString("base64");
    const evil = `it's "A" <img src=x onerror="window.__pwned=1"> & <script>window.__pwned=2</script>.mov`;
    const clip = (name, frames) => ({ name, ext: "mov", frames, sizeBytes: 1000, modifiedMs: 0, meta: null, posterFraction: null, slate: null });
    const sheet = {
      title: `Day 3 "<b>"`, driveCragId: "FC-1", capturedAt: "2026-03-17T13:15:00Z", generatedAt: "2026-03-17T13:15:00Z", reportId: "FC-DR-1",
      generatedBy: null, clipCount: 3, decodedCount: 2, truncated: 0, luts: [], renders: [],
      folders: [
        { path: "A001", clips: [clip(evil, [jpeg, `x" onerror="window.__pwned=3`]), clip("A001C002.mov", [jpeg])] },
        { path: "B001", clips: [clip("B001C001.mov", [])] },
      ],
    };
    const file = join(dir, "FC-DR-1.html");
    writeFileSync(file, contactSheetHtml(sheet));
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(pathToFileURL(file).href);
    assert.equal(await page.title(), `Day 3 "<b>" — Contact Sheet`);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("main script, main img[src='x']").count(), 0);
    assert.equal(await page.locator(".clip .cap b").first().textContent(), evil);
    assert.equal(await page.locator("img[src^='data:image/jpeg;base64,']").count(), 2);

    await page.fill("#filter", `  <IMG SRC=X ONERROR="WINDOW.__PWNED=1">  `);
    assert.deepEqual(await page.locator(".clip:visible .cap b").allTextContents(), [evil]);
    assert.equal(await page.locator("section.folder:visible").count(), 1);
    await page.fill("#filter", "");
    assert.equal(await page.locator(".clip:visible").count(), 3);

    await page.locator(".still img").first().click();
    assert.equal(await page.locator("#zoom").isVisible(), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#zoom").isVisible(), false);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  } finally {
    await browser.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
