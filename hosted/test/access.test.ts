// Who may write what: rows of a team only by its members, agents only by their account, tokens
// only with an expiry and an API key, and requests only up to the sizes the pages send.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Hosted } from '../src/server.ts';
import { sign } from '../src/jwt.ts';
import { start, signedIn, otherAccount } from './support.ts';

let h: Hosted & { jwtSecret: string };
let victim: SupabaseClient;
let attacker: SupabaseClient;
let victimTeam: string;
let attackerId: string;
let attackerDrive: string;

before(async () => {
  h = await start();
  victim = await signedIn(h);
  attacker = await otherAccount(h, 'attacker@fennelcrag.test');
  victimTeam = (await victim.from('teams').select('id').single()).data!.id;
  attackerId = (await attacker.auth.getUser()).data.user!.id;
  const d = await attacker.from('hard_drives').insert({ label: 'MINE' }).select('id').single();
  assert.equal(d.error, null);
  attackerDrive = d.data!.id;
});
after(async () => { await h.close(); });

type Case = {
  /** The column that names a team. */
  column: string;
  /** A row the attacker may write, apart from the team column. */
  row: () => Record<string, unknown>;
  /** 'update': the attacker writes the row first, then moves it to the victim's team. */
  via?: 'insert' | 'update';
  /** The update goes through a row a procedure made (no insert rule); it answers its id. */
  made?: () => Promise<string>;
};

// Every table with an insert or update rule and a column naming a team.
const CASES: Record<string, Case> = {
  locations: { column: 'team_id', row: () => ({ name: 'Vault' }) },
  projects: { column: 'team_id', row: () => ({ name: 'Shoot' }) },
  contacts: { column: 'team_id', row: () => ({ name: 'Someone' }) },
  drive_custom_field_definitions: { column: 'team_id', row: () => ({ name: 'Field' }) },
  label_templates: { column: 'team_id', row: () => ({ name: 'Label' }) },
  label_jobs: { column: 'team_id', row: () => ({ drive_ids: [] }) },
  desktop_jobs: { column: 'team_id', row: () => ({ action: 'print_labels' }) },
  connection_invites: { column: 'team_id', row: () => ({ invitee_email: 'x@fennelcrag.test' }) },
  hard_drives: { column: 'team_id', row: () => ({ label: 'PLANT' }) },
  'hard_drives (update)': { column: 'team_id', row: () => ({ label: 'MOVED' }), via: 'update' },
  team_notifications: { column: 'team_id', row: () => ({ recipient_id: attackerId, actor_id: attackerId, type: 'team_invite' }) },
  drive_shares: {
    column: 'owner_team_id', row: () => ({}), via: 'update',
    made: async () => {
      const d = (await attacker.from('hard_drives').insert({ label: 'LENT' }).select('id').single()).data!.id;
      assert.equal((await attacker.rpc('loan_drive', { p_drive_id: d })).error, null);
      return (await attacker.from('drive_shares').select('id').eq('drive_id', d).single()).data!.id;
    },
  },
  team_settings: {
    column: 'team_id', row: () => ({}), via: 'update',
    made: async () => {
      return h.db.admin(async (tx) => {
        const t = (await tx.query<{ id: string }>('insert into public.teams (name, created_by) values ($1, $2) returning id', ['Mine', attackerId])).rows[0].id;
        await tx.query('insert into public.team_settings (team_id, team_name) values ($1, $2)', [t, 'Mine']);
        return t;
      });
    },
  },
};

test('every table with a write rule is covered by a case', async () => {
  // Tables with an insert, update or all-commands rule and a column naming a team; the
  // recipient's team of a loan or connection names the other side and is not the writer's.
  const r = await h.db.admin((tx) => tx.query<{ t: string; c: string }>(
    `select distinct p.tablename as t, c.column_name as c from pg_policies p
       join information_schema.columns c on c.table_schema = p.schemaname and c.table_name = p.tablename
      where p.schemaname = 'public' and p.cmd in ('ALL', 'INSERT', 'UPDATE')
        and c.column_name like '%team_id' and c.column_name <> 'recipient_team_id' order by 1`));
  const covered = new Set(Object.entries(CASES).map(([name, c]) => `${name.split(' ')[0]}.${c.column}`));
  for (const row of r.rows) assert.ok(covered.has(`${row.t}.${row.c}`), `no case for ${row.t}.${row.c}`);
});

