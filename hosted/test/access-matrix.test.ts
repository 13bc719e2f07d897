// Who may do what, read from the database itself: every table of the public schema and every
// procedure the signed-in role may execute must have a row below, and each row is tried for each
// kind of caller against records of one account: its owner, a team member and the team's owner
// (for the team's records), a borrower with and one without the loan's rights, an account with a
// pending and one with an accepted connection, a stranger, and the anonymous key. Each attempt
// runs in its own transaction and is rolled back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import type { Hosted } from '../src/server.ts';
import type { Claims, Tx } from '../src/db.ts';
import { start, SEED_EMAIL } from './support.ts';

type Persona = 'owner' | 'teamOwner' | 'teamMember' | 'borrowerRights' | 'borrowerNoRights' | 'pending' | 'accepted' | 'stranger' | 'anon';
const PERSONAS: Persona[] = ['owner', 'teamOwner', 'teamMember', 'borrowerRights', 'borrowerNoRights', 'pending', 'accepted', 'stranger', 'anon'];

/** The records a caller is tried against: their own side of the account's records. */
type Subject = 'lent' | 'lentNoRights' | 'team';
const SUBJECT: Record<Persona, Subject> = {
  owner: 'lent', teamOwner: 'team', teamMember: 'team', borrowerRights: 'lent', borrowerNoRights: 'lentNoRights',
  pending: 'lent', accepted: 'lent', stranger: 'lent', anon: 'lent',
};

/** Operations allowed, as letters: s(elect) i(nsert) u(pdate) d(elete). */
type Ops = Partial<Record<Persona, string>>;
interface TableRule {
  /** The row tried, made for a subject (its drive, and the owner's or the team's context). */
  row: (f: Fixture, s: Subject) => Promise<string>;
  /** Expected operations per caller; a caller not named may do nothing. */
  ops: Ops;
  /** The primary key column (default "id"). */
  pk?: string;
  /** Column set to itself by the update attempt (default: the first one the role may update). */
  col?: string;
  /** Columns of the inserted copy set to the caller (they must name the caller). */
  asMe?: string[];
  /** Columns given fresh values in the inserted copy (unique ones). */
  fresh?: Record<string, (f: Fixture) => unknown>;
}

interface Fixture {
  ids: Record<Persona, string | null>;
  team: string;
  drives: Record<Subject, string>;
  shares: Record<'lent' | 'lentNoRights', string>;
  admin<T>(sql: string, params?: unknown[]): Promise<T[]>;
  /** The context columns of a subject: the owner's personal records or the team's. */
  ctx(s: Subject): { owner: string; team: string | null };
}

let h: Hosted;
let f: Fixture;
const made = new Map<string, string>();

async function once(key: string, make: () => Promise<string>): Promise<string> {
  if (!made.has(key)) made.set(key, await make());
  return made.get(key)!;
}
async function one(sql: string, params: unknown[]): Promise<string> {
  const r = await f.admin<{ id: string }>(sql, params);
  assert.ok(r[0], `no row from: ${sql}`);
  return String(r[0].id);
}
const owner = (s: Subject) => f.ctx(s).owner;
const teamOf = (s: Subject) => f.ctx(s).team;
const scanOf = (s: Subject) => once(`scan:${s}`, () => one(
  `insert into public.drive_scans (drive_id, scan_label, file_tree, scanned_by) values ($1, 'S', '{"name":"root"}', $2) returning id`,
  [f.drives[s], owner(s)]));

// ------------------------------------------------------------------------ the expected rules

const NONE: Ops = {};
const OWNERS = { owner: 'siud', teamOwner: 'siud', teamMember: 'siud' };
const OWNERS_READ = { owner: 's', teamOwner: 's', teamMember: 's' };

