// What the REST layer may name: the tables, views, columns, relations and procedures of the
// public schema, read from the catalog at start. Any identifier a request carries is checked
// against this before it reaches SQL text.
import type { Db } from './db.ts';

export interface Column { name: string; type: string; udt: string; isArray: boolean }
export interface Relation {
  name: string; // constraint name
  from: string; fromCols: string[];
  to: string; toCols: string[];
}
export interface Table { name: string; isView: boolean; columns: Map<string, Column>; pk: string[] }
export interface Proc { name: string; args: { name: string; type: string }[]; returnsSet: boolean; returnType: string; returnsTable: boolean; returnsVoid: boolean }

export interface Schema {
  tables: Map<string, Table>;
  relations: Relation[];
  procs: Map<string, Proc>;
}

export function quoteIdent(name: string): string {
  return '"' + name.replace(/"/g, '""') + '"';
}

export async function loadSchema(db: Db): Promise<Schema> {
  return db.admin(async (tx) => {
    const tables = new Map<string, Table>();
    const rels = await tx.query<{ name: string; kind: string }>(
      `select c.relname as name, c.relkind as kind from pg_class c join pg_namespace n on n.oid = c.relnamespace
       where n.nspname = 'public' and c.relkind in ('r','v','p','m') order by 1`);
    for (const r of rels.rows) tables.set(r.name, { name: r.name, isView: r.kind !== 'r' && r.kind !== 'p', columns: new Map(), pk: [] });
    const cols = await tx.query<{ tbl: string; name: string; type: string; udt: string; ndims: number }>(
      `select c.relname as tbl, a.attname as name, format_type(a.atttypid, a.atttypmod) as type, t.typname as udt, a.attndims as ndims
       from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace
       join pg_type t on t.oid = a.atttypid
       where n.nspname = 'public' and c.relkind in ('r','v','p','m') and a.attnum > 0 and not a.attisdropped order by c.relname, a.attnum`);
    for (const c of cols.rows) {
      const t = tables.get(c.tbl);
      if (t) t.columns.set(c.name, { name: c.name, type: c.type, udt: c.udt.replace(/^_/, ''), isArray: c.udt.startsWith('_') });
    }
    const pks = await tx.query<{ tbl: string; col: string }>(
      `select c.relname as tbl, a.attname as col from pg_index i join pg_class c on c.oid = i.indrelid
       join pg_namespace n on n.oid = c.relnamespace join pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey)
       where n.nspname = 'public' and i.indisprimary order by c.relname, array_position(i.indkey::int2[], a.attnum)`);
    for (const p of pks.rows) tables.get(p.tbl)?.pk.push(p.col);
    const fks = await tx.query<{ name: string; src: string; dst: string; src_cols: string[]; dst_cols: string[] }>(
      `select con.conname as name, s.relname as src, d.relname as dst,
         array(select attname from unnest(con.conkey) with ordinality k(n, i) join pg_attribute on attrelid = con.conrelid and attnum = k.n order by k.i)::text[] as src_cols,
         array(select attname from unnest(con.confkey) with ordinality k(n, i) join pg_attribute on attrelid = con.confrelid and attnum = k.n order by k.i)::text[] as dst_cols
       from pg_constraint con join pg_class s on s.oid = con.conrelid join pg_class d on d.oid = con.confrelid
       join pg_namespace n on n.oid = s.relnamespace join pg_namespace dn on dn.oid = d.relnamespace
       where con.contype = 'f' and n.nspname = 'public' and dn.nspname = 'public'`);
    const relations: Relation[] = fks.rows.map((f) => ({ name: f.name, from: f.src, fromCols: f.src_cols, to: f.dst, toCols: f.dst_cols }));
    // Views name their relation by a comment "fk <column> <table>" on the view column.
    const viewFks = await tx.query<{ view: string; col: string; note: string }>(
      `select c.relname as view, a.attname as col, d.description as note from pg_description d
       join pg_class c on c.oid = d.objoid join pg_namespace n on n.oid = c.relnamespace
       join pg_attribute a on a.attrelid = c.oid and a.attnum = d.objsubid
       where n.nspname = 'public' and c.relkind = 'v' and d.description like 'fk %'`);
    for (const v of viewFks.rows) {
      const [, dst, dcol = 'id'] = v.note.split(/\s+/);
      relations.push({ name: `${v.view}_${v.col}_fkey`, from: v.view, fromCols: [v.col], to: dst, toCols: [dcol] });
    }
    const procs = new Map<string, Proc>();
    const fns = await tx.query<{ name: string; arg_names: string[] | null; arg_types: string[]; retset: boolean; rettype: string; modes: string[] | null }>(
      `select p.proname as name, p.proargnames::text[] as arg_names, p.proretset as retset, format_type(p.prorettype, null) as rettype,
         array(select format_type(t, null) from unnest(p.proargtypes::oid[]) t)::text[] as arg_types, p.proargmodes::text[] as modes
       from pg_proc p join pg_namespace n on n.oid = p.pronamespace
       where n.nspname = 'public' and p.prokind = 'f' and has_function_privilege('authenticated', p.oid, 'execute')`);
    for (const f of fns.rows) {
      const names = f.arg_names ?? [];
      const modes = f.modes ?? [];
      const inNames = names.filter((_, i) => !modes[i] || modes[i] === 'i' || modes[i] === 'b');
      procs.set(f.name, {
        name: f.name,
        args: f.arg_types.map((t, i) => ({ name: inNames[i] ?? `$${i + 1}`, type: t })),
        returnsSet: f.retset,
        returnType: f.rettype,
        returnsTable: modes.includes('t') || (f.retset && tables.has(f.rettype.replace(/^public\./, ''))),
        returnsVoid: f.rettype === 'void',
      });
    }
    return { tables, relations, procs };
  });
}
