// Copies the page's warnings and errors into the app log, as "[page] text". Secrets never leave
// the page: every kind in the secret table below (tokens, passwords, keys, sign-in codes, the
// window secret of the page's own address) is redacted first.
import { invoke } from "../shell";

export type PageName = "popover" | "library";
type Level = "warn" | "error";

const TEXT_LIMIT = 4000;
const KEY_LIMIT = 300;
const MEMORY_LIMIT = 500;
// The shell's log facility takes numeric levels: 4 warning, 5 error.
const LEVEL_CODE: Record<Level, number> = { warn: 4, error: 5 };

const REDACTED = "[redacted]";

/** What a secret is, which names its placeholder in a problem report ("[token]", "[key]", "[id]"). */
export type SecretKind = "token" | "key" | "id";

/**
 * One kind of secret: every match of `pattern` (global) is replaced; the named groups `pre` and
 * `post`, when the pattern has them, stay around the placeholder. `replace` gives the text
 * itself where that is not enough.
 */
export interface SecretRule {
  name: string;
  kind: SecretKind;
  pattern: RegExp;
  replace?: (placeholder: string, match: string, groups: Record<string, string | undefined>) => string;
}

// A credential's name and its separator in the JSON (also escaped inside a string), query and
// header forms: "name":"v", \"name\":\"v\", name=v, name: v.
const SEP = String.raw`(?:\\?["']?\s*[:=]\s*\\?["']?)`;
const NAMES = [
  String.raw`(?:provider_)?(?:access|refresh)_?token`,
  "provider_token",
  "apikey",
  "auth_code",
  String.raw`code[_-]?verifier`,
  "codeVerifier",
  String.raw`client_?secret`,
  "clientSecret",
  "p_password",
  "password",
  "p_token",
  // A bare "token" (a share or invitation token), not the end of another name.
  String.raw`(?<![\w-])token`,
].join("|");

/**
 * The value of a named credential in its JSON, query and header forms ("access_token":"v",
 * access_token=v, apikey: v): the name and separator are group `pre`, then the value.
 */
const TOKEN_VALUE = new RegExp(String.raw`(?<pre>(?:${NAMES})${SEP})[^"'\\&\s,;}]+`, "gi");

/**
 * Every secret that may turn up in a page's log line or a problem report, in the order they are
 * replaced: the log forwarder and the report redaction both run this one table.
 */
export const SECRET_RULES: readonly SecretRule[] = [
  // A whole JSON password value, spaces and escaped quotes included (the named rule below stops at a space).
  { name: "JSON password", kind: "token", pattern: /(?<pre>"(?:p_|new_)?password"\s*:\s*")(?:[^"\\]|\\.)*(?<post>")/gi },
  { name: "escaped JSON password", kind: "token", pattern: /(?<pre>\\"(?:p_|new_)?password\\"\s*:\s*\\")(?:(?!\\")[^])*(?<post>\\")/gi },
  // The card processor's client secret of a payment ("pi_…_secret_…"), before the record ids.
  { name: "payment client secret", kind: "key", pattern: /\b(?:pi|seti)_[A-Za-z0-9]+_secret_[A-Za-z0-9]+/g },
  { name: "named credential", kind: "token", pattern: TOKEN_VALUE },
  // The code of a provider sign-in in its callback address, and sign-in codes in JSON
  // (a UUID, a 6-digit authenticator code, a recovery code); error codes stay readable.
  { name: "sign-in code in an address", kind: "token", pattern: /(?<pre>[?&#]code=)[^&#\s"'\\]+/g },
  {
    name: "sign-in code in JSON",
    kind: "token",
    pattern:
      /(?<pre>\\?"code\\?"\s*:\s*\\?")(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|\d{6}|[A-Z0-9]{5}-?[A-Z0-9]{5})(?<post>\\?")/g,
  },
  // The window secret of the page's own address (/w/<secret>), with or without a path after it.
  { name: "window secret", kind: "token", pattern: /(?<pre>\/w\/)[A-Za-z0-9_~.%-]{16,}/g },
  // A share link's token (/s/<token>).
  { name: "share link", kind: "token", pattern: /(?<pre>\/s\/)[0-9a-fA-F]{32,128}(?![0-9a-fA-F])/g },
  { name: "JSON Web Token", kind: "token", pattern: /\beyJ(?=([\w-]{6,}))\1\.(?=([\w-]{6,}))\2\.(?=([\w-]{6,}))\3/g },
  { name: "bearer credential", kind: "token", pattern: /\b(?<word>Bearer)\s+[^\s"']+/gi, replace: (ph, _m, g) => `${g.word} ${ph}` },
  { name: "API key", kind: "key", pattern: /\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]+/g },
  {
    name: "service record id",
    kind: "id",
    pattern: /\b(?:cus|pi|sub|seti|pm|in|ch|prod|price)_(?=(?<run>[A-Za-z0-9]+))\k<run>/g,
    replace: (ph, m, g) => ((g.run ?? "").length >= 8 ? ph : m),
  },
];

/** `text` with every secret of the table replaced by `placeholder` of its kind. */
export function redactWith(text: string, placeholder: (kind: SecretKind) => string): string {
  let s = text;
  for (const rule of SECRET_RULES) {
    const ph = placeholder(rule.kind);
    s = s.replace(rule.pattern, (match: string, ...rest: unknown[]) => {
      // With named groups the last argument is their object.
      const last = rest[rest.length - 1];
      const g = (typeof last === "object" && last !== null ? last : {}) as Record<string, string | undefined>;
      return rule.replace ? rule.replace(ph, match, g) : `${g.pre ?? ""}${ph}${g.post ?? ""}`;
    });
  }
  return s;
}

/** Replaces credentials in a log text. */
export function redactSecrets(text: string): string {
  return redactWith(text, () => REDACTED);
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
