// Tables, views and remote procedures in the query syntax of the service's client: column lists
// with embedded relations, filters, ordering, ranges, single-row reads, inserts (also upserts),
// updates, deletes and procedure calls with named parameters.
//
// Every identifier is checked against the schema read at start and then quoted; every value goes
// to the database as a parameter. Nothing a request carries is spliced into SQL text.
import { ApiError } from './http.ts';
import type { Tx } from './db.ts';
import { quoteIdent as q, type Schema, type Table, type Relation, type Proc } from './schema.ts';

// ---------------------------------------------------------------- parameters

class Params {
  readonly values: unknown[] = [];
  add(v: unknown): string {
    this.values.push(v);
    return `$${this.values.length}`;
  }
}

// ---------------------------------------------------------------- select lists

type SelectItem =
  | { kind: 'star' }
  | { kind: 'col'; name: string; path: { op: '->' | '->>'; key: string }[]; alias?: string; cast?: string }
  | { kind: 'embed'; alias?: string; target: string; hint?: string; inner: boolean; items: SelectItem[] };

const CASTS = new Set(['text', 'int', 'integer', 'int4', 'int8', 'bigint', 'numeric', 'float', 'float8', 'double precision',
  'boolean', 'bool', 'json', 'jsonb', 'uuid', 'date', 'timestamptz', 'timestamp']);

function splitTop(s: string, sep = ','): string[] {
  const out: string[] = [];
  let depth = 0, cur = '', quoted = false;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === '"') quoted = !quoted;
    if (!quoted) {
      if (ch === '(') depth++;
      if (ch === ')') depth--;
      if (depth < 0) throw new ApiError(400, 'PGRST100', `"failed to parse" (${s})`, 'Unbalanced parentheses');
      if (ch === sep && depth === 0) { out.push(cur); cur = ''; continue; }
    }
    cur += ch;
  }
  if (depth !== 0 || quoted) throw new ApiError(400, 'PGRST100', `"failed to parse" (${s})`, 'Unbalanced parentheses or quotes');
  out.push(cur);
  return out;
}

function parseColumnRef(text: string): { name: string; path: { op: '->' | '->>'; key: string }[] } {
  const parts = text.split(/(->>|->)/);
  const name = parts[0].trim();
  const path: { op: '->' | '->>'; key: string }[] = [];
  for (let i = 1; i < parts.length; i += 2) path.push({ op: parts[i] as '->' | '->>', key: parts[i + 1] });
  return { name, path };
}