for (const [name, c] of Object.entries(CASES)) {
  test(`${name}: a row naming another account's team is refused with 42501`, async () => {
    const table = name.split(' ')[0];
    if ((c.via ?? 'insert') === 'insert') {
      const planted = await attacker.from(table).insert({ ...c.row(), [c.column]: victimTeam });
      assert.equal(planted.error?.code, '42501', `${table}: ${JSON.stringify(planted.error)}`);
      // Without the team column the same row is the attacker's own and is taken.
      const own = await attacker.from(table).insert(c.row());
      assert.equal(own.error, null, `${table}: ${JSON.stringify(own.error)}`);
      return;
    }
    const key = table === 'team_settings' ? 'team_id' : 'id';
    const id = c.made ? await c.made() : (await attacker.from(table).insert(c.row()).select('id').single()).data!.id;
    const moved = await attacker.from(table).update({ ...c.row(), [c.column]: victimTeam }).eq(key, id);
    assert.equal(moved.error?.code, '42501', `${table}: ${JSON.stringify(moved.error)}`);
  });
}

test("a planted print job never reaches the victim's agent", async () => {
  await attacker.from('desktop_jobs').insert({ action: 'print_labels', team_id: victimTeam });
  const agent = randomUUID();
  assert.equal((await victim.rpc('desktop_agent_heartbeat', { p_agent_id: agent })).error, null);
  const claimed = await victim.rpc('claim_desktop_job', { p_agent_id: agent });
  assert.equal(claimed.error, null);
  assert.equal((claimed.data as { id: string | null } | null)?.id ?? null, null);
});

test('an agent id stays with its account', async () => {
  const agent = randomUUID();
  assert.equal((await victim.rpc('desktop_agent_heartbeat', { p_agent_id: agent, p_host_name: 'Edit Bay' })).error, null);
  const taken = await attacker.rpc('desktop_agent_heartbeat', { p_agent_id: agent, p_host_name: 'Evil' });
  assert.equal(taken.error?.code, '42501');
  const row = await victim.from('desktop_agents').select('host_name').eq('agent_id', agent).single();
  assert.equal(row.data!.host_name, 'Edit Bay');
  assert.equal((await victim.rpc('claim_desktop_job', { p_agent_id: agent })).error, null);
});

test('a token without an expiry, or a bearer token without an API key, is refused', async () => {
  const rest = `${h.url}/rest/v1/hard_drives?select=id`;
  const { data } = await victim.auth.getSession();
  const access = data.session!.access_token;
  // The same claims, signed correctly, but never expiring: the secret is the server's own.
  const claims = JSON.parse(Buffer.from(access.split('.')[1], 'base64url').toString('utf8')) as Record<string, unknown>;
  delete claims.exp;
  const forever = sign(claims, h.jwtSecret);
  const ask = (headers: Record<string, string>) => fetch(rest, { headers }).then((r) => r.status);
  assert.equal(await ask({ apikey: h.anonKey, authorization: `Bearer ${access}` }), 200);
  assert.equal(await ask({ authorization: `Bearer ${access}` }), 401);
  assert.equal(await ask({ apikey: h.anonKey, authorization: `Bearer ${forever}` }), 401);
});

test('a body larger than the pages send, or too many rows at once, is refused with the service error shape', async () => {
  const headers = { apikey: h.anonKey, authorization: `Bearer ${(await victim.auth.getSession()).data.session!.access_token}`,
    'content-type': 'application/json' };
  const big = await fetch(`${h.url}/rest/v1/locations`, { method: 'POST', headers, body: JSON.stringify({ name: 'x'.repeat(17 * 1024 * 1024) }) });
  assert.equal(big.status, 413);
  assert.match(((await big.json()) as { message: string }).message, /maximum allowed size/);
  const many = await victim.from('locations').insert(Array.from({ length: 1001 }, (_, i) => ({ name: `L${i}` })));
  assert.equal(many.status, 413);
  assert.match(many.error!.message, /1001 rows; at most 1000/);
  assert.deepEqual((await victim.from('locations').select('id').like('name', 'L%')).data, []);
  assert.equal((await victim.from('locations').insert(Array.from({ length: 1000 }, (_, i) => ({ name: `L${i}` })))).error, null);
});
