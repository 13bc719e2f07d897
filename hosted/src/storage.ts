// File storage: buckets of objects with upload (create or overwrite), download, listing by
// prefix, removal, signed addresses with a lifetime and public addresses for public buckets.
// Access to an object is decided by the storage rules of the schema, as the caller.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Db, Claims } from './db.ts';
import { ApiError, readBody, sendJson, send } from './http.ts';
import { sign, verify } from './jwt.ts';
import type { Settings } from './settings.ts';

/** The longest lifetime of a signed address: a download or a display, never a standing link. */
export const SIGNED_URL_MAX_SECONDS = 12 * 60 * 60;

interface ObjectRow { id: string; name: string; content_type: string | null; size: number; data: Uint8Array; updated_at: string; created_at: string; cache_control: string | null }

function checkPath(name: string): string {
  if (!name || name.length > 1024 || name.split('/').some((p) => p === '' || p === '.' || p === '..') || /[\u0000-\u001f]/.test(name)) {
    throw new ApiError(400, 'InvalidKey', `Invalid key: ${name}`);
  }
  return name;
}

export class Storage {
  constructor(private readonly db: Db, private readonly s: Settings) {}

  private async bucket(id: string): Promise<{ id: string; public: boolean; file_size_limit: number | null }> {
    const b = await this.db.admin((tx) => tx.query<{ id: string; public: boolean; file_size_limit: number | null }>(
      'select id, public, file_size_limit from storage.buckets where id = $1', [id]));
    if (!b.rows[0]) throw new ApiError(404, 'Bucket not found', 'Bucket not found');
    return b.rows[0];
  }

  /** Changes a bucket's settings (`public`, `file_size_limit`); the service key only. */
  private async updateBucket(req: IncomingMessage, res: ServerResponse, id: string, claims: Claims) {
    if (claims.role !== 'service_role') throw new ApiError(403, 'Unauthorized', 'Only the service key may change a bucket');
    const had = await this.bucket(id);
    const body = JSON.parse((await readBody(req)).toString('utf8') || '{}') as { public?: unknown; file_size_limit?: unknown };
    let limit = had.file_size_limit;
    if ('file_size_limit' in body) {
      const v = body.file_size_limit;
      if (v === null) limit = null;
      else if (typeof v === 'number' && Number.isSafeInteger(v)) limit = v;
      else throw new ApiError(400, 'InvalidRequest', 'file_size_limit must be a whole number of bytes or null');
    }
    const pub = typeof body.public === 'boolean' ? body.public : had.public;
    await this.db.admin((tx) => tx.query('update storage.buckets set public = $2, file_size_limit = $3, updated_at = now() where id = $1', [id, pub, limit]));
    sendJson(res, 200, { message: 'Successfully updated' });
  }

  async handle(req: IncomingMessage, res: ServerResponse, path: string, url: URL, claims: Claims): Promise<void> {
    const m = req.method ?? 'GET';
    const parts = path.split('/');
    const decode = (xs: string[]) => xs.map(decodeURIComponent).join('/');
    if (parts[0] === 'bucket' && m === 'GET') {
      const r = await this.db.admin((tx) => tx.query('select id, name, public, created_at, updated_at from storage.buckets order by id'));
      if (parts[1]) {
        const b = r.rows.find((x) => x.id === decodeURIComponent(parts[1]));
        if (!b) throw new ApiError(404, 'Bucket not found', 'Bucket not found');
        return sendJson(res, 200, b);
      }
      return sendJson(res, 200, r.rows);
    }
    if (parts[0] === 'bucket' && m === 'PUT' && parts[1]) return this.updateBucket(req, res, decodeURIComponent(parts[1]), claims);
    if (parts[0] !== 'object') throw new ApiError(404, 'not_found', `Not found: ${path}`);
    const rest = parts.slice(1);
    if (rest[0] === 'list' && m === 'POST') return this.list(req, res, decodeURIComponent(rest[1] ?? ''), claims);
    if (rest[0] === 'sign') {
      const bucket = decodeURIComponent(rest[1] ?? '');
      if (m === 'POST' && rest.length === 2) return this.signMany(req, res, bucket, claims);
      if (m === 'POST') return this.signOne(req, res, bucket, checkPath(decode(rest.slice(2))), claims);
      if (m === 'GET') return this.getSigned(res, bucket, checkPath(decode(rest.slice(2))), url);
    }
    if (rest[0] === 'public' && m === 'GET') {
      const bucket = decodeURIComponent(rest[1] ?? '');
      const b = await this.bucket(bucket);
      if (!b.public) throw new ApiError(400, 'InvalidRequest', 'The bucket is not public');
      return this.download(res, bucket, checkPath(decode(rest.slice(2))), { role: 'service_role' });
    }
    if (rest[0] === 'authenticated' && m === 'GET') {
      return this.download(res, decodeURIComponent(rest[1] ?? ''), checkPath(decode(rest.slice(2))), claims);
    }
    const bucket = decodeURIComponent(rest[0] ?? '');
    if (m === 'DELETE' && rest.length === 1) return this.remove(req, res, bucket, claims);
    const name = checkPath(decode(rest.slice(1)));
    if (m === 'POST' || m === 'PUT') return this.upload(req, res, bucket, name, claims, m === 'PUT' || /^true$/i.test(String(req.headers['x-upsert'] ?? '')));
    if (m === 'GET' || m === 'HEAD') return this.download(res, bucket, name, claims, m === 'HEAD');
    if (m === 'DELETE') return this.remove(req, res, bucket, claims, [name]);
    throw new ApiError(405, 'InvalidRequest', `Unsupported: ${m}`);
  }