export function parseSelect(text: string): SelectItem[] {
  const items: SelectItem[] = [];
  for (let raw of splitTop(text.replace(/\s+(?=([^"]*"[^"]*")*[^"]*$)/g, ''))) {
    if (raw === '') continue;
    if (raw === '*') { items.push({ kind: 'star' }); continue; }
    let alias: string | undefined;
    const paren = raw.indexOf('(');
    const head = paren >= 0 ? raw.slice(0, paren) : raw;
    const colon = head.search(/:(?!:)/);
    if (colon > 0 && head[colon - 1] !== ':') { alias = raw.slice(0, colon); raw = raw.slice(colon + 1); }
    if (raw.includes('(')) {
      const open = raw.indexOf('(');
      if (!raw.endsWith(')')) throw new ApiError(400, 'PGRST100', `"failed to parse select parameter" (${text})`);
      const [target, ...mods] = raw.slice(0, open).split('!');
      let inner = false, hint: string | undefined;
      for (const m of mods) { if (m === 'inner') inner = true; else if (m === 'left') inner = false; else hint = m; }
      items.push({ kind: 'embed', alias, target, hint, inner, items: parseSelect(raw.slice(open + 1, -1)) });
      continue;
    }
    let cast: string | undefined;
    const castAt = raw.indexOf('::');
    if (castAt >= 0) { cast = raw.slice(castAt + 2); raw = raw.slice(0, castAt); }
    if (cast !== undefined && !CASTS.has(cast)) throw new ApiError(400, 'PGRST100', `Unsupported cast "${cast}"`);
    const ref = parseColumnRef(raw);
    items.push({ kind: 'col', ...ref, alias, cast });
  }
  return items;
}

// ---------------------------------------------------------------- filters

type Cond =
  | { kind: 'op'; col: string; path: { op: '->' | '->>'; key: string }[]; op: string; neg: boolean; value: string; modifier?: 'any' | 'all' }
  | { kind: 'logic'; and: boolean; neg: boolean; items: Cond[] };

const OPS = new Set(['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'like', 'ilike', 'match', 'imatch', 'is', 'isdistinct', 'in', 'cs', 'cd', 'ov']);

function parseOpValue(col: string, text: string): Cond {
  const ref = parseColumnRef(col);
  let neg = false;
  let rest = text;
  if (rest.startsWith('not.')) { neg = true; rest = rest.slice(4); }
  const dot = rest.indexOf('.');
  if (dot < 0) throw new ApiError(400, 'PGRST100', `"failed to parse filter" (${text})`);
  let op = rest.slice(0, dot);
  let modifier: 'any' | 'all' | undefined;
  const m = /^(\w+)\((any|all)\)$/.exec(op);
  if (m) { op = m[1]; modifier = m[2] as 'any' | 'all'; }
  if (!OPS.has(op)) throw new ApiError(400, 'PGRST100', `"failed to parse filter" (${text})`, `Unknown operator "${op}"`);
  return { kind: 'op', col: ref.name, path: ref.path, op, neg, value: rest.slice(dot + 1), modifier };
}

function parseLogic(name: string, value: string): Cond {
  let neg = false, n = name;
  if (n.startsWith('not.')) { neg = true; n = n.slice(4); }
  const and = n === 'and';
  if (!value.startsWith('(') || !value.endsWith(')')) throw new ApiError(400, 'PGRST100', `"failed to parse logic tree" (${value})`);
  const items = splitTop(value.slice(1, -1)).map((part) => {
    const lm = /^(not\.)?(and|or)(\(.*\))$/.exec(part);
    if (lm) return parseLogic((lm[1] ?? '') + lm[2], lm[3]);
    const d = part.indexOf('.');
    if (d < 0) throw new ApiError(400, 'PGRST100', `"failed to parse logic tree" (${value})`);
    return parseOpValue(part.slice(0, d), part.slice(d + 1));
  });
  return { kind: 'logic', and, neg, items };
}

/** Splits a list operand "(a,b,"c,d")" or "{a,b}" into its values. */
function listValues(text: string): string[] {
  const inner = text.replace(/^[({]/, '').replace(/[)}]$/, '');
  if (inner === '') return [];
  return splitTop(inner).map((v) => (v.startsWith('"') && v.endsWith('"') ? v.slice(1, -1).replace(/\\(.)/g, '$1') : v));
}

// ---------------------------------------------------------------- building SQL

const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns', 'or', 'and', 'not.or', 'not.and']);

interface Ctx { schema: Schema; params: Params; aliasN: number }

function table(schema: Schema, name: string): Table {
  const t = schema.tables.get(name);
  if (!t) throw new ApiError(404, '42P01', `relation "public.${name}" does not exist`, null);
  return t;
}

function column(t: Table, name: string) {
  const c = t.columns.get(name);
  if (!c) throw new ApiError(400, '42703', `column ${t.name}.${name} does not exist`, null);
  return c;
}

function colExpr(ctx: Ctx, t: Table, alias: string, name: string, path: { op: string; key: string }[]): string {
  column(t, name);
  let e = `${alias}.${q(name)}`;
  for (const p of path) {
    const key = /^\d+$/.test(p.key) ? `${Number(p.key)}` : `${ctx.params.add(p.key)}::text`;
    e = `(${e}${p.op === '->' ? '->' : '->>'}${key})`;
  }
  return e;
}

function condSql(ctx: Ctx, t: Table, alias: string, c: Cond): string {
  if (c.kind === 'logic') {
    const parts = c.items.map((i) => condSql(ctx, t, alias, i));
    const s = `(${parts.join(c.and ? ' and ' : ' or ') || 'true'})`;
    return c.neg ? `not ${s}` : s;
  }
  const col = column(t, c.col);
  const lhs = colExpr(ctx, t, alias, c.col, c.path);
  // Values are compared in the column's own type; JSON paths compare as text or JSON.
  const type = c.path.length === 0 ? col.type : c.path[c.path.length - 1].op === '->>' ? 'text' : 'jsonb';
  const p = (v: unknown) => ctx.params.add(v);
  let s: string;
  const pattern = (v: string) => v.replace(/\*/g, '%');
  const multi = (op: string, vals: string[], f: (v: string) => string) =>
    `${lhs} ${op} ${c.modifier === 'all' ? 'all' : 'any'}(${p(vals.map(f))}::text[])`;
  switch (c.op) {
    case 'eq': s = `${lhs} = ${p(c.value)}::${type}`; break;
    case 'neq': s = `${lhs} <> ${p(c.value)}::${type}`; break;
    case 'gt': s = `${lhs} > ${p(c.value)}::${type}`; break;
    case 'gte': s = `${lhs} >= ${p(c.value)}::${type}`; break;
    case 'lt': s = `${lhs} < ${p(c.value)}::${type}`; break;
    case 'lte': s = `${lhs} <= ${p(c.value)}::${type}`; break;
    case 'like': s = c.modifier ? multi('like', listValues(c.value), pattern) : `${lhs}::text like ${p(pattern(c.value))}`; break;
    case 'ilike': s = c.modifier ? multi('ilike', listValues(c.value), pattern) : `${lhs}::text ilike ${p(pattern(c.value))}`; break;
    case 'match': s = `${lhs}::text ~ ${p(c.value)}`; break;
    case 'imatch': s = `${lhs}::text ~* ${p(c.value)}`; break;
    case 'is': {
      const v = c.value.toLowerCase();
      if (v === 'null') s = `${lhs} is null`;
      else if (v === 'not_null') s = `${lhs} is not null`;
      else if (v === 'true') s = `${lhs} is true`;
      else if (v === 'false') s = `${lhs} is false`;
      else if (v === 'unknown') s = `${lhs} is unknown`;
      else throw new ApiError(400, 'PGRST100', `"failed to parse filter" (is.${c.value})`);
      break;
    }
    case 'isdistinct': s = `${lhs} is distinct from ${p(c.value)}::${type}`; break;
    case 'in': {
      const elem = type.endsWith('[]') ? type : type;
      s = `${lhs} = any(${p(listValues(c.value))}::${elem}[])`;
      break;
    }
    case 'cs': s = `${lhs} @> ${p(c.value)}::${type}`; break;
    case 'cd': s = `${lhs} <@ ${p(c.value)}::${type}`; break;
    case 'ov': s = col.isArray ? `${lhs} && ${p(c.value)}::${type}` : `${lhs} && ${p(c.value)}::${type}`; break;
    default: throw new ApiError(400, 'PGRST100', `Unknown operator "${c.op}"`);
  }
  return c.neg ? `not (${s})` : s;
}

function whereFrom(ctx: Ctx, t: Table, alias: string, search: URLSearchParams, prefix = ''): string[] {
  const conds: string[] = [];
  for (const [key, value] of search) {
    if (prefix) {
      if (!key.startsWith(prefix)) continue;
    } else if (key.includes('.') && !key.startsWith('not.')) continue; // filters on embedded relations
    const k = prefix ? key.slice(prefix.length) : key;
    if (RESERVED.has(k) && !/^(not\.)?(or|and)$/.test(k)) continue;
    if (/^(not\.)?(or|and)$/.test(k)) conds.push(condSql(ctx, t, alias, parseLogic(k, value)));
    else conds.push(condSql(ctx, t, alias, parseOpValue(k, value)));
  }
  return conds;
}

function orderFrom(ctx: Ctx, t: Table, alias: string, text: string | null): string {
  if (!text) return '';
  const parts = text.split(',').map((term) => {
    const [ref, ...mods] = term.split('.');
    const r = parseColumnRef(ref);
    let s = colExpr(ctx, t, alias, r.name, r.path);
    for (const m of mods) {
      if (m === 'asc' || m === 'desc') s += ` ${m}`;
      else if (m === 'nullsfirst') s += ' nulls first';
      else if (m === 'nullslast') s += ' nulls last';
      else throw new ApiError(400, 'PGRST100', `"failed to parse order" (${text})`);
    }
    return s;
  });
  return ` order by ${parts.join(', ')}`;
}

function findRelation(schema: Schema, from: Table, target: string, hint?: string): { rel: Relation; toOne: boolean; other: Table } {
  const other = schema.tables.get(target);
  const cands: { rel: Relation; toOne: boolean; other: Table }[] = [];
  for (const r of schema.relations) {
    if (hint && r.name !== hint && !(r.fromCols.length === 1 && r.fromCols[0] === hint)) continue;
    if (r.from === from.name && (r.to === target || (!other && r.fromCols[0] === target))) cands.push({ rel: r, toOne: true, other: table(schema, r.to) });
    else if (r.to === from.name && r.from === target) cands.push({ rel: r, toOne: false, other: table(schema, r.from) });
  }
  if (cands.length === 0) {
    throw new ApiError(400, 'PGRST200', `Could not find a relationship between '${from.name}' and '${target}' in the schema cache`,
      `Search for a relationship between '${from.name}' and '${target}'.`);
  }
  if (cands.length > 1) {
    throw new ApiError(300, 'PGRST201', `Could not embed because more than one relationship was found for '${from.name}' and '${target}'`,
      `Try changing '${target}' to one of the following: ${cands.map((c) => `'${target}!${c.rel.name}'`).join(', ')}.`);
  }
  return cands[0];
}

/** The select list for rows of `t` under `alias`, with embedded relations as sub-queries. */
function selectList(ctx: Ctx, t: Table, alias: string, items: SelectItem[], search: URLSearchParams, prefix: string, extraWhere: string[]): string {
  const out: string[] = [];
  for (const it of items) {
    if (it.kind === 'star') { out.push(`${alias}.*`); continue; }
    if (it.kind === 'col') {
      let e = colExpr(ctx, t, alias, it.name, it.path);
      if (it.cast) e = `(${e})::${it.cast}`;
      const name = it.alias ?? (it.path.length ? it.path[it.path.length - 1].key : it.name);
      out.push(`${e} as ${q(name)}`);
      continue;
    }
    const { rel, toOne, other } = findRelation(ctx.schema, t, it.target, it.hint);
    const a = `t${++ctx.aliasN}`;
    const e = `e${ctx.aliasN}`;
    const name = it.alias ?? it.target;
    const join = rel.fromCols.map((fc, i) => toOne
      ? `${a}.${q(rel.toCols[i])} = ${alias}.${q(fc)}`
      : `${a}.${q(fc)} = ${alias}.${q(rel.toCols[i])}`);
    const subPrefix = `${prefix}${name}.`;
    const where = [...join, ...whereFrom(ctx, other, a, search, subPrefix)];
    const inner = selectList(ctx, other, a, it.items, search, subPrefix, []);
    const order = orderFrom(ctx, other, a, search.get(`${subPrefix}order`));
    const from = `from public.${q(other.name)} ${a} where ${where.join(' and ')}`;
    if (toOne) out.push(`(select row_to_json(${e}) from (select ${inner} ${from} limit 1) ${e}) as ${q(name)}`);
    else out.push(`(select coalesce(json_agg(row_to_json(${e})), '[]'::json) from (select ${inner} ${from}${order}) ${e}) as ${q(name)}`);
    if (it.inner) extraWhere.push(`exists (select 1 ${from})`);
  }
  return out.join(', ') || `${alias}.*`;
}

// ---------------------------------------------------------------- requests

export interface RestRequest {
  method: string;
  path: string; // table or "rpc/<name>"
  search: URLSearchParams;
  headers: Record<string, string | string[] | undefined>;
  body: unknown;
}

export interface RestAnswer { status: number; body?: string; headers?: Record<string, string> }

function prefer(h: RestRequest['headers']): Set<string> {
  const raw = h['prefer'];
  const text = Array.isArray(raw) ? raw.join(',') : raw ?? '';
  return new Set(text.split(',').map((s) => s.trim()).filter(Boolean));
}

function wantsObject(h: RestRequest['headers']): boolean {
  const a = h['accept'];
  return typeof a === 'string' && a.includes('application/vnd.pgrst.object');
}

function rangeOf(req: RestRequest): { limit?: number; offset?: number } {
  const num = (v: string | null, what: string) => {
    if (v === null) return undefined;
    if (!/^\d+$/.test(v)) throw new ApiError(400, 'PGRST100', `"failed to parse ${what}" (${v})`);
    return Number(v);
  };
  let limit = num(req.search.get('limit'), 'limit');
  let offset = num(req.search.get('offset'), 'offset');
  const range = req.headers['range'];
  if (typeof range === 'string') {
    const m = /^(\d+)-(\d*)$/.exec(range.trim());
    if (m) { offset = Number(m[1]); if (m[2]) limit = Number(m[2]) - offset + 1; }
  }
  return { limit, offset };
}

function singleAnswer(json: string, asObject: boolean, status: number, headers: Record<string, string>): RestAnswer {
  if (!asObject) return { status, body: json, headers };
  const rows = JSON.parse(json) as unknown[];
  if (rows.length !== 1) {
    throw new ApiError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned',
      null, `The result contains ${rows.length} rows`);
  }
  return { status, body: JSON.stringify(rows[0]), headers };
}

/** One request writes at most this many rows, so that no caller holds the database for long. */
export const MAX_ROWS_PER_REQUEST = 1000;

function bodyRows(t: Table, body: unknown, columnsParam: string | null): { rows: Record<string, unknown>[]; cols: string[] } {
  const rows = (Array.isArray(body) ? body : [body]) as Record<string, unknown>[];
  if (rows.length > MAX_ROWS_PER_REQUEST) {
    throw new ApiError(413, '413', `The request holds ${rows.length} rows; at most ${MAX_ROWS_PER_REQUEST} are written at once`,
      'Send the rows in smaller batches.');
  }
  if (rows.some((r) => r === null || typeof r !== 'object' || Array.isArray(r))) {
    throw new ApiError(400, 'PGRST102', 'All object keys must match', null);
  }
  const cols = columnsParam ? columnsParam.split(',').map((c) => c.replace(/"/g, '').trim()) : [...new Set(rows.flatMap((r) => Object.keys(r)))];
  for (const c of cols) {
    if (!t.columns.has(c)) throw new ApiError(400, 'PGRST204', `Could not find the '${c}' column of '${t.name}' in the schema cache`, null);
  }
  return { rows, cols };
}

async function tableRequest(tx: Tx, schema: Schema, req: RestRequest): Promise<RestAnswer> {
  const t = table(schema, req.path);
  const ctx: Ctx = { schema, params: new Params(), aliasN: 0 };
  const pref = prefer(req.headers);
  const asObject = wantsObject(req.headers);
  const items = parseSelect(req.search.get('select') ?? '*');
  const headers: Record<string, string> = {};
  const countExact = pref.has('count=exact') || pref.has('count=planned') || pref.has('count=estimated');

  // A filter or order on an embedded relation must name one of the select list's embeds.
  const embeds = new Set<string>();
  const collect = (its: SelectItem[], prefix: string) => {
    for (const it of its) if (it.kind === 'embed') { const n = `${prefix}${it.alias ?? it.target}`; embeds.add(n); collect(it.items, `${n}.`); }
  };
  collect(items, '');
  for (const key of req.search.keys()) {
    const k = key.startsWith('not.') ? key.slice(4) : key;
    const dot = k.lastIndexOf('.');
    if (dot > 0 && !embeds.has(k.slice(0, dot))) {
      throw new ApiError(400, 'PGRST108', `'${k.slice(0, dot)}' is not an embedded resource in this request`,
        `Verify that '${k.slice(0, dot)}' is included in the 'select' query parameter.`);
    }
  }

  if (req.method === 'GET' || req.method === 'HEAD') {
    const extra: string[] = [];
    const list = selectList(ctx, t, 't0', items, req.search, '', extra);
    const where = [...whereFrom(ctx, t, 't0', req.search), ...extra];
    const whereSql = where.length ? ` where ${where.join(' and ')}` : '';
    const { limit, offset } = rangeOf(req);
    let sql = `select ${list} from public.${q(t.name)} t0${whereSql}${orderFrom(ctx, t, 't0', req.search.get('order'))}`;
    if (limit !== undefined) sql += ` limit ${limit}`;
    if (offset !== undefined) sql += ` offset ${offset}`;
    const r = await tx.query<{ body: string; n: number }>(
      `select coalesce(json_agg(row_to_json(x)), '[]'::json)::text as body, count(*)::int as n from (${sql}) x`, ctx.params.values);
    const n = r.rows[0].n;
    const start = offset ?? 0;
    let total = '*';
    if (countExact) {
      const c = await tx.query<{ n: number }>(`select count(*)::int as n from public.${q(t.name)} t0${whereSql}`, ctx.params.values);
      total = String(c.rows[0].n);
    }
    headers['content-range'] = n > 0 ? `${start}-${start + n - 1}/${total}` : `*/${total}`;
    if (req.method === 'HEAD') return { status: 200, headers };
    return singleAnswer(r.rows[0].body, asObject, 200, headers);
  }

  if (t.isView) throw new ApiError(405, 'PGRST100', `cannot change the view "${t.name}"`, null);
  let cte: string;
  if (req.method === 'POST') {
    const { rows, cols } = bodyRows(t, req.body, req.search.get('columns'));
    const collist = cols.map(q).join(', ');
    const src = cols.length
      ? `select ${collist} from jsonb_populate_recordset(null::public.${q(t.name)}, ${ctx.params.add(JSON.stringify(rows))}::jsonb)`
      : `select from generate_series(1, ${rows.length})`;
    let conflict = '';
    const merge = pref.has('resolution=merge-duplicates');
    const ignore = pref.has('resolution=ignore-duplicates');
    if (merge || ignore) {
      const target = (req.search.get('on_conflict')?.split(',').map((c) => c.trim()) ?? t.pk);
      for (const c of target) column(t, c);
      const updates = cols.filter((c) => !target.includes(c));
      conflict = ignore || updates.length === 0
        ? ` on conflict (${target.map(q).join(', ')}) do nothing`
        : ` on conflict (${target.map(q).join(', ')}) do update set ${updates.map((c) => `${q(c)} = excluded.${q(c)}`).join(', ')}`;
    }
    cte = cols.length
      ? `insert into public.${q(t.name)} as t0 (${collist}) ${src}${conflict} returning t0.*`
      : `insert into public.${q(t.name)} as t0 default values returning t0.*`;
  } else if (req.method === 'PATCH') {
    const { rows, cols } = bodyRows(t, req.body, req.search.get('columns'));
    if (rows.length !== 1) throw new ApiError(400, 'PGRST102', 'An update takes one object', null);
    if (cols.length === 0) return { status: 204 };
    const where = whereFrom(ctx, t, 't0', req.search);
    const payload = ctx.params.add(JSON.stringify(rows[0]));
    cte = `update public.${q(t.name)} as t0 set (${cols.map(q).join(', ')}) = (select ${cols.map((c) => `r.${q(c)}`).join(', ')} from jsonb_populate_record(null::public.${q(t.name)}, ${payload}::jsonb) r)`
      + `${where.length ? ` where ${where.join(' and ')}` : ''} returning t0.*`;
  } else if (req.method === 'DELETE') {
    const where = whereFrom(ctx, t, 't0', req.search);
    cte = `delete from public.${q(t.name)} as t0${where.length ? ` where ${where.join(' and ')}` : ''} returning t0.*`;
  } else {
    throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`, null);
  }
  const list = selectList(ctx, t, 't0', items, req.search, '', []);
  const r = await tx.query<{ body: string; n: number }>(
    `with r as (${cte}) select coalesce(json_agg(row_to_json(x)), '[]'::json)::text as body, count(*)::int as n from (select ${list} from r t0) x`,
    ctx.params.values);
  const n = r.rows[0].n;
  headers['content-range'] = n > 0 ? `0-${n - 1}/${countExact ? n : '*'}` : `*/${countExact ? 0 : '*'}`;
  const status = req.method === 'POST' ? 201 : 200;
  if (!pref.has('return=representation')) return { status: req.method === 'POST' ? 201 : 204, headers };
  return singleAnswer(r.rows[0].body, asObject, status, headers);
}

/** SQL that turns the JSON value at parameter `p` into an argument of type `type`. */
function argSql(p: string, type: string): string {
  if (type === 'jsonb' || type === 'json') return `${p}::jsonb`;
  if (type.endsWith('[]')) {
    const elem = type.slice(0, -2);
    return `(case when jsonb_typeof(${p}::jsonb) = 'array' then coalesce((select array_agg(e::${elem}) from jsonb_array_elements_text(${p}::jsonb) e), '{}'::${type}) end)`;
  }
  return `(${p}::jsonb #>> '{}')::${type}`;
}

async function rpcRequest(tx: Tx, schema: Schema, name: string, req: RestRequest): Promise<RestAnswer> {
  const proc: Proc | undefined = schema.procs.get(name);
  let args: Record<string, unknown>;
  if (req.method === 'GET') {
    args = {};
    for (const [k, v] of req.search) if (!RESERVED.has(k)) args[k] = v;
  } else if (req.method === 'POST') {
    args = (req.body && typeof req.body === 'object' && !Array.isArray(req.body)) ? req.body as Record<string, unknown> : {};
  } else {
    throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`, null);
  }
  const keys = Object.keys(args);
  if (!proc || keys.some((k) => !proc.args.some((a) => a.name === k))) {
    throw new ApiError(404, 'PGRST202', `Could not find the function public.${name}(${keys.sort().join(', ')}) in the schema cache`,
      'Perhaps you meant to call a function with other parameters.');
  }
  const params = new Params();
  const call = `public.${q(proc.name)}(${proc.args.filter((a) => keys.includes(a.name))
    .map((a) => `${q(a.name)} => ${argSql(params.add(JSON.stringify(args[a.name] ?? null)), a.type)}`).join(', ')})`;
  if (proc.returnsVoid) {
    await tx.query(`select ${call}`, params.values);
    return { status: 204 };
  }
  let sql: string;
  if (proc.returnsSet && proc.returnsTable) sql = `select coalesce(json_agg(row_to_json(x)), '[]'::json)::text as body from ${call} x`;
  else if (proc.returnsSet) sql = `select coalesce(json_agg(x), '[]'::json)::text as body from ${call} x`;
  else sql = `select coalesce(to_json(${call}), 'null'::json)::text as body`;
  const r = await tx.query<{ body: string }>(sql, params.values);
  return singleAnswer(r.rows[0].body, wantsObject(req.headers) && proc.returnsSet, 200, {});
}

export function restRequest(tx: Tx, schema: Schema, req: RestRequest): Promise<RestAnswer> {
  if (req.path.startsWith('rpc/')) return rpcRequest(tx, schema, req.path.slice(4), req);
  if (req.path === '' || req.path.includes('/')) throw new ApiError(404, 'PGRST125', `Invalid path specified in request URL`, null);
  return tableRequest(tx, schema, req);
}
