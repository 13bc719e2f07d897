// Reading scanned codes: a label's share link, any "/d/<id>" link or a typed short id, into the
// drive's short id; and the keyboard-like input of a handheld scanner.

const HYPHENED = /(?:^|\/)([A-Za-z0-9]{3,4}-\d{3,6})$/;
const JOINED = /\/([A-Za-z0-9]{4}\d{3,6})$/;
const D_PATH = /\/d\/([A-Za-z0-9_-]+)/i;

/** The short id a code names, or null when it names none (it is then tried as a serial number). */
export function shortIdOfCode(code: string): string | null {
  const text = code.trim().split(/[?#]/)[0];
  const id = D_PATH.exec(text)?.[1] ?? HYPHENED.exec(text)?.[1] ?? JOINED.exec(text)?.[1];
  return id === undefined ? null : normaliseShortId(id);
}

/** The short id a code names, or the trimmed code itself (tried as a serial number). */
export function driveIdOfCode(code: string): string {
  return shortIdOfCode(code) ?? code.trim();
}

export function normaliseShortId(id: string): string {
  const up = id.trim().toUpperCase();
  const m = /^([A-Z0-9]{4})(\d{3,6})$/.exec(up);
  return m && !up.includes("-") ? `${m[1]}-${m[2]}` : up;
}

const KEY_GAP_MS = 50;

/**
 * A handheld scanner types fast: characters within 50 ms of each other build a buffer, and a
 * Return within 50 ms of the last key with at least four characters submits it.
 */
export class ScannerKeys {
  private buffer = "";
  private last = -Infinity;

  constructor(private readonly submit: (code: string) => void) {}

  /** Feeds one key press; true when it was a submitting Return (its default should be suppressed). */
  key(key: string, at: number): boolean {
    const quick = at - this.last <= KEY_GAP_MS;
    this.last = at;
    if (key === "Enter") {
      const code = this.buffer;
      this.buffer = "";
      if (quick && code.length >= 4) {
        this.submit(code);
        return true;
      }
      return false;
    }
    if (key.length !== 1) return false;
    this.buffer = quick ? this.buffer + key : key;
    return false;
  }
}