  private async upload(req: IncomingMessage, res: ServerResponse, bucket: string, name: string, claims: Claims, upsert: boolean) {
    if (claims.role === 'anon') throw new ApiError(403, 'Unauthorized', 'new row violates row-level security policy');
    const limits = await this.bucket(bucket);
    let body = await readBody(req);
    let type = String(req.headers['content-type'] ?? 'application/octet-stream');
    let cache = String(req.headers['cache-control'] ?? '');
    if (type.startsWith('multipart/form-data')) {
      const form = await new Request('http://local/', { method: 'POST', headers: { 'content-type': type }, body: new Uint8Array(body) }).formData();
      let file: File | null = null;
      for (const [, v] of form) if (typeof v !== 'string') { file = v as File; break; }
      if (!file) throw new ApiError(400, 'InvalidRequest', 'No file in the form');
      body = Buffer.from(await file.arrayBuffer());
      type = file.type || 'application/octet-stream';
      const cc = form.get('cacheControl');
      if (typeof cc === 'string') cache = `max-age=${cc}`;
    }
    // A bucket's size limit holds for every upload; a limit below one byte refuses them all.
    if (limits.file_size_limit !== null && (limits.file_size_limit < 1 || body.length > limits.file_size_limit)) {
      throw new ApiError(413, 'Payload too large', 'The object exceeded the maximum allowed size');
    }
    const row = await this.db.as(claims, async (tx) => {
      const existing = await tx.query<{ id: string }>('select id from storage.objects where bucket_id = $1 and name = $2', [bucket, name]);
      if (existing.rows[0]) {
        if (!upsert) throw new ApiError(409, 'Duplicate', 'The resource already exists');
        return (await tx.query<{ id: string }>(
          `update storage.objects set data = $3, size = $4, content_type = $5, cache_control = $6, updated_at = now()
           where bucket_id = $1 and name = $2 returning id`, [bucket, name, body, body.length, type, cache || null])).rows[0];
      }
      return (await tx.query<{ id: string }>(
        `insert into storage.objects (bucket_id, name, owner, data, size, content_type, cache_control)
         values ($1, $2, auth.uid(), $3, $4, $5, $6) returning id`, [bucket, name, body, body.length, type, cache || null])).rows[0];
    }).catch((e) => {
      if ((e as { code?: string }).code === '42501') throw new ApiError(403, 'Unauthorized', 'new row violates row-level security policy');
      throw e;
    });
    if (!row) throw new ApiError(403, 'Unauthorized', 'new row violates row-level security policy');
    sendJson(res, 200, { Id: row.id, Key: `${bucket}/${name}`, id: row.id, path: name, fullPath: `${bucket}/${name}` });
  }

  private async download(res: ServerResponse, bucket: string, name: string, claims: Claims, headOnly = false) {
    const r = await this.db.as(claims, (tx) => tx.query<ObjectRow>(
      'select id, name, content_type, size, data, updated_at, cache_control from storage.objects where bucket_id = $1 and name = $2', [bucket, name]));
    const o = r.rows[0];
    if (!o) throw new ApiError(404, 'not_found', 'Object not found');
    const headers: Record<string, string> = {
      'content-type': o.content_type ?? 'application/octet-stream',
      'content-length': String(o.data.length),
      'cache-control': o.cache_control ?? 'no-cache',
      'last-modified': new Date(o.updated_at).toUTCString(),
    };
    send(res, 200, headOnly ? undefined : Buffer.from(o.data), headers);
  }

  private async remove(req: IncomingMessage, res: ServerResponse, bucket: string, claims: Claims, names?: string[]) {
    let list = names;
    if (!list) {
      const body = JSON.parse((await readBody(req)).toString('utf8') || '{}') as { prefixes?: unknown };
      if (!Array.isArray(body.prefixes)) throw new ApiError(400, 'InvalidRequest', 'prefixes must be a list of paths');
      list = body.prefixes.map((p) => checkPath(String(p)));
    }
    const r = await this.db.as(claims, (tx) => tx.query<Record<string, unknown>>(
      `delete from storage.objects where bucket_id = $1 and name = any($2::text[])
       returning id, name, bucket_id, owner, created_at, updated_at, jsonb_build_object('size', size, 'mimetype', content_type) as metadata`,
      [bucket, list]));
    sendJson(res, 200, r.rows);
  }

