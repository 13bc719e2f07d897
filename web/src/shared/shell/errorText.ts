// The one function that turns any failure value into the text shown to the user: command
// errors (always strings), thrown errors, and the hosted service's error objects.

const JSON_LIMIT = 300;

function nonEmptyText(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}

export function errorText(e: unknown): string {
  if (e === null || e === undefined) return "Unknown error";
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message !== "" ? e.message : e.name;
  if (typeof e === "object") {
    const o = e as Record<string, unknown>;
    if (nonEmptyText(o.message)) {
      let text = o.message;
      if (nonEmptyText(o.code)) text += ` [${o.code}]`;
      if (nonEmptyText(o.hint)) text += ` — ${o.hint}`;
      return text;
    }
    if (nonEmptyText(o.error)) return o.error;
    let json: string | undefined;
    try {
      json = JSON.stringify(e);
    } catch {
      json = undefined;
    }
    if (json === undefined || json === "" || json === "{}") return "Unknown error (empty error object)";
    return json.length > JSON_LIMIT ? json.slice(0, JSON_LIMIT) + "…" : json;
  }
  return String(e);
}
