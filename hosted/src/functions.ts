// Server functions, POSTed as JSON to "/functions/v1/<name>" with the caller's access token.
// Each acts as the caller; what the real service does beyond its answer (mail, carriers,
// provider tokens) is kept here as a record the developer can read.
import { createHash, randomBytes } from 'node:crypto';
import type { Db, Claims } from './db.ts';
import { ApiError } from './http.ts';
import type { Auth } from './auth.ts';
import { buildCertifiedReport } from './report.ts';
import type { Carrier } from './carrier.ts';

/** The longest notes a drive report takes, in characters. */
export const REPORT_NOTES_MAX = 2000;

/** The longest note a return request mails, in characters. */
export const RETURN_NOTE_MAX = 2000;

type Fn = (body: Record<string, unknown>, claims: Claims) => Promise<{ status: number; body: unknown }>;

function signedIn(c: Claims): string {
  if (c.role !== 'authenticated' || !c.sub) throw new ApiError(401, 'not_authenticated', 'Sign in first.');
  return c.sub;
}

export function serverFunctions(db: Db, auth: Auth, carrier: Carrier): Map<string, Fn> {
  const fns = new Map<string, Fn>();
  const outbox = async (email: string, kind: string, link: string) =>
    db.admin((tx) => tx.query('insert into auth.outbox (email, kind, link) values ($1, $2, $3)', [email, kind, link]));

  fns.set('support-create-ticket', async (body, c) => {
    const uid = signedIn(c);
    const r = await db.admin((tx) => tx.query<{ number: number }>(
      'insert into public.support_tickets (user_id, body) values ($1, $2) returning number', [uid, JSON.stringify(body)]));
    return { status: 200, body: { ok: true, shortId: `FC-${String(r.rows[0].number).padStart(5, '0')}` } };
  });

  fns.set('issue-report', async (body, c) => {
    const uid = signedIn(c);
    if (body.kind !== 'drive' || typeof body.driveId !== 'string') return { status: 400, body: { error: 'Only drive reports can be issued.' } };
    if (body.notes !== undefined && body.notes !== null && typeof body.notes !== 'string') return { status: 400, body: { error: 'Notes must be text.' } };
    if (typeof body.notes === 'string' && body.notes.length > REPORT_NOTES_MAX) {
      return { status: 400, body: { error: `Notes can be at most ${REPORT_NOTES_MAX.toLocaleString('en-US')} characters.` } };
    }
    const drive = await db.as(c, (tx) => tx.query<{ id: string; label: string | null; drive_crag_id: string }>(
      'select id, label, drive_crag_id from public.hard_drives where id = $1', [body.driveId])).catch(() => ({ rows: [] }));
    const d = drive.rows[0];
    if (!d) return { status: 404, body: { error: 'That drive is not in your account.' } };
    const now = new Date();
    // The agent opens only files named "FC-DR-*.pdf", so every issued id starts so.
    const reportId = `FC-DR-${now.toISOString().slice(0, 10).replace(/-/g, '')}-${randomBytes(4).toString('hex').toUpperCase()}`;
    // The report the pages build, from the records the caller may read.
    let built: Uint8Array | null;
    try {
      built = await db.as(c, (tx) => buildCertifiedReport(tx, {
        driveId: d.id, userId: uid, reportId, issuedAt: now, notes: typeof body.notes === 'string' ? body.notes : null,
      }));
    } catch (e) {
      console.error(`[issue-report] ${reportId}: ${e instanceof Error ? e.stack ?? e.message : String(e)}`);
      return { status: 503, body: { error: 'The report could not be built on this service. Try again later.' } };
    }
    if (!built) return { status: 404, body: { error: 'That drive is not in your account.' } };
    const pdf = Buffer.from(built);
    const sha256 = createHash('sha256').update(pdf).digest('hex');
    await db.admin(async (tx) => {
      await tx.query(`insert into storage.objects (bucket_id, name, owner, data, size, content_type) values ('reports', $1, $2, $3, $4, 'application/pdf')`,
        [`${d.id}/${reportId}.pdf`, uid, pdf, pdf.length]);
      await tx.query(`insert into public.drive_reports (report_id, drive_id, issued_by, sha256, bytes, storage_path, list_in_account)
                      values ($1, $2, $3, $4, $5, $6, $7)`, [reportId, d.id, uid, sha256, pdf.length, `${d.id}/${reportId}.pdf`, body.listInAccount === true]);
    });
    return { status: 200, body: { report_id: reportId, pdf_base64: pdf.toString('base64'), sha256 } };
  });

  fns.set('mfa-recover', async (body, c) => {
    const uid = signedIn(c);
    const code = String(body.code ?? '');
    const out = await auth.recover(uid, code);
    return { status: out.ok ? 200 : out.reason === 'locked' ? 429 : 400, body: out };
  });

  fns.set('apple-token', async (body, c) => {
    signedIn(c);
    if (typeof body.refresh_token !== 'string' || !body.refresh_token) return { status: 400, body: { error: 'refresh_token is required' } };
    return { status: 200, body: { ok: true } };
  });

  // Mails a connection invitation as the caller: the sender is the caller's own profile (the
  // body's sender fields are not trusted), and only an open invite the caller may send (theirs,
  // or their team's, written with the team's owner as inviter) or a request the caller made.
  fns.set('send-connection-invite', async (body, c) => {
    const uid = signedIn(c);
    const email = String(body.inviteeEmail ?? '').trim().toLowerCase();
    if (!email.includes('@')) return { status: 400, body: { error: 'inviteeEmail is required' } };
    const token = typeof body.token === 'string' && body.token !== '' ? body.token : null;
    const allowed = await db.admin(async (tx) => {
      if (token) {
        const r = await tx.query<{ id: string }>(
          `select i.id from public.connection_invites i left join public.teams t on t.id = i.team_id
           where i.token = $1 and lower(i.invitee_email) = $2 and i.status = 'pending' and i.expires_at > now()
             and ((i.team_id is null and i.inviter_id = $3)
                  or (i.team_id is not null and i.inviter_id = coalesce(t.created_by, $3)
                      and (t.created_by = $3 or exists (select 1 from public.team_members m
                           where m.team_id = i.team_id and m.member_user_id = $3 and m.status = 'active'))))`,
          [token, email, uid]);
        return r.rows.length > 0;
      }
      const r = await tx.query<{ id: string }>(
        `select c.id from public.connections c join auth.users u on u.id = c.recipient_id
         where c.requester_id = $1 and c.status = 'pending' and lower(u.email) = $2`, [uid, email]);
      return r.rows.length > 0;
    });
    if (!allowed) return { status: 403, body: { error: 'There is no invitation from you to that address.' } };
    const sender = await db.admin((tx) => tx.query<{ full_name: string | null; email: string | null }>(
      `select p.full_name, coalesce(p.email, u.email) as email from auth.users u left join public.profiles p on p.id = u.id where u.id = $1`, [uid]));
    const from = sender.rows[0] ?? { full_name: null, email: null };
    await outbox(email, 'connection-invite', JSON.stringify({
      link: token ? `invite:${token}` : 'connection-request', existingUser: !token, senderName: from.full_name, senderEmail: from.email }));
    return { status: 200, body: { ok: true } };
  });

  // Mails the borrower of a running loan that the caller lent (their own drive, or their team's)
  // the owner's ask for the drive back: the sender from the caller's profile, the drive from the
  // record and the caller's note; the address is the loan's, never one from the body.
  fns.set('send-return-request-email', async (body, c) => {
    const uid = signedIn(c);
    const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
    if (typeof body.driveId !== 'string' || !uuid.test(body.driveId) || typeof body.shareId !== 'string' || !uuid.test(body.shareId)) {
      return { status: 400, body: { error: 'driveId and shareId must name a loan.' } };
    }
    if (body.direction !== undefined && body.direction !== 'owner_requests') {
      return { status: 400, body: { error: 'Only the owner\'s request for a drive back is mailed.' } };
    }
    if (body.message !== undefined && body.message !== null && typeof body.message !== 'string') {
      return { status: 400, body: { error: 'The message must be text.' } };
    }
    const loan = (await db.as(c, (tx) => tx.query<{ recipient_id: string | null; contact_id: string | null; label: string | null; drive_crag_id: string | null }>(
      `select s.recipient_id, s.contact_id, h.label, h.drive_crag_id from public.drive_shares s join public.hard_drives h on h.id = s.drive_id
       where s.id = $1 and s.drive_id = $2 and s.returned_at is null and public.drive_owned_by_me(s.drive_id)`,
      [body.shareId, body.driveId]))).rows[0];
    if (!loan) return { status: 403, body: { error: 'That loan is not one of yours.' } };
    const to = (await db.admin((tx) => tx.query<{ email: string | null }>(
      `select coalesce((select email from auth.users where id = $1), (select email from public.contacts where id = $2)) as email`,
      [loan.recipient_id, loan.contact_id]))).rows[0]?.email?.trim();
    if (!to || !to.includes('@')) return { status: 200, body: { ok: true, sent: false } };
    const sender = (await db.admin((tx) => tx.query<{ full_name: string | null; email: string | null }>(
      `select p.full_name, coalesce(p.email, u.email) as email from auth.users u left join public.profiles p on p.id = u.id where u.id = $1`,
      [uid]))).rows[0] ?? { full_name: null, email: null };
    const note = typeof body.message === 'string' ? body.message.trim().slice(0, RETURN_NOTE_MAX) : '';
    const drive = loan.label || loan.drive_crag_id || 'the drive';
    await outbox(to, 'return-request', JSON.stringify({
      driveId: body.driveId, shareId: body.shareId, senderName: sender.full_name, senderEmail: sender.email,
      text: `${sender.full_name || sender.email || 'The owner'} asked for ${drive} back.`, message: note || null,
    }));
    return { status: 200, body: { ok: true, sent: true } };
  });

  // The shipping functions: the stand-in's fake carrier, which refuses unless it is switched on.
  for (const [name, fn] of carrier.functions()) fns.set(name, fn);
  return fns;
}