const TABLES: Record<string, TableRule> = {
  profiles: {
    row: async (x, s) => s === 'team' ? x.ids.teamMember! : x.ids.owner!,
    // Own row; team mates and accepted connections read it (not a pending request).
    ops: { owner: 'sud', teamOwner: 's', teamMember: 'sud', borrowerRights: 's', borrowerNoRights: 's', accepted: 's' },
    col: 'full_name',
  },
  // The owner is also the team's owner: the team's own rows answer the same for both.
  teams: { row: async (x) => x.team, ops: { owner: 'si', teamOwner: 'si', teamMember: 's' }, col: 'name' },
  team_members: {
    row: async (x) => one('select id from public.team_members where team_id = $1 and member_user_id = $2', [x.team, x.ids.teamMember]),
    ops: { owner: 's', teamOwner: 's', teamMember: 's' }, col: 'role',
  },
  team_settings: { row: async (x) => x.team, pk: 'team_id', ops: { owner: 'su', teamOwner: 'su', teamMember: 's' }, col: 'team_name' },
  app_settings: { row: async () => 'mac_min_version', pk: 'key', ops: Object.fromEntries(PERSONAS.map((p) => [p, 's'])) },
  tos_consents: {
    row: (x) => once('tos', () => one(`insert into public.tos_consents (user_id, tos_version) values ($1, '1') returning id`, [x.ids.owner])),
    ops: { owner: 'siud', teamOwner: 'siud' },
  },
  locations: { row: (x, s) => once(`loc:${s}`, () => one(`insert into public.locations (name, user_id, team_id) values ('L', $1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  projects: { row: (x, s) => once(`proj:${s}`, () => one(`insert into public.projects (name, owner_id, team_id) values ('P', $1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  contacts: { row: (x, s) => once(`contact:${s}`, () => one(`insert into public.contacts (name, owner_id, team_id) values ('C', $1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  drive_custom_field_definitions: { row: (x, s) => once(`cf:${s}`, () => one(`insert into public.drive_custom_field_definitions (name, owner_id, team_id) values ('F', $1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  label_templates: { row: (x, s) => once(`lt:${s}`, () => one(`insert into public.label_templates (name, owner_id, team_id) values ('T', $1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  label_jobs: { row: (x, s) => once(`lj:${s}`, () => one(`insert into public.label_jobs (owner_id, team_id) values ($1, $2) returning id`, [owner(s), teamOf(s)])), ops: OWNERS },
  desktop_jobs: {
    row: (x, s) => once(`dj:${s}`, () => one(`insert into public.desktop_jobs (owner_id, team_id, action, drive_id) values ($1, $2, 'snapshot', $3) returning id`, [owner(s), teamOf(s), x.drives[s]])),
    ops: OWNERS,
  },
  connection_invites: {
    // A team's invite names the team's owner as inviter.
    row: (x, s) => once(`inv:${s}`, () => one(`insert into public.connection_invites (inviter_id, invitee_email, team_id) values ($1, 'someone@fennelcrag.test', $2) returning id`,
      [s === 'team' ? x.ids.teamOwner : owner(s), teamOf(s)])),
    ops: OWNERS, fresh: { token: () => randomUUID() },
  },
  connections: {
    row: (x) => one('select id from public.connections where requester_id = $1 and recipient_id = $2', [x.ids.pending, x.ids.owner]),
    // Written only by the procedures; either side reads.
    ops: { owner: 's', teamOwner: 's', pending: 's' }, col: 'status',
  },
  hard_drives: {
    row: async (x, s) => x.drives[s],
    // A borrower reads the record and edits its details only with the loan's edit right.
    ops: { ...OWNERS, borrowerRights: 'su', borrowerNoRights: 's' }, col: 'label', fresh: { drive_crag_id: () => '' },
  },
  drive_scans: {
    row: (x, s) => scanOf(s),
    // Scans are added and changed with the loan's snapshot right.
    ops: { ...OWNERS, borrowerRights: 'siu', borrowerNoRights: 's' }, asMe: ['scanned_by'], col: 'verification_status',
  },
  location_history: {
    row: (x, s) => once(`lh:${s}`, () => one(`insert into public.location_history (drive_id, location_name_snapshot) values ($1, 'Shelf') returning id`, [x.drives[s]])),
    ops: { ...OWNERS, borrowerRights: 'siud', borrowerNoRights: 's' },
  },
  drive_shares: {
    row: async (x, s) => s === 'team' ? once('share:team', async () => {
      const d = await one(`insert into public.hard_drives (label, team_id, customer_id) values ('TEAM-LENT', $1, null) returning id`, [x.team]);
      return one(`insert into public.drive_shares (drive_id, owner_id, owner_team_id, recipient_id) values ($1, $2, $3, $4) returning id`,
        [d, x.ids.teamOwner, x.team, x.ids.accepted]);
    }) : x.shares[s],
    // Written by the loan procedures; either side updates the return-request columns.
    ops: { owner: 'su', teamOwner: 'su', teamMember: 'su', borrowerRights: 'su', borrowerNoRights: 'su' }, col: 'return_requested',
  },
  drive_custody: {
    row: (x, s) => s === 'team'
      ? once('custody:team', () => one(`insert into public.drive_custody (drive_id, custody_type, custodian_user_id, team_id) values ($1, 'team_member', $2, $3) returning id`, [x.drives.team, x.ids.teamMember, x.team]))
      : one('select id from public.drive_custody where drive_id = $1 and returned_at is null', [x.drives[s]]),
    // Written only by the procedures.
    ops: { ...OWNERS_READ, borrowerRights: 's', borrowerNoRights: 's' }, col: 'custodian_user_id',
  },
  scheduled_returns: {
    row: (x, s) => s === 'team'
      ? once('due:team', () => one(`insert into public.scheduled_returns (drive_id, due_date) values ($1, '2030-01-01') returning id`, [x.drives.team]))
      : one('select id from public.scheduled_returns where drive_id = $1', [x.drives[s]]),
    ops: { ...OWNERS_READ, borrowerRights: 's', borrowerNoRights: 's' }, col: 'due_date',
  },
  drive_custody_events: {
    row: (x, s) => once(`ev:${s}`, () => one(`insert into public.drive_custody_events (drive_id, event_type, actor_id) values ($1, 'registered', $2) returning id`, [x.drives[s], owner(s)])),
    // Append-only, appended only by the procedures.
    ops: { ...OWNERS_READ, borrowerRights: 's', borrowerNoRights: 's' }, col: 'description',
  },
  team_notifications: {
    // A notice the owner sent to an accepted connection: the recipient reads and answers it, the
    // sender reads it; new ones are written as the caller, of the kinds users send.
    row: (x, s) => once(`note:${s}`, () => one(`insert into public.team_notifications (recipient_id, actor_id, type) values ($1, $2, 'connection_return_acknowledged') returning id`,
      [x.ids.accepted, s === 'team' ? x.ids.teamMember : x.ids.owner])),
    // (The team's owner, a connection of the recipient, may send them one too; the recipient's copy is a notice to themselves.)
    ops: { owner: 'si', teamOwner: 'i', teamMember: 's', accepted: 'siud' }, asMe: ['actor_id'], col: 'read',
  },
  desktop_agents: {
    row: (x, s) => once(`agent:${s}`, () => one(`insert into public.desktop_agents (agent_id, user_id) values (gen_random_uuid(), $1) returning agent_id as id`, [s === 'team' ? x.ids.teamMember : x.ids.owner])),
    pk: 'agent_id', ops: { owner: 's', teamMember: 's' }, col: 'host_name',
  },
  drive_thumbnails: {
    row: (x, s) => once(`thumb:${s}`, async () => one(`insert into public.drive_thumbnails (drive_id, capture_id, tree_path, frame, storage_path, bytes, scope_type, scope_id)
      values ($1, 'c', '/a.mov', 0, $3, 10, 'user', $2) returning id`, [x.drives[s], owner(s), `${x.drives[s]}/c/a.webp`])),
    // Made by record_thumbnails; released (deleted) with the snapshot right.
    ops: { owner: 'sd', teamOwner: 'sd', teamMember: 'sd', borrowerRights: 'sd', borrowerNoRights: 's' }, col: 'bytes',
    fresh: { storage_path: () => randomUUID() },
  },
  snapshot_shares: {
    row: async (x, s) => once(`share-link:${s}`, async () => one(`insert into public.snapshot_shares (drive_scan_id, drive_id, created_by) values ($1, $2, $3) returning id`,
      [await scanOf(s), x.drives[s], owner(s)])),
    // Listed by the creator and the drive's owner side; written only by the procedures.
    ops: OWNERS_READ, col: 'label', fresh: { token: () => randomUUID() },
  },
  drive_backup_groups: {
    row: (x, s) => once(`bg:${s}`, () => one(`insert into public.drive_backup_groups (source_drive_id, label) values ($1, 'G') returning id`, [x.drives[s]])),
    // Changed with the right to edit the source drive's details.
    ops: { ...OWNERS, borrowerRights: 'siud', borrowerNoRights: 's' }, col: 'label',
  },
  drive_backups: {
    row: (x, s) => once(`bk:${s}`, () => one(`insert into public.drive_backups (source_drive_id, backup_drive_id) values ($1, $1) returning id`, [x.drives[s]])),
    ops: { ...OWNERS, borrowerRights: 'siud', borrowerNoRights: 's' }, col: 'status',
  },
  drive_backup_dismissals: {
    row: (x, s) => once(`dis:${s}`, () => one(`insert into public.drive_backup_dismissals (user_id, source_drive_id, candidate_drive_id) values ($1, $2, $2) returning id`,
      [s === 'team' ? x.ids.teamMember : x.ids.owner, x.drives[s]])),
    ops: { owner: 'siud', teamMember: 'siud' }, col: 'source_drive_id', fresh: { candidate_drive_id: (x) => x.drives.lentNoRights },
  },
  drive_ownership_offers: {
    // An answered offer (a pending one would let its recipient read the drive record).
    row: (x, s) => once(`offer:${s}`, () => one(`insert into public.drive_ownership_offers (drive_id, offered_by, offered_to, status) values ($1, $2, $3, 'declined') returning id`,
      [x.drives[s], s === 'team' ? x.ids.teamOwner : owner(s), x.ids.accepted])),
    ops: { owner: 's', teamOwner: 's', accepted: 's' }, col: 'status',
  },
  drive_shipments: {
    row: (x, s) => once(`ship:${s}`, () => one(`insert into public.drive_shipments (owner_id, drive_ids, direction) values ($1, array[$2::uuid], 'to_recipient') returning id`,
      [owner(s), x.drives[s]])),
    ops: OWNERS_READ, col: 'status',
  },
  drive_shipment_events: {
    row: async (x, s) => once(`shipev:${s}`, async () => one(`insert into public.drive_shipment_events (shipment_id, status) values ($1, 'in_transit') returning id`,
      [await TABLES.drive_shipments.row(x, s)])),
    ops: OWNERS_READ, col: 'status',
  },
  drive_reports: {
    row: (x, s) => once(`rep:${s}`, () => one(`insert into public.drive_reports (report_id, drive_id, issued_by, sha256, bytes, storage_path) values ($1, $2, $3, 'x', 1, 'r') returning id`,
      [randomUUID(), x.drives[s], owner(s)])),
    ops: OWNERS_READ, col: 'storage_path',
  },
  support_tickets: {
    row: (x, s) => once(`tick:${s}`, () => one(`insert into public.support_tickets (user_id, body) values ($1, '{}') returning id`, [s === 'team' ? x.ids.teamMember : x.ids.owner])),
    ops: { owner: 's', teamMember: 's' }, col: 'body',
  },
  v_current_custody: {
    row: async (x, s) => x.drives[s], pk: 'drive_id',
    ops: { ...OWNERS_READ, borrowerRights: 's', borrowerNoRights: 's' }, col: 'custody_type',
  },
};

/** How each procedure the signed-in role may call is meant: `page`, called by the pages and
 * acting for the caller; `rule`, a helper of the access rules that answers only about the caller.
 * Every one, tried by a stranger against the owner's records, changes none of them and answers
 * nothing of them. */
const PROCS: Record<string, 'page' | 'rule'> = {
  add_drive_backup: 'page', assign_drive_to_member: 'page', cancel_drive_ownership_offer: 'page', claim_desktop_job: 'page',
  commit_checkin: 'page', commit_checkout: 'page', complete_shipment_handoff: 'page', create_backup_group: 'page',
  create_snapshot_share: 'page', delete_backup_group: 'page', delete_snapshot_share: 'page', deny_connection_loan: 'page',
  desktop_agent_heartbeat: 'page', dismiss_backup_suggestion: 'page', dismiss_profile_hint: 'page', get_backup_groups: 'page',
  get_backup_risk: 'page', get_drive_backups: 'page', incoming_shipments: 'page', latest_scans_for_drives: 'page',
  loan_drive: 'page', log_custody_annotation: 'page', lookup_account_by_email: 'page', my_thumbnail_usage: 'page',
  offer_drive_ownership: 'page', reassign_drive_loan: 'page', record_backup_check: 'page', record_thumbnails: 'page',
  remove_connection: 'page', remove_drive_backup: 'page', rename_backup_group: 'page', respond_connection_request: 'page',
  respond_drive_ownership_offer: 'page', respond_team_invite: 'page', return_drive: 'page', send_connection_request: 'page',
  set_backup_group: 'page', set_backup_ignored_paths: 'page', set_backup_not_needed: 'page', set_scan_clip_meta: 'page',
  set_scan_clip_meta_path: 'page', thumbnail_capture_objects: 'page', thumbnail_quota_status: 'page',
  borrowed_drive_ids: 'rule', drive_edit_allowed: 'rule', drive_owned_by_me: 'rule', drive_snapshot_allowed: 'rule',
  drive_visible: 'rule', in_my_teams: 'rule', loan_side_team: 'rule', loan_side_user: 'rule', my_team_ids: 'rule',
  related_user: 'rule', require_actor: 'rule', require_drive: 'rule', require_user: 'rule',
  scope_quota: 'rule', team_owner_of: 'rule', user_notice_type: 'rule', writable_as_me: 'rule',
};

// ------------------------------------------------------------------------ running attempts

const ROLLBACK = new Error('rollback');

function claimsOf(p: Persona): Claims {
  const id = f.ids[p];
  return id ? { role: 'authenticated', sub: id, email: `${p}@fennelcrag.test` } : { role: 'anon' };
}

/** Runs `fn` as the caller and rolls everything back; answers its result or its error. */
async function attempt<T>(p: Persona, fn: (tx: Tx) => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; code: string; message: string }> {
  let out: { ok: true; value: T } | { ok: false; code: string; message: string } | undefined;
  await h.db.as(claimsOf(p), async (tx) => {
    try {
      out = { ok: true, value: await fn(tx) };
    } catch (e) {
      const err = e as { code?: string; message?: string };
      out = { ok: false, code: String(err.code ?? ''), message: String(err.message ?? e) };
    }
    throw ROLLBACK;
  }).catch((e) => { if (e !== ROLLBACK) throw e; });
  return out!;
}

const q = (n: string) => '"' + n.replace(/"/g, '""') + '"';

async function tryOp(table: string, rule: TableRule, p: Persona, op: 's' | 'i' | 'u' | 'd'): Promise<boolean> {
  const pk = rule.pk ?? 'id';
  const id = await rule.row(f, SUBJECT[p]);
  let r;
  if (op === 's') {
    r = await attempt(p, (tx) => tx.query(`select 1 from public.${q(table)} where ${q(pk)}::text = $1`, [id]));
  } else if (op === 'u') {
    const col = rule.col ?? pk;
    r = await attempt(p, (tx) => tx.query(`update public.${q(table)} set ${q(col)} = ${q(col)} where ${q(pk)}::text = $1 returning 1`, [id]));
  } else if (op === 'd') {
    r = await attempt(p, (tx) => tx.query(`delete from public.${q(table)} where ${q(pk)}::text = $1 returning 1`, [id]));
  } else {
    // A copy of the row with a fresh key: adding a row to the same records.
    const [row] = await f.admin<{ j: Record<string, unknown> }>(`select to_jsonb(t) as j from public.${q(table)} t where ${q(pk)}::text = $1`, [id]);
    const gen = await f.admin<{ c: string }>(`select attname as c from pg_attribute where attrelid = 'public.${table}'::regclass and (attidentity = 'a' or attgenerated <> '')`);
    const copy: Record<string, unknown> = { ...row.j };
    for (const g of gen) delete copy[g.c];
    if (pk in copy && typeof copy[pk] === 'string' && /^[0-9a-f-]{36}$/.test(String(copy[pk]))) copy[pk] = randomUUID();
    for (const c of rule.asMe ?? []) copy[c] = f.ids[p];
    for (const [c, v] of Object.entries(rule.fresh ?? {})) copy[c] = v(f);
    if (table === 'profiles') copy.id = randomUUID(); // a profile row of no caller
    const cols = Object.keys(copy);
    r = await attempt(p, (tx) => tx.query(
      `insert into public.${q(table)} (${cols.map(q).join(', ')}) select ${cols.map(q).join(', ')} from jsonb_populate_record(null::public.${q(table)}, $1::jsonb)`,
      [JSON.stringify(copy)]));
  }
  if (r.ok) return op === 's' || op === 'i' ? (op === 'i' || r.value.rows.length > 0) : r.value.rows.length > 0;
  if (r.code === '42501') return false;
  // A view or a table without that operation.
  if (r.code === '42809' || r.code === '55000') return false;
  throw new Error(`${table} ${op} as ${p}: ${r.code} ${r.message}`);
}

// ------------------------------------------------------------------------ fixture

before(async () => {
  h = await start();
  const admin = <T,>(sql: string, params: unknown[] = []) => h.db.admin(async (tx) => (await tx.query<T>(sql, params)).rows);
  const user = async (name: string) => (await admin<{ id: string }>(
    `insert into auth.users (email, raw_user_meta_data, email_confirmed_at) values ($1, $2, now()) returning id`,
    [`${name}@fennelcrag.test`, JSON.stringify({ full_name: `Matrix ${name}` })]))[0].id;
  const ownerId = (await admin<{ id: string }>('select id from auth.users where email = $1', [SEED_EMAIL]))[0].id;
  const team = (await admin<{ id: string }>('select id from public.teams where created_by = $1', [ownerId]))[0].id;
  const ids: Record<Persona, string | null> = {
    owner: ownerId, teamOwner: ownerId, teamMember: await user('member'), borrowerRights: await user('borrower'),
    borrowerNoRights: await user('lookingonly'), pending: await user('pending'), accepted: await user('accepted'),
    stranger: await user('stranger'), anon: null,
  };
  await admin(`update public.profiles set address_line1 = '1 Secret Lane', company = 'Owner Co' where id = $1`, [ownerId]);
  await admin(`insert into public.team_members (team_id, member_user_id, role, status) values ($1, $2, 'member', 'active')`, [team, ids.teamMember]);
  for (const p of ['borrowerRights', 'borrowerNoRights', 'accepted'] as const) {
    await admin(`insert into public.connections (requester_id, recipient_id, status) values ($1, $2, 'accepted')`, [ownerId, ids[p]]);
  }
  await admin(`insert into public.connections (requester_id, recipient_id, status) values ($1, $2, 'pending')`, [ids.pending, ownerId]);
  const drive = async (label: string, teamId: string | null) => (await admin<{ id: string }>(
    `insert into public.hard_drives (label, customer_id, team_id) values ($1, $2, $3) returning id`, [label, teamId ? null : ownerId, teamId]))[0].id;
  const drives: Record<Subject, string> = { lent: await drive('MATRIX-LENT', null), lentNoRights: await drive('MATRIX-LOOK', null), team: await drive('MATRIX-TEAM', team) };
  const lend = async (d: string, to: string, rights: boolean) => {
    const r = await h.db.as({ role: 'authenticated', sub: ownerId }, (tx) => tx.query<{ r: { share_id: string } }>(
      `select public.loan_drive(p_drive_id => $1, p_recipient_id => $2, p_custodian_id => $2, p_can_snapshot => $3, p_can_edit_details => $3,
         p_due_date => '2030-01-01') as r`, [d, to, rights]));
    return r.rows[0].r.share_id;
  };
  const shares = { lent: await lend(drives.lent, ids.borrowerRights!, true), lentNoRights: await lend(drives.lentNoRights, ids.borrowerNoRights!, false) };
  f = {
    ids, team, drives, shares, admin,
    ctx: (s) => s === 'team' ? { owner: ids.teamMember!, team } : { owner: ownerId, team: null },
  };
});
after(async () => { await h?.close(); });

// ------------------------------------------------------------------------ the tests

test('every table and view of the public schema has a row in the expected rules, and every rule a table', async () => {
  const rels = await f.admin<{ name: string }>(
    `select c.relname as name from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' and c.relkind in ('r', 'v', 'p', 'm') order by 1`);
  assert.deepEqual(rels.map((r) => r.name).sort(), Object.keys(TABLES).sort());
  // Every table has row-level security on and at least one policy.
  const open = await f.admin<{ name: string }>(
    `select c.relname as name from pg_class c join pg_namespace n on n.oid = c.relnamespace
     where n.nspname = 'public' and c.relkind = 'r' and (not c.relrowsecurity
       or not exists (select 1 from pg_policies p where p.schemaname = 'public' and p.tablename = c.relname))`);
  assert.deepEqual(open.map((r) => r.name), []);
});

test('every procedure the signed-in role may execute has a row in the expected rules', async () => {
  const fns = await f.admin<{ name: string }>(
    `select distinct p.proname as name from pg_proc p join pg_namespace n on n.oid = p.pronamespace
     where n.nspname = 'public' and p.prokind = 'f' and p.prorettype <> 'trigger'::regtype and has_function_privilege('authenticated', p.oid, 'execute') order by 1`);
  assert.deepEqual(fns.map((r) => r.name).sort(), Object.keys(PROCS).sort());
  // The anonymous key executes only the helpers its own rules need.
  const anon = await f.admin<{ name: string }>(
    `select distinct p.proname as name from pg_proc p join pg_namespace n on n.oid = p.pronamespace
     where n.nspname = 'public' and p.prokind = 'f' and p.prorettype <> 'trigger'::regtype and has_function_privilege('anon', p.oid, 'execute') order by 1`);
  for (const a of anon) assert.equal(PROCS[a.name], 'rule', `${a.name} is executable with the anonymous key`);
});

for (const [table, rule] of Object.entries(TABLES)) {
  test(`${table}: each caller may do what the rules say`, async () => {
    const got: Ops = {};
    const want: Ops = {};
    for (const p of PERSONAS) {
      let ops = '';
      for (const op of ['s', 'i', 'u', 'd'] as const) if (await tryOp(table, rule, p, op)) ops += op;
      got[p] = ops;
      want[p] = rule.ops[p] ?? '';
    }
    assert.deepEqual(got, want);
  });
}

test('no procedure called by a stranger with the owner\'s ids changes the owner\'s records or answers them', async () => {
  const fns = await f.admin<{ name: string; args: string[] | null; types: string[] }>(
    `select p.proname as name, p.proargnames::text[] as args,
       array(select format_type(t, null) from unnest(p.proargtypes::oid[]) t)::text[] as types
     from pg_proc p join pg_namespace n on n.oid = p.pronamespace
     where n.nspname = 'public' and p.prokind = 'f' and p.prorettype <> 'trigger'::regtype and has_function_privilege('authenticated', p.oid, 'execute')`);
  const [ownerEmail] = await f.admin<{ e: string }>('select email as e from auth.users where id = $1', [f.ids.owner]);
  // Sending a connection request to an address is meant to reach its account.
  const reaches = new Set(['send_connection_request']);
  const secrets = [f.ids.owner!, f.drives.lent, f.shares.lent, ownerEmail.e, 'MATRIX-LENT', 'Owner Co', '1 Secret Lane', 'Test User'];
  const value = (name: string, type: string): unknown => {
    if (type === 'uuid[]') return `{${f.drives.lent}}`;
    if (type === 'uuid') {
      if (/share/.test(name)) return f.shares.lent;
      if (/team/.test(name)) return f.team;
      if (/drive|^d$|^p_source|^p_backup_drive|^p_candidate/.test(name)) return f.drives.lent;
      return f.ids.owner;
    }
    if (type === 'text') return /email/.test(name) ? ownerEmail.e : 'x';
    if (type === 'boolean') return true;
    if (type === 'jsonb') return JSON.stringify([{ drive_id: f.drives.lent }]);
    return null;
  };
  const digest = `select md5(string_agg(x, '|' order by x)) as d from (
      select to_jsonb(t)::text as x from public.drive_shares t union all select to_jsonb(t)::text from public.drive_custody t
      union all select to_jsonb(t)::text from public.drive_custody_events t union all select to_jsonb(t)::text from public.hard_drives t
      union all select to_jsonb(t)::text from public.drive_scans t union all select to_jsonb(t)::text from public.team_notifications t
      union all select to_jsonb(t)::text from public.scheduled_returns t union all select to_jsonb(t)::text from public.connections t
      union all select to_jsonb(t)::text from public.drive_backups t union all select to_jsonb(t)::text from public.drive_thumbnails t) all_rows`;
  const problems: string[] = [];
  for (const fn of fns) {
    const args = (fn.types ?? []).map((t, i) => value(fn.args?.[i] ?? '', t));
    const call = `select to_jsonb(x) as j from public.${q(fn.name)}(${args.map((_, i) => `$${i + 1}`).join(', ')}) x`;
    let before = '';
    let after = '';
    const r = await attempt('stranger', async (tx) => {
      await tx.query('reset role');
      before = (await tx.query<{ d: string }>(digest)).rows[0].d;
      await tx.query('set local role authenticated');
      await tx.query('savepoint call');
      let answer = '';
      try {
        answer = JSON.stringify((await tx.query<{ j: unknown }>(call, args)).rows.map((x) => x.j));
      } catch {
        await tx.query('rollback to savepoint call');
      }
      await tx.query('reset role');
      after = (await tx.query<{ d: string }>(digest)).rows[0].d;
      return answer;
    });
    assert.ok(r.ok, `${fn.name}: ${!r.ok && r.message}`);
    if (before !== after && !reaches.has(fn.name)) problems.push(`${fn.name} changed the owner's records`);
    const leaked = secrets.filter((s) => r.value.includes(s));
    if (leaked.length) problems.push(`${fn.name} answered ${leaked.join(', ')}`);
  }
  assert.deepEqual(problems, []);
});
