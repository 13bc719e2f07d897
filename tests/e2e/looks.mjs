// The look checks of a page or of one dialog on it, in both colour schemes: axe-core finds no
// violation of impact "serious" or "critical" (colour contrast included); the document does not
// scroll sideways; no sidebar item, tab, button or table cell clips its text; no image lies outside
// the panel that holds it; no text reads "undefined", "NaN" or "[object Object]". A screenshot of
// each scheme goes to build/screenshots/ (or FC_SCREENSHOTS_DIR) for a reviewer to look at; they
// are never compared.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { repoDir } from "./agent.mjs";

export const SCHEMES = ["dark", "light"];
export const screenshotDir = process.env.FC_SCREENSHOTS_DIR ?? join(repoDir, "build/screenshots");

const BAD_IMPACTS = new Set(["serious", "critical"]);

/** A file name of a route or dialog name: "drive/abc/files" → "drive-abc-files". */
export const shotName = (name) => name.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "") || "root";

/** The serious and critical axe violations inside `scope` (a CSS selector; the page without it), as lines. */
export async function axeProblems(page, scope) {
  let builder = new AxeBuilder({ page });
  if (scope) builder = builder.include(scope);
  const { violations } = await builder.analyze();
  const lines = [];
  for (const v of violations) {
    if (!BAD_IMPACTS.has(v.impact)) continue;
    for (const node of v.nodes.slice(0, 6)) {
      const why = (node.failureSummary ?? "").split("\n").slice(1, 3).map((s) => s.trim()).join(" ");
      lines.push(`axe ${v.id} (${v.impact}) at ${node.target.join(" ")}: ${why}`.slice(0, 400));
    }
    if (v.nodes.length > 6) lines.push(`axe ${v.id}: ${v.nodes.length - 6} more`);
  }
  return lines;
}

/** The layout faults inside `scope` (a CSS selector; the whole document without it), as lines. */
export function layoutProblems(page, scope) {
  return page.evaluate((scope) => {
    const out = [];
    const root = scope ? document.querySelector(scope) : document.body;
    if (!root) return [`nothing matches ${scope}`];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`the document scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
    const shown = (el) => {
      if (!el.getClientRects().length) return false;
      const s = getComputedStyle(el);
      return s.visibility !== "hidden" && s.display !== "contents";
    };
    const label = (el) => {
      const id = el.getAttribute("data-testid");
      const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
      return `${el.tagName.toLowerCase()}${id ? `[data-testid=${id}]` : ""}${cls} "${(el.textContent ?? "").trim().slice(0, 40)}"`;
    };
    // Text that does not fit: what it holds reaches past its box (an ellipsis counts).
    const clippers = "a.lib-rail-item, [role=tab], button, [role=button], td, th, [role=menuitem]";
    for (const el of root.querySelectorAll(clippers)) {
      if (!shown(el) || !(el.textContent ?? "").trim()) continue;
      if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0)
        out.push(`clips its text: ${label(el)} (${el.scrollWidth} > ${el.clientWidth})`);
    }
    // An image outside the panel that holds it: the nearest box that clips what overflows it.
    for (const img of root.querySelectorAll("img, picture, canvas, video, svg:not(svg svg)")) {
      if (!shown(img)) continue;
      const r = img.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      let panel = img.parentElement;
      while (panel && panel !== document.body) {
        const s = getComputedStyle(panel);
        if (/(hidden|clip)/.test(s.overflowX + s.overflowY)) break;
        panel = panel.parentElement;
      }
      const p = !panel || panel === document.body
        ? { left: 0, top: -Infinity, right: doc.clientWidth, bottom: Infinity }
        : panel.getBoundingClientRect();
      if (r.left < p.left - 1 || r.right > p.right + 1 || r.top < p.top - 1 || r.bottom > p.bottom + 1)
        out.push(`an image lies outside its panel: ${label(img)} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    const texts = [root.innerText];
    for (const el of root.querySelectorAll("[aria-label], [title], [placeholder], input[type=text], input:not([type])"))
      texts.push(el.getAttribute("aria-label") ?? "", el.getAttribute("title") ?? "", el.getAttribute("placeholder") ?? "", el.value ?? "");
    for (const m of texts.join("\n").matchAll(/.{0,30}(\bundefined\b|\bNaN\b|\[object Object\]).{0,30}/g))
      out.push(`reads "${m[1]}": ${m[0].trim()}`);
    return out;
  }, scope ?? null);
}

/** Waits until fonts are in and the page's text holds still over three polls 100 ms apart (5 s at most). */
export async function settled(page) {
  await page.evaluate(() => document.fonts.ready.then(() => true));
  await page.evaluate(() => new Promise((done) => {
    const t0 = Date.now();
    let last = "";
    let same = 0;
    const poll = () => {
      const now = document.body.innerText;
      same = now === last ? same + 1 : 0;
      last = now;
      if (same >= 3 || Date.now() - t0 > 5000) done(true);
      else setTimeout(poll, 100);
    };
    poll();
  }));
}

/**
 * Checks `page` (or the part that `scope` selects) in each colour scheme and writes a screenshot
 * named `name`-<scheme>.png; answers every problem found as lines, named by scheme. `axe: false`
 * leaves out the axe run (a second size of the same view); `suffix` is added to the file name.
 * The page is left in the scheme it had (the test's default: none emulated).
 */
export async function lookProblems(page, name, { scope, axe = true, suffix = "", schemes = SCHEMES } = {}) {
  mkdirSync(screenshotDir, { recursive: true });
  const out = [];
  try {
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await settled(page);
      for (const line of await layoutProblems(page, scope)) out.push(`${scheme}: ${line}`);
      if (axe) for (const line of await axeProblems(page, scope)) out.push(`${scheme}: ${line}`);
      const file = join(screenshotDir, `${shotName(name)}-${scheme}${suffix}.png`);
      if (scope) await page.locator(scope).first().screenshot({ path: file }).catch(() => page.screenshot({ path: file }));
      else await page.screenshot({ path: file });
    }
  } finally {
    await page.emulateMedia({ colorScheme: null, reducedMotion: null });
  }
  return out;
}

/**
 * The check a flow test calls right after it opened a dialog: throws with every problem found in
 * either scheme (FC_LOOKS=report prints them instead). `scope` selects the dialog; without it the
 * open `[role=dialog]`.
 */
const dialogsChecked = new Set();
export async function checkDialogLooks(page, name, scope = "[role=dialog], [role=alertdialog]") {
  // A flow that opens the same dialog again checks it once.
  if (dialogsChecked.has(name)) return;
  dialogsChecked.add(name);
  const problems = await lookProblems(page, `dialog-${name}`, { scope });
  if (!problems.length) return;
  const text = `the ${name} dialog's look:\n  ${problems.join("\n  ")}`;
  if (process.env.FC_LOOKS === "report") console.log("# " + text.replace(/\n/g, "\n# "));
  else throw new Error(text);
}