  private async list(req: IncomingMessage, res: ServerResponse, bucket: string, claims: Claims) {
    const body = JSON.parse((await readBody(req)).toString('utf8') || '{}') as { prefix?: string; limit?: number; offset?: number; search?: string; sortBy?: { column?: string; order?: string } };
    let prefix = String(body.prefix ?? '');
    if (prefix && !prefix.endsWith('/')) prefix += '/';
    const whole = (v: unknown, d: number) => (Number.isFinite(Number(v)) ? Math.floor(Number(v)) : d);
    const limit = Math.min(Math.max(whole(body.limit ?? 100, 100), 0), 10000);
    const offset = Math.max(whole(body.offset ?? 0, 0), 0);
    const search = String(body.search ?? '');
    const desc = String(body.sortBy?.order ?? 'asc').toLowerCase() === 'desc';
    const r = await this.db.as(claims, (tx) => tx.query<{ name: string; id: string | null; created_at: string | null; updated_at: string | null; size: number | null; content_type: string | null }>(
      `select split_part(substr(name, length($2) + 1), '/', 1) as name,
              case when position('/' in substr(name, length($2) + 1)) = 0 then min(id::text) end as id,
              min(created_at)::text as created_at, max(updated_at)::text as updated_at,
              case when position('/' in substr(name, length($2) + 1)) = 0 then max(size) end as size,
              max(content_type) as content_type
       from storage.objects where bucket_id = $1 and starts_with(name, $2)
       group by 1, position('/' in substr(name, length($2) + 1)) = 0
       having split_part(substr(min(name), length($2) + 1), '/', 1) ilike '%' || $3 || '%'
       order by 1 ${desc ? 'desc' : 'asc'} limit ${limit} offset ${offset}`, [bucket, prefix, search.replace(/[\\%_]/g, '\\$&')]));
    sendJson(res, 200, r.rows.map((o) => ({
      name: o.name, id: o.id, created_at: o.created_at, updated_at: o.updated_at, last_accessed_at: o.updated_at,
      metadata: o.id ? { size: Number(o.size), mimetype: o.content_type } : null,
    })));
  }

  private async visible(claims: Claims, bucket: string, names: string[]): Promise<Set<string>> {
    const r = await this.db.as(claims, (tx) => tx.query<{ name: string }>(
      'select name from storage.objects where bucket_id = $1 and name = any($2::text[])', [bucket, names]));
    return new Set(r.rows.map((x) => x.name));
  }

  /**
   * A signed address. One a user asks for carries that user, and opens only while the user may
   * still read the object (a borrower's ends with the loan); the service's own carry nobody.
   */
  signedUrl(bucket: string, name: string, expiresIn: number, signer: Claims | null = null): string {
    const now = Math.floor(Date.now() / 1000);
    const by = signer?.role === 'authenticated' && typeof signer.sub === 'string' ? { sub: signer.sub, aal: signer.aal } : {};
    const token = sign({ url: `${bucket}/${name}`, iat: now, exp: now + expiresIn, ...by }, this.s.jwtSecret);
    return `/object/sign/${bucket}/${name.split('/').map(encodeURIComponent).join('/')}?token=${token}`;
  }

  private expires(v: unknown): number {
    const n = Number(v);
    if (!Number.isFinite(n) || n < 1) throw new ApiError(400, 'InvalidRequest', 'expiresIn must be a positive number of seconds');
    return Math.min(Math.floor(n), SIGNED_URL_MAX_SECONDS);
  }

  private async signOne(req: IncomingMessage, res: ServerResponse, bucket: string, name: string, claims: Claims) {
    const body = JSON.parse((await readBody(req)).toString('utf8') || '{}') as { expiresIn?: number };
    const exp = this.expires(body.expiresIn);
    if (!(await this.visible(claims, bucket, [name])).has(name)) throw new ApiError(404, 'not_found', 'Object not found');
    sendJson(res, 200, { signedURL: this.signedUrl(bucket, name, exp, claims) });
  }

  private async signMany(req: IncomingMessage, res: ServerResponse, bucket: string, claims: Claims) {
    const body = JSON.parse((await readBody(req)).toString('utf8') || '{}') as { expiresIn?: number; paths?: unknown[] };
    const exp = this.expires(body.expiresIn);
    if (!Array.isArray(body.paths)) throw new ApiError(400, 'InvalidRequest', 'paths must be a list');
    const paths = body.paths.map(String);
    const seen = await this.visible(claims, bucket, paths);
    sendJson(res, 200, paths.map((p) => seen.has(p)
      ? { error: null, path: p, signedURL: this.signedUrl(bucket, p, exp, claims) }
      : { error: 'Either the object does not exist or you do not have access to it', path: p, signedURL: null }));
  }

  private async getSigned(res: ServerResponse, bucket: string, name: string, url: URL) {
    const payload = verify(url.searchParams.get('token') ?? '', this.s.jwtSecret);
    if (!payload || payload.url !== `${bucket}/${name}`) throw new ApiError(400, 'InvalidSignature', 'Invalid or expired signature');
    const as: Claims = typeof payload.sub === 'string'
      ? { role: 'authenticated', sub: payload.sub, ...(typeof payload.aal === 'string' ? { aal: payload.aal } : {}) }
      : { role: 'service_role' };
    return this.download(res, bucket, name, as);
  }
}
