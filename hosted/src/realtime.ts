// Realtime row-change notices over the client's WebSocket protocol (Phoenix channels, message
// formats 1.0.0 and 2.0.0). A channel joins with its postgres_changes bindings; every captured
// change of a bound table is sent to each subscriber that may read the row, as that subscriber.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer, type WebSocket } from 'ws';
import type { Db, Claims } from './db.ts';
import type { Schema } from './schema.ts';
import { quoteIdent as q } from './schema.ts';

interface Binding { id: number; event: string; schema: string; table?: string; filter?: string }
interface Joined { topic: string; joinRef: string | null; bindings: Binding[] }
interface Conn { ws: WebSocket; v2: boolean; claims: Claims; channels: Map<string, Joined> }
interface Change { id: number; tbl: string; kind: string; new_row: Record<string, unknown> | null; old_row: Record<string, unknown> | null; at: string }

type ClaimsOf = (token: string | null) => Claims | null;

export class Realtime {
  private readonly wss = new WebSocketServer({ noServer: true });
  private readonly conns = new Set<Conn>();
  private nextId = 1;
  private draining: Promise<void> = Promise.resolve();

  constructor(private readonly db: Db, private readonly schema: () => Schema, private readonly claimsOf: ClaimsOf) {}

  upgrade(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): void {
    const claims = this.claimsOf(url.searchParams.get('apikey'));
    if (!claims) { socket.destroy(); return; }
    const v2 = (url.searchParams.get('vsn') ?? '1.0.0') === '2.0.0';
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const conn: Conn = { ws, v2, claims, channels: new Map() };
      this.conns.add(conn);
      ws.on('message', (data, isBinary) => { if (!isBinary) this.onMessage(conn, data.toString()); });
      ws.on('close', () => this.conns.delete(conn));
      ws.on('error', () => this.conns.delete(conn));
    });
  }

  private send(conn: Conn, joinRef: string | null, ref: string | null, topic: string, event: string, payload: unknown) {
    if (conn.ws.readyState !== conn.ws.OPEN) return;
    const msg = conn.v2 ? JSON.stringify([joinRef, ref, topic, event, payload]) : JSON.stringify({ join_ref: joinRef, ref, topic, event, payload });
    conn.ws.send(msg);
  }

  private onMessage(conn: Conn, text: string) {
    let joinRef: string | null, ref: string | null, topic: string, event: string, payload: Record<string, unknown>;
    try {
      const m = JSON.parse(text);
      if (Array.isArray(m)) [joinRef, ref, topic, event, payload] = m;
      else ({ join_ref: joinRef = null, ref = null, topic, event, payload } = m);
    } catch { return; }
    payload ??= {};
    const reply = (status: string, response: unknown) => this.send(conn, joinRef, ref, topic, 'phx_reply', { status, response });
    if (topic === 'phoenix' && event === 'heartbeat') return reply('ok', {});
    if (event === 'access_token') {
      const c = this.claimsOf(String(payload.access_token ?? ''));
      if (c) conn.claims = c;
      return;
    }
    if (event === 'phx_join') {
      const token = typeof payload.access_token === 'string' ? payload.access_token : null;
      if (token) {
        const c = this.claimsOf(token);
        if (!c) return reply('error', { reason: 'Invalid JWT' });
        conn.claims = c;
      }
      const config = (payload.config ?? {}) as { postgres_changes?: { event?: string; schema?: string; table?: string; filter?: string }[] };
      const bindings: Binding[] = [];
      for (const pc of config.postgres_changes ?? []) {
        const b: Binding = { id: this.nextId++, event: pc.event ?? '*', schema: pc.schema ?? 'public', table: pc.table, filter: pc.filter };
        if (b.table && !this.schema().tables.has(b.table)) return reply('error', { reason: `Unknown table: ${b.table}` });
        if (b.filter && !this.parseFilter(b.filter, b.table)) return reply('error', { reason: `Invalid filter: ${b.filter}` });
        bindings.push(b);
      }
      conn.channels.set(topic, { topic, joinRef, bindings });
      reply('ok', { postgres_changes: bindings.map((b) => ({ id: b.id, event: b.event, schema: b.schema, table: b.table, filter: b.filter })) });
      if (bindings.length) {
        this.send(conn, joinRef, null, topic, 'system', { message: 'Subscribed to PostgreSQL', status: 'ok', extension: 'postgres_changes', channel: topic.replace(/^realtime:/, '') });
      }
      return;
    }
    if (event === 'phx_leave') {
      conn.channels.delete(topic);
      return reply('ok', {});
    }
    if (event === 'broadcast' || event === 'presence') return reply('ok', {});
    reply('ok', {});
  }

  /** An equality-style filter "column=op.value" on a known column, or null. */
  private parseFilter(filter: string, table?: string): { col: string; op: string; value: string } | null {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/.exec(filter);
    if (!m || !table) return null;
    if (!this.schema().tables.get(table)?.columns.has(m[1])) return null;
    return { col: m[1], op: m[2], value: m[3] };
  }

  private matches(row: Record<string, unknown>, f: { col: string; op: string; value: string }): boolean {
    const v = row[f.col];
    const s = v === null || v === undefined ? null : typeof v === 'object' ? JSON.stringify(v) : String(v);
    if (f.op === 'in') return s !== null && f.value.replace(/^\(|\)$/g, '').split(',').map((x) => x.trim().replace(/^"|"$/g, '')).includes(s);
    if (s === null) return false;
    const n = Number(s), w = Number(f.value);
    const num = !Number.isNaN(n) && !Number.isNaN(w);
    switch (f.op) {
      case 'eq': return s === f.value;
      case 'neq': return s !== f.value;
      case 'lt': return num ? n < w : s < f.value;
      case 'lte': return num ? n <= w : s <= f.value;
      case 'gt': return num ? n > w : s > f.value;
      case 'gte': return num ? n >= w : s >= f.value;
    }
    return false;
  }

  /** Sends the changes captured since the last drain. Safe to call after every write. */
  drain(): Promise<void> {
    this.draining = this.draining.then(() => this.drainOnce()).catch(() => undefined);
    return this.draining;
  }

  private async drainOnce(): Promise<void> {
    const changes = await this.db.admin((tx) => tx.query<Change>(
      `delete from realtime.outbox where id in (select id from realtime.outbox order by id limit 500)
       returning id, tbl, kind, new_row, old_row, to_char(at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') as at`));
    const rows = changes.rows.sort((a, b) => a.id - b.id);
    for (const ch of rows) await this.deliver(ch);
    if (rows.length === 500) await this.drainOnce();
  }

  private async deliver(ch: Change): Promise<void> {
    const t = this.schema().tables.get(ch.tbl);
    if (!t) return;
    const columns = [...t.columns.values()].map((c) => ({ name: c.name, type: c.udt }));
    for (const conn of this.conns) {
      for (const j of conn.channels.values()) {
        const ids: number[] = [];
        for (const b of j.bindings) {
          if (b.schema !== 'public' && b.schema !== '*') continue;
          if (b.table && b.table !== ch.tbl) continue;
          if (b.event !== '*' && b.event.toUpperCase() !== ch.kind) continue;
          const f = b.filter ? this.parseFilter(b.filter, b.table) : null;
          if (f && !this.matches((ch.new_row ?? ch.old_row)!, f)) continue;
          ids.push(b.id);
        }
        if (!ids.length) continue;
        // A subscriber hears of a row only when its own access rules let it read the row.
        if (!(await this.mayRead(conn.claims, ch))) continue;
        const pk = t.pk.length ? t.pk : ['id'];
        const oldRow = ch.kind === 'DELETE' && ch.old_row ? Object.fromEntries(pk.map((k) => [k, ch.old_row![k]])) : ch.old_row ?? {};
        this.send(conn, j.joinRef, null, j.topic, 'postgres_changes', {
          ids,
          data: { schema: 'public', table: ch.tbl, commit_timestamp: ch.at, type: ch.kind, columns,
                  record: ch.new_row ?? {}, old_record: ch.kind === 'INSERT' ? {} : oldRow, errors: null },
        });
      }
    }
  }

  private async mayRead(claims: Claims, ch: Change): Promise<boolean> {
    // A token that has expired since the join hears nothing until the client sends a fresh one.
    if (typeof claims.exp === 'number' && claims.exp * 1000 < Date.now()) return false;
    if (claims.role === 'service_role') return true;
    const row = ch.new_row ?? ch.old_row;
    if (!row) return false;
    try {
      // Checked against the row as it was captured, under the subscriber's rules.
      const r = await this.db.as(claims, (tx) => tx.query<{ ok: boolean }>(
        `select exists (select 1 from (select (jsonb_populate_record(null::public.${q(ch.tbl)}, $1::jsonb)).*) x
          where ${this.rowPolicyCheck(ch.tbl)}) as ok`, [JSON.stringify(row)]));
      return r.rows[0]?.ok === true;
    } catch {
      return false;
    }
  }

  /** The read rule of the announced tables, written against a captured row "x". */
  private rowPolicyCheck(tbl: string): string {
    switch (tbl) {
      case 'desktop_jobs': return `(x.owner_id = auth.uid() or public.in_my_teams(x.team_id))`;
      case 'team_notifications': return `x.recipient_id = auth.uid()`;
      default: return 'false';
    }
  }

  close(): void {
    for (const c of this.conns) c.ws.terminate();
    this.wss.close();
  }
}
