// Copies the page's warnings and errors into the app log, as "[page] text". Secrets never leave
// the page: bearer tokens, JWT-like strings, access/refresh token values and the window secret
// in the page's own address (http://127.0.0.1:<port>/w/<secret>/…) are redacted first.
import { invoke } from "../shell";

export type PageName = "popover" | "library";
type Level = "warn" | "error";

const TEXT_LIMIT = 4000;
const KEY_LIMIT = 300;
const MEMORY_LIMIT = 500;
// The shell's log facility takes numeric levels: 4 warning, 5 error.
const LEVEL_CODE: Record<Level, number> = { warn: 4, error: 5 };

const REDACTED = "[redacted]";

/**
 * The value of a named credential in its JSON, query and header forms ("access_token":"v",
 * access_token=v, apikey: v): group 1 the name, group 2 the separator, group 3 the value.
 */
export const TOKEN_VALUE = /((?:provider_)?(?:access|refresh)_?token|provider_token|apikey)(\\?["']?\s*[:=]\s*\\?["']?)([^"'\\&\s,;}]+)/gi;

/** Replaces credentials in a log text. */
export function redactSecrets(text: string): string {
  return text
    .replace(/\b(Bearer)\s+[A-Za-z0-9\-._~+/]+=*/gi, `$1 ${REDACTED}`)
    .replace(/\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*/g, REDACTED)
    .replace(TOKEN_VALUE, `$1$2${REDACTED}`)
    .replace(/(\/w\/)[A-Za-z0-9_~.%-]+(?=\/)/g, `$1${REDACTED}`);
}

function valueText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v instanceof Error) return v.stack ? `${v.message}\n${v.stack}` : v.message;
  try {
    const json = JSON.stringify(v);
    if (json !== undefined) return json;
  } catch {
    // fall through to the string form
  }
  return String(v);
}

/** The forwarded text of console arguments: joined by spaces, redacted, cut to 4,000 characters. */
export function lineText(args: readonly unknown[]): string {
  return redactSecrets(args.map(valueText).join(" ")).slice(0, TEXT_LIMIT);
}

export interface Forwarder {
  /** Forwards one line unless the same level and first 300 characters went already. */
  forward(level: Level, text: string): void;
}

export function createForwarder(page: PageName, write: (level: number, message: string) => Promise<unknown>): Forwarder {
  const seen = new Set<string>();
  return {
    forward(level, text) {
      const line = redactSecrets(text).slice(0, TEXT_LIMIT);
      const key = level + "|" + line.slice(0, KEY_LIMIT);
      if (seen.has(key)) return;
      if (seen.size > MEMORY_LIMIT) seen.clear();
      seen.add(key);
      try {
        write(LEVEL_CODE[level], `[${page}] ${line}`).catch(() => {});
      } catch {
        // a page never fails because the log cannot be written
      }
    },
  };
}

let installed = false;

/** Installs the forwarding once per page. */
export function forwardPageLog(
  page: PageName,
  write: (level: number, message: string) => Promise<unknown> = (level, message) => invoke("plugin:log|log", { level, message }),
): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  const fwd = createForwarder(page, write);
  for (const level of ["warn", "error"] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      fwd.forward(level, lineText(args));
    };
  }
  window.addEventListener("error", (e) => {
    fwd.forward("error", "uncaught: " + lineText([e.error ?? e.message]));
  });
  window.addEventListener("unhandledrejection", (e) => {
    fwd.forward("error", "unhandled rejection: " + lineText([e.reason]));
  });
}
