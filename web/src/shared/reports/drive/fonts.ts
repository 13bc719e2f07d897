// The IBM Plex subsets every report embeds, their registration on a jsPDF document, and the
// one text filter all drawn text passes: characters the subsets lack print as "?" (a blank
// glyph would silently drop them from the record).
import type { jsPDF } from "jspdf";
import plexFonts from "virtual:plex-fonts";
import { visibleBidiControls } from "../bidi";

export const FONT_FILES = [
  ["PlexSans-normal.ttf", "PlexSans", "normal"],
  ["PlexSans-bold.ttf", "PlexSans", "bold"],
  ["PlexCond-bold.ttf", "PlexCond", "bold"],
  ["PlexMono-normal.ttf", "PlexMono", "normal"],
] as const;

const registered = new WeakSet<object>();

/** Adds the four fonts to the document once. */
export function registerPlexFonts(doc: jsPDF): void {
  if (registered.has(doc)) return;
  for (const [file, family, style] of FONT_FILES) {
    doc.addFileToVFS(file, plexFonts[file]);
    doc.addFont(file, family, style, undefined, "Identity-H");
  }
  registered.add(doc);
}

const EXTRA = new Set([0x131, 0x152, 0x153, 0x2013, 0x2014, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2026]);

/** Whether the subsets hold a glyph for the code point. */
export function inSubset(cp: number): boolean {
  return (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff) || EXTRA.has(cp);
}

/** The text as the fonts can print it: bidirectional controls written out as "<U+XXXX>", tabs
 * and line breaks become blanks, every other missing character "?" (one per code point, so a
 * surrogate pair is one "?"). */
export function printable(text: string): string {
  let out = "";
  for (const ch of visibleBidiControls(text)) {
    const cp = ch.codePointAt(0)!;
    out += inSubset(cp) ? ch : cp === 9 || cp === 10 || cp === 13 ? " " : "?";
  }
  return out;
}
