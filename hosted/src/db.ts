// One narrow database interface over either embedded PostgreSQL (PGlite) or a PostgreSQL server.
// Every request runs in its own transaction under the role and claims of its caller, so the
// row-level access rules of the schema decide what it may see and change.
import { PGlite } from '@electric-sql/pglite';
import pg from 'pg';

export interface Rows<T = Record<string, unknown>> { rows: T[] }

export interface Tx {
  query<T = Record<string, unknown>>(sql: string, params?: unknown[]): Promise<Rows<T>>;
}

export interface Claims {
  role: 'anon' | 'authenticated' | 'service_role';
  sub?: string;
  email?: string;
  aal?: string;
  [k: string]: unknown;
}

export interface Db {
  /** Runs `fn` in one transaction as the database owner (schema set-up, auth bookkeeping). */
  admin<T>(fn: (tx: Tx) => Promise<T>): Promise<T>;
  /** Runs `fn` in one transaction as the caller's role with its claims visible to the rules. */
  as<T>(claims: Claims, fn: (tx: Tx) => Promise<T>): Promise<T>;
  exec(sql: string): Promise<void>;
  close(): Promise<void>;
}

async function enter(tx: Tx, claims: Claims): Promise<void> {
  await tx.query(`select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, true)`,
    [JSON.stringify(claims), claims.sub ?? '']);
  // The role name comes from a fixed set, never from the request text.
  const role = ({ anon: 'anon', authenticated: 'authenticated', service_role: 'service_role' } as const)[claims.role];
  await tx.query(`set local role ${role}`);
}

class PgliteDb implements Db {
  constructor(private readonly pg: PGlite) {}
  admin<T>(fn: (tx: Tx) => Promise<T>): Promise<T> {
    return this.pg.transaction(async (t) => fn({ query: (s, p) => t.query(s, p as unknown[]) as never }));
  }
  as<T>(claims: Claims, fn: (tx: Tx) => Promise<T>): Promise<T> {
    return this.pg.transaction(async (t) => {
      const tx: Tx = { query: (s, p) => t.query(s, p as unknown[]) as never };
      await enter(tx, claims);
      return fn(tx);
    });
  }
  async exec(sql: string): Promise<void> { await this.pg.exec(sql); }
  async close(): Promise<void> { await this.pg.close(); }
}

class ServerDb implements Db {
  private closing = false;
  constructor(private readonly pool: pg.Pool) {
    // A connection the server ends while it sits idle in the pool (the server restarting, or
    // the database dropped as the stand-in closes) is an event on the pool: unheard, it would
    // end the process. The pool opens a new connection for the next request.
    pool.on('error', (e) => {
      if (!this.closing) console.error(`hosted: a database connection was lost: ${e.message}`);
    });
  }
  private async run<T>(claims: Claims | null, fn: (tx: Tx) => Promise<T>): Promise<T> {
    const c = await this.pool.connect();
    try {
      await c.query('begin');
      const tx: Tx = { query: async (s, p) => ({ rows: (await c.query(s, p as unknown[])).rows }) };
      if (claims) await enter(tx, claims);
      const out = await fn(tx);
      await c.query('commit');
      return out;
    } catch (e) {
      await c.query('rollback').catch(() => undefined);
      throw e;
    } finally {
      c.release();
    }
  }
  admin<T>(fn: (tx: Tx) => Promise<T>): Promise<T> { return this.run(null, fn); }
  as<T>(claims: Claims, fn: (tx: Tx) => Promise<T>): Promise<T> { return this.run(claims, fn); }
  async exec(sql: string): Promise<void> { await this.pool.query(sql); }
  async close(): Promise<void> {
    this.closing = true;
    await this.pool.end();
  }
}

/** Opens the database: a PostgreSQL server when `url` is given, else PGlite (in memory, or in `dataDir`). */
export async function openDb(opts: { url?: string; dataDir?: string }): Promise<Db> {
  if (opts.url) {
    const pool = new pg.Pool({ connectionString: opts.url, max: 8 });
    // Dates and JSON come back as text/objects the same way as from PGlite.
    pg.types.setTypeParser(1114, (v) => v);
    pg.types.setTypeParser(1184, (v) => v);
    pg.types.setTypeParser(1082, (v) => v);
    pg.types.setTypeParser(20, (v) => Number(v));
    await pool.query('select 1');
    return new ServerDb(pool);
  }
  const db = await PGlite.create(opts.dataDir ? { dataDir: opts.dataDir } : {});
  return new PgliteDb(db);
}
