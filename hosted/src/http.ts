// Small HTTP helpers shared by the service's areas: the error shape the client reads, bodies,
// answers and the cross-origin headers the pages need.
import type { IncomingMessage, ServerResponse } from 'node:http';

/** An error answer: `message`, `code`, `hint` and `details`, as the client library reads them. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string | null,
    message: string,
    readonly hint: string | null = null,
    readonly details: string | null = null,
  ) {
    super(message);
  }
}

const PG_STATUS: [RegExp, number][] = [
  [/^23503$/, 409], [/^23505$/, 409], [/^23/, 400], [/^22/, 400], [/^42501$/, 403], [/^42883$/, 404],
  [/^42P01$/, 404], [/^42/, 400], [/^P0001$/, 400], [/^PT4\d\d$/, 0], [/^40/, 409], [/^53/, 503], [/^57/, 500],
];

/** Turns a database error (which carries PostgreSQL's own code) into an answer. */
export function fromDbError(e: unknown, signedIn: boolean): ApiError {
  if (e instanceof ApiError) return e;
  const err = e as { code?: string; message?: string; detail?: string; hint?: string };
  if (typeof err?.code === 'string' && /^[0-9A-Z]{5}$/.test(err.code)) {
    let status = 400;
    for (const [re, s] of PG_STATUS) if (re.test(err.code)) { status = s; break; }
    if (status === 0) status = Number(err.code.slice(2));
    if (err.code === '42501' && !signedIn) status = 401;
    return new ApiError(status, err.code, err.message ?? 'database error', err.hint ?? null, err.detail ?? null);
  }
  return new ApiError(500, null, err?.message ?? String(e));
}

/** Loopback page origins (the agent serves its pages on 127.0.0.1 at a port of its choosing). */
export function isLoopbackOrigin(origin: string): boolean {
  let u: URL;
  try { u = new URL(origin); } catch { return false; }
  return u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) && u.origin === origin;
}

/**
 * The cross-origin headers: only a page of an allowed origin (`allowed`) may read answers from a
 * browser; any other origin gets no allowance, so the browser keeps the answer from it.
 */
export function cors(res: ServerResponse, req: IncomingMessage, allowed: (origin: string) => boolean): void {
  const origin = req.headers.origin;
  if (typeof origin === 'string') {
    res.setHeader('vary', 'Origin');
    if (!allowed(origin)) return;
    res.setHeader('access-control-allow-origin', origin);
    res.setHeader('access-control-allow-credentials', 'true');
  } else {
    res.setHeader('access-control-allow-origin', '*');
  }
  res.setHeader('access-control-allow-methods', 'GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS');
  res.setHeader('access-control-allow-headers', String(req.headers['access-control-request-headers'] ?? '*'));
  res.setHeader('access-control-expose-headers', 'content-range, x-total-count, content-type, content-length, etag');
  res.setHeader('access-control-max-age', '600');
}

export async function readBody(req: IncomingMessage, limit = 64 * 1024 * 1024, tooLarge = 'The object exceeded the maximum allowed size'): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const c of req) {
    size += (c as Buffer).length;
    if (size > limit) throw new ApiError(413, '413', tooLarge);
    chunks.push(c as Buffer);
  }
  return Buffer.concat(chunks);
}

/**
 * The largest JSON body taken: the pages refuse a scan row over 15 MiB before they send it, and
 * nothing else they send comes near that.
 */
export const JSON_BODY_LIMIT = 16 * 1024 * 1024;

/** A JSON body; `limit` sets a smaller cap with its own sentence for one route. */
export async function readJson(req: IncomingMessage, limit?: number): Promise<unknown> {
  const buf = limit === undefined
    ? await readBody(req, JSON_BODY_LIMIT)
    : await readBody(req, limit, `The request is larger than ${Math.round(limit / 1024)} KiB.`);
  if (buf.length === 0) return undefined;
  const type = String(req.headers['content-type'] ?? '');
  if (type.includes('application/x-www-form-urlencoded')) return Object.fromEntries(new URLSearchParams(buf.toString('utf8')));
  try {
    return JSON.parse(buf.toString('utf8'));
  } catch {
    throw new ApiError(400, 'PGRST102', 'Empty or invalid json');
  }
}

