// Names in a printed report or a saved sheet are shown as they are: a bidirectional control
// character in a file name or a drive label ("BK8 \u202egpj.exe\u202c" reads as "BK8 exe.jpg")
// would reorder the text around it, so each is written out visibly as its code point.
const CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** The text with every bidirectional control written as "<U+XXXX>". */
export function visibleBidiControls(text: string): string {
  return text.replace(CONTROLS, (c) => `<U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}>`);
}
