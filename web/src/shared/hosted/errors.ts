// The one error type of hosted calls: the service's `message`, and its `code` and `hint` when it
// gave them; `status` and `body` of the HTTP answer for server functions.
export class HostedError extends Error {
  readonly code: string | null;
  readonly hint: string | null;
  readonly status: number | null;
  readonly body: unknown;

  constructor(message: string, opts: { code?: string | null; hint?: string | null; status?: number | null; body?: unknown } = {}) {
    super(message || "The hosted service did not answer.");
    this.name = "HostedError";
    this.code = opts.code ?? null;
    this.hint = opts.hint ?? null;
    this.status = opts.status ?? null;
    this.body = opts.body;
  }
}

interface ErrorLike {
  message?: unknown;
  code?: unknown;
  hint?: unknown;
  status?: unknown;
}

/** A HostedError from an error answer of the client library (database, auth or storage). */
export function toHostedError(e: unknown): HostedError {
  if (e instanceof HostedError) return e;
  const x = (e ?? {}) as ErrorLike;
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return new HostedError(text(x.message) ?? String(e), {
    code: text(x.code) ?? (typeof x.code === "number" ? String(x.code) : null),
    hint: text(x.hint),
    status: typeof x.status === "number" ? x.status : null,
  });
}

/** The data of a `{ data, error }` answer, or the error raised as a HostedError. */
export function unwrap<T>(answer: { data: T; error: unknown }): NonNullable<T> {
  if (answer.error) throw toHostedError(answer.error);
  return answer.data as NonNullable<T>;
}