export function send(res: ServerResponse, status: number, body?: string | Buffer, headers: Record<string, string> = {}): void {
  for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
  if (body !== undefined && !res.hasHeader('content-type')) res.setHeader('content-type', 'application/json; charset=utf-8');
  res.statusCode = status;
  res.end(body);
}

export function sendJson(res: ServerResponse, status: number, value: unknown, headers: Record<string, string> = {}): void {
  send(res, status, JSON.stringify(value), headers);
}

export function sendError(res: ServerResponse, e: ApiError, style: 'rest' | 'auth' | 'storage' | 'functions' = 'rest'): void {
  if (style === 'auth') {
    sendJson(res, e.status, { code: e.status, error_code: e.code, msg: e.message, message: e.message });
  } else if (style === 'storage') {
    sendJson(res, e.status, { statusCode: String(e.status), error: e.code ?? 'Error', message: e.message });
  } else if (style === 'functions') {
    sendJson(res, e.status, { error: e.message, code: e.code });
  } else {
    sendJson(res, e.status, { code: e.code, details: e.details, hint: e.hint, message: e.message });
  }
}

export function bearer(req: IncomingMessage): string | null {
  const h = req.headers.authorization;
  if (typeof h === 'string' && /^bearer\s+/i.test(h)) return h.replace(/^bearer\s+/i, '').trim();
  return null;
}

/**
 * Failed tries per key (an account, a client address, a share link) within a sliding window.
 * A key that has used up its tries is refused, right or wrong, until its oldest try falls out of
 * the window. A try counts from the moment it starts, so tries sent at once cannot pass the
 * limit together; one that turns out right is taken back.
 */
export class TryLimiter {
  private readonly tries = new Map<string, number[]>();
  constructor(readonly max: number, readonly windowMs: number) {}

  private recent(key: string, now: number): number[] {
    const list = (this.tries.get(key) ?? []).filter((t) => now - t < this.windowMs);
    if (list.length) this.tries.set(key, list);
    else this.tries.delete(key);
    return list;
  }

  /** Milliseconds until `key` may try again; 0 when it may now. */
  waitMs(key: string, now = Date.now()): number {
    const list = this.recent(key, now);
    return list.length < this.max ? 0 : Math.max(1, this.windowMs - (now - list[0]));
  }

  /** Counts a try of `key`; the answer takes it back (call it when the try was right). */
  count(key: string, now = Date.now()): () => void {
    if (this.tries.size > 10_000) for (const k of [...this.tries.keys()]) this.recent(k, now);
    this.tries.set(key, [...this.recent(key, now), now]);
    return () => {
      const list = this.tries.get(key);
      const i = list?.indexOf(now) ?? -1;
      if (list && i >= 0) list.splice(i, 1);
    };
  }
}

/** Tries of one kind, counted per account (or link) and per client address. */
export class TryLimits {
  private readonly own: TryLimiter;
  private readonly byAddress: TryLimiter;
  constructor(perKey: number, perAddress: number, windowMs: number) {
    this.own = new TryLimiter(perKey, windowMs);
    this.byAddress = new TryLimiter(perAddress, windowMs);
  }

  /**
   * Starts a try of `key` from `address`: refused (429) when either has used up its tries, else
   * counted at once; the answer takes the try back when it was right.
   */
  begin(key: string, address: string): () => void {
    const wait = Math.max(this.own.waitMs(key), this.byAddress.waitMs(address));
    if (wait > 0) throw tooManyTries(wait);
    const a = this.own.count(key);
    const b = this.byAddress.count(address);
    return () => { a(); b(); };
  }
}

/** The refusal of a try over its limit, in the sign-in service's own shape (429, "over_request_rate_limit"). */
export function tooManyTries(waitMs: number): ApiError {
  const minutes = Math.max(1, Math.ceil(waitMs / 60_000));
  return new ApiError(429, 'over_request_rate_limit',
    `Too many attempts. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`);
}
