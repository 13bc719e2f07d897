// Sign-in: password sign-in and sign-up with e-mail confirmation, refresh, sign-out, provider
// sign-in through a local provider page with the PKCE code exchange, TOTP factors raising a
// session to aal2, and the admin calls of the service key.
import { createHash, randomBytes, randomUUID, scrypt as scryptCb, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';
import type { IncomingMessage, ServerResponse } from 'node:http';
import QRCode from 'qrcode';
import type { Db, Tx, Claims } from './db.ts';
import { ApiError, readJson, sendJson, send, TryLimits } from './http.ts';
import { sign } from './jwt.ts';
import { checkTotp, newSecret } from './totp.ts';
import type { Settings } from './settings.ts';

const scrypt = promisify(scryptCb) as (pw: string, salt: Buffer, len: number) => Promise<Buffer>;

export async function hashPassword(pw: string): Promise<string> {
  const salt = randomBytes(16);
  const key = await scrypt(pw, salt, 32);
  return `scrypt$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function passwordMatches(pw: string, stored: string | null): Promise<boolean> {
  if (!stored) return false;
  const [kind, salt, key] = stored.split('$');
  if (kind !== 'scrypt' || !salt || !key) return false;
  const want = Buffer.from(key, 'base64');
  const got = await scrypt(pw, Buffer.from(salt, 'base64'), want.length);
  return timingSafeEqual(want, got);
}

// A hash no password matches (its key is random), used to spend the same time on unknown addresses.
const DUMMY_HASH = `scrypt$${randomBytes(16).toString('base64')}$${randomBytes(32).toString('base64')}`;

const sha256b64u = (s: string) => createHash('sha256').update(s).digest('base64url');
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

interface UserRow {
  id: string; email: string; encrypted_password: string | null; email_confirmed_at: string | null;
  raw_user_meta_data: Record<string, unknown>; raw_app_meta_data: Record<string, unknown>;
  last_sign_in_at: string | null; created_at: string; updated_at: string; confirmation_sent_at: string | null;
}

const iso = (v: unknown) => (v == null ? null : v instanceof Date ? v.toISOString() : String(v));

/** Wrong passwords taken per account, and per client address, before sign-in pauses. */
const PASSWORD_TRIES = { account: 10, address: 100, windowMs: 15 * 60_000 };
/** Wrong authenticator codes taken per account, and per client address, before verifying pauses. */
const CODE_TRIES = { account: 10, address: 100, windowMs: 5 * 60_000 };

export const INSUFFICIENT_AAL = 'Two-factor verification is required for this account. Enter the code from your authenticator app first.';

export class Auth {
  private readonly passwordTries = new TryLimits(PASSWORD_TRIES.account, PASSWORD_TRIES.address, PASSWORD_TRIES.windowMs);
  private readonly codeTries = new TryLimits(CODE_TRIES.account, CODE_TRIES.address, CODE_TRIES.windowMs);

  constructor(private readonly db: Db, private readonly s: Settings) {}

  /**
   * Whether the caller is a user session below aal2 whose account has a verified factor: such a
   * session may only finish the second step (or sign out, or use a recovery code).
   */
  async secondFactorDue(c: Claims | null): Promise<boolean> {
    if (c?.role !== 'authenticated' || c.aal === 'aal2' || typeof c.sub !== 'string') return false;
    const r = await this.db.admin((tx) => tx.query(
      `select 1 from auth.mfa_factors where user_id = $1 and status = 'verified' limit 1`, [c.sub]));
    return r.rows.length > 0;
  }

  async requireSecondFactor(c: Claims | null): Promise<void> {
    if (await this.secondFactorDue(c)) throw new ApiError(403, 'insufficient_aal', INSUFFICIENT_AAL);
  }

  // ------------------------------------------------------------ users and sessions

  private async user(tx: Tx, id: string): Promise<UserRow> {
    const r = await tx.query<UserRow>('select * from auth.users where id = $1', [id]);
    if (!r.rows[0]) throw new ApiError(404, 'user_not_found', 'User not found');
    return r.rows[0];
  }

  async userJson(tx: Tx, id: string): Promise<Record<string, unknown>> {
    const u = await this.user(tx, id);
    const ids = await tx.query<Record<string, unknown>>(
      'select id, user_id, provider, provider_id, identity_data, last_sign_in_at, created_at, updated_at from auth.identities where user_id = $1 order by created_at', [id]);
    const factors = await tx.query<Record<string, unknown>>(
      `select id, friendly_name, factor_type, status, created_at, updated_at from auth.mfa_factors where user_id = $1 order by created_at`, [id]);
    return {
      id: u.id, aud: 'authenticated', role: 'authenticated', email: u.email, phone: '',
      email_confirmed_at: iso(u.email_confirmed_at), confirmed_at: iso(u.email_confirmed_at),
      confirmation_sent_at: iso(u.confirmation_sent_at), last_sign_in_at: iso(u.last_sign_in_at),
      app_metadata: u.raw_app_meta_data, user_metadata: u.raw_user_meta_data,
      identities: ids.rows.map((i) => ({ ...i, identity_id: i.id, id: i.provider_id, email: u.email,
        last_sign_in_at: iso(i.last_sign_in_at), created_at: iso(i.created_at), updated_at: iso(i.updated_at) })),
      factors: factors.rows.map((f) => ({ ...f, created_at: iso(f.created_at), updated_at: iso(f.updated_at) })),
      created_at: iso(u.created_at), updated_at: iso(u.updated_at), is_anonymous: false,
    };
  }

  private async issue(tx: Tx, sessionId: string, extra: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
    const sess = (await tx.query<{ user_id: string; aal: string; amr: unknown[]; provider: string }>(
      'select user_id, aal, amr, provider from auth.sessions where id = $1', [sessionId])).rows[0];
    const u = await this.user(tx, sess.user_id);
    const now = Math.floor(Date.now() / 1000);
    const exp = now + this.s.jwtExpirySeconds;
    const access = sign({
      aud: 'authenticated', exp, iat: now, iss: `${this.s.publicUrl}/auth/v1`, sub: u.id, email: u.email, phone: '',
      app_metadata: u.raw_app_meta_data, user_metadata: u.raw_user_meta_data, role: 'authenticated',
      aal: sess.aal, amr: sess.amr, session_id: sessionId, is_anonymous: false,
    }, this.s.jwtSecret);
    const refresh = randomBytes(24).toString('base64url');
    await tx.query('insert into auth.refresh_tokens (token, session_id) values ($1, $2)', [refresh, sessionId]);
    return {
      access_token: access, token_type: 'bearer', expires_in: this.s.jwtExpirySeconds, expires_at: exp,
      refresh_token: refresh, user: await this.userJson(tx, u.id), ...extra,
    };
  }

  private async newSession(tx: Tx, userId: string, method: string, provider: string, extra: Record<string, unknown> = {}) {
    const amr = [{ method, timestamp: Math.floor(Date.now() / 1000) }];
    const id = randomUUID();
    await tx.query('insert into auth.sessions (id, user_id, aal, amr, provider) values ($1, $2, $3, $4, $5)',
      [id, userId, 'aal1', JSON.stringify(amr), provider]);
    await tx.query('update auth.users set last_sign_in_at = now() where id = $1', [userId]);
    await tx.query('update auth.identities set last_sign_in_at = now() where user_id = $1 and provider = $2', [userId, provider]);
    return this.issue(tx, id, extra);
  }

  // ------------------------------------------------------------ accounts

  /** Creates an account (confirmed or waiting for its confirmation link). */
  async createUser(tx: Tx, email: string, password: string | null, meta: Record<string, unknown>, confirmed: boolean, provider = 'email') {
    const id = randomUUID();
    await tx.query(
      `insert into auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data, raw_app_meta_data, confirmation_token, confirmation_sent_at)
       values ($1, $2, $3, case when $4 then now() end, $5, $6, $7, case when $4 then null else now() end)`,
      [id, email, password === null ? null : await hashPassword(password), confirmed, JSON.stringify(meta),
        JSON.stringify({ provider, providers: [provider] }), confirmed ? null : randomBytes(20).toString('hex')]);
    await tx.query(`insert into auth.identities (user_id, provider, provider_id, identity_data) values ($1, $2, $3, $4)`,
      [id, provider, provider === 'email' ? id : `${provider}-${id}`, JSON.stringify({ sub: id, email, email_verified: confirmed })]);
    return id;
  }

  private async sendConfirmation(tx: Tx, userId: string, redirectTo: string | null) {
    const u = (await tx.query<{ email: string; confirmation_token: string }>(
      `update auth.users set confirmation_token = coalesce(confirmation_token, $2), confirmation_sent_at = now() where id = $1
       returning email, confirmation_token`, [userId, randomBytes(20).toString('hex')])).rows[0];
    const link = `${this.s.publicUrl}/auth/v1/verify?token=${u.confirmation_token}&type=signup`
      + (redirectTo ? `&redirect_to=${encodeURIComponent(redirectTo)}` : '');
    await tx.query('insert into auth.outbox (email, kind, link) values ($1, $2, $3)', [u.email, 'signup', link]);
  }

  // ------------------------------------------------------------ the HTTP side

  async handle(req: IncomingMessage, res: ServerResponse, path: string, url: URL, claims: Claims | null): Promise<void> {
    const m = req.method ?? 'GET';
    if (m === 'GET' && path === 'authorize') return this.authorize(res, url);
    if (m === 'POST' && path === 'provider/consent') return this.providerConsent(req, res);
    if (m === 'GET' && path === 'verify') return this.verifyLink(res, url);
    if (m === 'GET' && path === 'settings') {
      return sendJson(res, 200, { external: { email: true, google: true, apple: true }, disable_signup: false, mailer_autoconfirm: false });
    }
    if (m === 'GET' && path === 'health') return sendJson(res, 200, { name: 'GoTrue', description: 'local stand-in' });
    const body = (m === 'GET' || m === 'DELETE' ? undefined : await readJson(req)) as Record<string, unknown> | undefined;
    const b = body ?? {};
    const address = req.socket.remoteAddress ?? '';
    if (m === 'POST' && path === 'token') return sendJson(res, 200, await this.token(url.searchParams.get('grant_type'), b, address));
    if (m === 'POST' && path === 'signup') return sendJson(res, 200, await this.signup(b, url.searchParams.get('redirect_to')));
    if (m === 'POST' && path === 'resend') return sendJson(res, 200, await this.resend(b, url.searchParams.get('redirect_to')));
    if (m === 'POST' && path === 'verify') return sendJson(res, 200, await this.verifyOtp(b));
    if (path.startsWith('admin/')) return this.admin(req, res, m, path.slice(6), b, claims);
    const me = claims?.role === 'authenticated' && typeof claims.sub === 'string' ? claims : null;
    if (!me) throw new ApiError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    if (m === 'POST' && path === 'logout') return this.logout(res, me, url.searchParams.get('scope') ?? 'global');
    if (m === 'GET' && path === 'user') return sendJson(res, 200, await this.db.admin((tx) => this.userJson(tx, me.sub!)));
    if (m === 'PUT' && path === 'user') return sendJson(res, 200, await this.updateUser(me, b));
    if (m === 'POST' && path === 'factors') return sendJson(res, 200, await this.enroll(me, b));
    const fm = /^factors\/([0-9a-f-]{36})(?:\/(challenge|verify))?$/.exec(path);
    if (fm) {
      if (m === 'POST' && fm[2] === 'challenge') return sendJson(res, 200, await this.challenge(me, fm[1]));
      if (m === 'POST' && fm[2] === 'verify') return sendJson(res, 200, await this.verifyFactor(me, fm[1], b, address));
      if (m === 'DELETE' && !fm[2]) return sendJson(res, 200, await this.unenroll(me, fm[1]));
    }
    throw new ApiError(404, 'not_found', `Not found: ${m} /auth/v1/${path}`);
  }

  private async token(grant: string | null, b: Record<string, unknown>, address: string) {
    if (grant === 'password') {
      const email = String(b.email ?? '').trim().toLowerCase();
      const password = String(b.password ?? '');
      const right = this.passwordTries.begin(email, address);
      return this.db.admin(async (tx) => {
        const u = (await tx.query<UserRow>('select * from auth.users where lower(email) = $1', [email])).rows[0];
        // An unknown address costs the same hash as a known one.
        const ok = await passwordMatches(password, u?.encrypted_password ?? DUMMY_HASH);
        if (!u || !ok) throw new ApiError(400, 'invalid_credentials', 'Invalid login credentials');
        right();
        if (!u.email_confirmed_at) throw new ApiError(400, 'email_not_confirmed', 'Email not confirmed');
        return this.newSession(tx, u.id, 'password', 'email');
      });
    }
    if (grant === 'refresh_token') {
      const token = String(b.refresh_token ?? '');
      return this.db.admin(async (tx) => {
        const r = (await tx.query<{ session_id: string; revoked: boolean; reusable: boolean }>(
          `select session_id, revoked, coalesce(revoked_at > now() - make_interval(secs => $2), false) as reusable
           from auth.refresh_tokens where token = $1 for update`, [token, this.s.refreshReuseSeconds])).rows[0];
        if (!r || (r.revoked && !r.reusable)) throw new ApiError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        if (!r.revoked) await tx.query('update auth.refresh_tokens set revoked = true, revoked_at = now() where token = $1', [token]);
        await tx.query('update auth.sessions set refreshed_at = now() where id = $1', [r.session_id]);
        return this.issue(tx, r.session_id);
      });
    }
    if (grant === 'pkce') {
      const code = String(b.auth_code ?? '');
      const verifier = String(b.code_verifier ?? '');
      return this.db.admin(async (tx) => {
        const f = (await tx.query<{ id: string; code_challenge: string; code_challenge_method: string; user_id: string; provider: string; provider_refresh_token: string | null; created_at: Date | string }>(
          'delete from auth.flow_state where auth_code = $1 returning *', [code])).rows[0];
        if (!f || !f.user_id) throw new ApiError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
        if (Date.now() - new Date(f.created_at).getTime() > 5 * 60_000) throw new ApiError(400, 'flow_state_expired', 'invalid flow state, flow state has expired');
        const want = f.code_challenge_method.toLowerCase() === 'plain' ? verifier : sha256b64u(verifier);
        if (!verifier || want !== f.code_challenge) throw new ApiError(400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
        const extra = f.provider_refresh_token ? { provider_token: randomBytes(16).toString('hex'), provider_refresh_token: f.provider_refresh_token } : {};
        return this.newSession(tx, f.user_id, f.provider === 'email' ? 'otp' : 'oauth', f.provider, extra);
      });
    }
    throw new ApiError(400, 'unsupported_grant_type', `Unsupported grant type: ${grant}`);
  }

  private async signup(b: Record<string, unknown>, redirectTo: string | null) {
    const email = String(b.email ?? '').trim().toLowerCase();
    const password = String(b.password ?? '');
    if (!EMAIL.test(email)) throw new ApiError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    if (password.length < 6) throw new ApiError(422, 'weak_password', 'Password should be at least 6 characters.');
    const meta = (b.data && typeof b.data === 'object') ? b.data as Record<string, unknown> : {};
    return this.db.admin(async (tx) => {
      const existing = (await tx.query<{ id: string }>('select id from auth.users where lower(email) = $1', [email])).rows[0];
      if (existing) {
        // As the service does, an existing address answers a user without identities.
        const u = await this.userJson(tx, existing.id);
        return { ...u, identities: [] };
      }
      const id = await this.createUser(tx, email, password, meta, this.s.autoConfirm);
      if (this.s.autoConfirm) return this.newSession(tx, id, 'password', 'email');
      await this.sendConfirmation(tx, id, redirectTo);
      return this.userJson(tx, id);
    });
  }

  private async resend(b: Record<string, unknown>, redirectTo: string | null) {
    const email = String(b.email ?? '').trim().toLowerCase();
    if (b.type !== 'signup') throw new ApiError(400, 'validation_failed', 'Only sign-up confirmations can be resent');
    await this.db.admin(async (tx) => {
      const u = (await tx.query<{ id: string; email_confirmed_at: unknown }>('select id, email_confirmed_at from auth.users where lower(email) = $1', [email])).rows[0];
      if (u && !u.email_confirmed_at) await this.sendConfirmation(tx, u.id, redirectTo);
    });
    return {};
  }

  private async confirm(tx: Tx, token: string): Promise<string> {
    const u = (await tx.query<{ id: string }>(
      `update auth.users set email_confirmed_at = now(), confirmation_token = null where confirmation_token = $1 returning id`, [token])).rows[0];
    if (!u) throw new ApiError(403, 'otp_expired', 'Email link is invalid or has expired');
    await tx.query(`update auth.identities set identity_data = identity_data || '{"email_verified":true}' where user_id = $1`, [u.id]);
    return u.id;
  }

  private async verifyLink(res: ServerResponse, url: URL) {
    const token = url.searchParams.get('token') ?? '';
    const redirect = this.safeRedirect(url.searchParams.get('redirect_to'));
    try {
      await this.db.admin((tx) => this.confirm(tx, token));
      if (redirect) return send(res, 303, undefined, { location: redirect });
      return send(res, 200, '<!doctype html><title>Confirmed</title><p>Your e-mail address is confirmed. You can sign in now.</p>',
        { 'content-type': 'text/html; charset=utf-8' });
    } catch (e) {
      if (e instanceof ApiError && redirect) {
        return send(res, 303, undefined, { location: `${redirect}#error=access_denied&error_code=${e.code}&error_description=${encodeURIComponent(e.message)}` });
      }
      throw e;
    }
  }

  private async verifyOtp(b: Record<string, unknown>) {
    const token = String(b.token_hash ?? b.token ?? '');
    return this.db.admin(async (tx) => {
      const id = await this.confirm(tx, token);
      return this.newSession(tx, id, 'otp', 'email');
    });
  }

  private async logout(res: ServerResponse, me: Claims, scope: string) {
    await this.db.admin(async (tx) => {
      if (scope === 'global') await tx.query('delete from auth.sessions where user_id = $1', [me.sub]);
      else if (scope === 'others') await tx.query('delete from auth.sessions where user_id = $1 and id <> $2', [me.sub, me.session_id]);
      else await tx.query('delete from auth.sessions where id = $1', [me.session_id]);
    });
    send(res, 204);
  }

  private async updateUser(me: Claims, b: Record<string, unknown>) {
    await this.requireSecondFactor(me);
    return this.db.admin(async (tx) => {
      if (b.data && typeof b.data === 'object') {
        await tx.query('update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() where id = $1', [me.sub, JSON.stringify(b.data)]);
      }
      if (typeof b.password === 'string') {
        if (b.password.length < 6) throw new ApiError(422, 'weak_password', 'Password should be at least 6 characters.');
        await tx.query('update auth.users set encrypted_password = $2, updated_at = now() where id = $1', [me.sub, await hashPassword(b.password)]);
      }
      return this.userJson(tx, me.sub!);
    });
  }

  // ------------------------------------------------------------ provider sign-in (PKCE)

  /** Only loopback addresses and the configured site may receive codes. */
  private safeRedirect(to: string | null): string | null {
    if (!to) return null;
    let u: URL;
    try { u = new URL(to); } catch { return null; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    if (['localhost', '127.0.0.1', '[::1]'].includes(u.hostname)) return u.toString();
    if (this.s.siteUrl && u.origin === new URL(this.s.siteUrl).origin) return u.toString();
    return null;
  }

  private authorize(res: ServerResponse, url: URL) {
    const provider = url.searchParams.get('provider') ?? '';
    if (!['google', 'apple'].includes(provider)) throw new ApiError(400, 'validation_failed', 'Unsupported provider: Provider is not enabled');
    const challenge = url.searchParams.get('code_challenge');
    const method = url.searchParams.get('code_challenge_method') ?? 'plain';
    if (!challenge) throw new ApiError(400, 'validation_failed', 'PKCE flow requires code_challenge');
    const redirect = this.safeRedirect(url.searchParams.get('redirect_to')) ?? this.s.siteUrl;
    send(res, 200, this.providerPage(provider, challenge, method, redirect ?? '', '', null), { 'content-type': 'text/html; charset=utf-8' });
  }

  /** The local provider's sign-in page; `refusal` is shown above the form after a failed try. */
  private providerPage(provider: string, challenge: string, method: string, redirect: string, email: string, refusal: string | null): string {
    const name = provider === 'apple' ? 'Apple' : 'Google';
    const esc = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
    return `<!doctype html><meta charset="utf-8"><title>Sign in with ${name} (local)</title>
<h1>Sign in with ${name}</h1><p>Local stand-in of the provider's page.</p>
${refusal ? `<p id="refusal" role="alert">${esc(refusal)}</p>` : ''}
<form method="post" action="${esc(this.s.publicUrl)}/auth/v1/provider/consent">
<input type="hidden" name="provider" value="${esc(provider)}">
<input type="hidden" name="code_challenge" value="${esc(challenge)}">
<input type="hidden" name="code_challenge_method" value="${esc(method)}">
<input type="hidden" name="redirect_to" value="${esc(redirect)}">
<label>E-mail <input type="email" name="email" required autofocus value="${esc(email)}"></label>
<label>Password <input type="password" name="password" autocomplete="current-password"></label>
<button type="submit">Continue</button></form>`;
  }

  /**
   * The local provider page's answer. As a real provider authenticates its user, an account that
   * has a password is signed in only with it (wrong tries count as password sign-ins do); a new
   * address gets an account only where sign-ups need no confirmation. Then back with a code.
   */
  private async providerConsent(req: IncomingMessage, res: ServerResponse) {
    const b = (await readJson(req) ?? {}) as Record<string, string>;
    const email = String(b.email ?? '').trim().toLowerCase();
    const password = String(b.password ?? '');
    const provider = b.provider === 'apple' ? 'apple' : 'google';
    const redirect = this.safeRedirect(b.redirect_to);
    if (!EMAIL.test(email) || !b.code_challenge || !redirect) throw new ApiError(400, 'validation_failed', 'Missing e-mail, challenge or redirect address');
    const method = String(b.code_challenge_method ?? 'plain');
    const refuse = (status: number, text: string) => send(res, status,
      this.providerPage(provider, b.code_challenge, method, redirect, email, text), { 'content-type': 'text/html; charset=utf-8' });
    let right: () => void;
    try {
      right = this.passwordTries.begin(email, req.socket.remoteAddress ?? '');
    } catch (e) {
      if (e instanceof ApiError) return refuse(e.status, e.message);
      throw e;
    }
    const code = randomUUID();
    const refusal = await this.db.admin(async (tx) => {
      const u = (await tx.query<{ id: string; encrypted_password: string | null }>(
        'select id, encrypted_password from auth.users where lower(email) = $1', [email])).rows[0];
      let id = u?.id;
      if (!u) {
        if (!this.s.autoConfirm) return 'No account uses that address. Create the account first.';
        id = await this.createUser(tx, email, null, {}, true, provider);
      } else {
        if (u.encrypted_password !== null && !(await passwordMatches(password, u.encrypted_password))) return 'Wrong e-mail or password.';
        await tx.query(`insert into auth.identities (user_id, provider, provider_id, identity_data) values ($1, $2, $3, $4)
                        on conflict (provider, provider_id) do nothing`, [id, provider, `${provider}-${id}`, JSON.stringify({ sub: id, email })]);
        await tx.query(`update auth.users set raw_app_meta_data = jsonb_set(raw_app_meta_data, '{providers}',
                          (select to_jsonb(array_agg(distinct p)) from (select jsonb_array_elements_text(raw_app_meta_data->'providers') p union select $2) x))
                        where id = $1`, [id, provider]);
      }
      await tx.query(`insert into auth.flow_state (auth_code, code_challenge, code_challenge_method, user_id, provider, provider_refresh_token)
                      values ($1, $2, $3, $4, $5, $6)`,
        [code, b.code_challenge, method, id, provider, provider === 'apple' ? randomBytes(16).toString('hex') : null]);
      return null;
    });
    if (refusal?.startsWith('Wrong')) return refuse(401, refusal);
    right();
    if (refusal) return refuse(403, refusal);
    const u = new URL(redirect);
    u.searchParams.set('code', code);
    send(res, 303, undefined, { location: u.toString() });
  }

  // ------------------------------------------------------------ two-factor

  private async enroll(me: Claims, b: Record<string, unknown>) {
    if ((b.factor_type ?? 'totp') !== 'totp') throw new ApiError(422, 'mfa_factor_type_not_supported', 'Only TOTP factors are supported');
    // A new factor verified at aal1 would raise the session without the account's own factor.
    await this.requireSecondFactor(me);
    const secret = newSecret();
    const friendly = typeof b.friendly_name === 'string' ? b.friendly_name : null;
    const issuer = typeof b.issuer === 'string' && b.issuer ? b.issuer : 'Fennel Crag';
    return this.db.admin(async (tx) => {
      const email = (await this.user(tx, me.sub!)).email;
      const id = (await tx.query<{ id: string }>(
        `insert into auth.mfa_factors (user_id, friendly_name, factor_type, secret) values ($1, $2, 'totp', $3) returning id`,
        [me.sub, friendly, secret])).rows[0].id;
      const uri = `otpauth://totp/${encodeURIComponent(issuer)}:${encodeURIComponent(email)}?secret=${secret}&issuer=${encodeURIComponent(issuer)}`;
      const svg = await QRCode.toString(uri, { type: 'svg' });
      return { id, type: 'totp', friendly_name: friendly, totp: { qr_code: svg, secret, uri } };
    });
  }

  private async factorOf(tx: Tx, me: Claims, factorId: string) {
    const f = (await tx.query<{ id: string; secret: string; status: string }>(
      'select id, secret, status from auth.mfa_factors where id = $1 and user_id = $2', [factorId, me.sub])).rows[0];
    if (!f) throw new ApiError(404, 'mfa_factor_not_found', 'Factor not found');
    return f;
  }

  private async challenge(me: Claims, factorId: string) {
    return this.db.admin(async (tx) => {
      await this.factorOf(tx, me, factorId);
      const c = (await tx.query<{ id: string }>('insert into auth.mfa_challenges (factor_id) values ($1) returning id', [factorId])).rows[0];
      return { id: c.id, type: 'totp', expires_at: Math.floor(Date.now() / 1000) + 300 };
    });
  }

  private async verifyFactor(me: Claims, factorId: string, b: Record<string, unknown>, address: string) {
    const right = this.codeTries.begin(String(me.sub), address);
    return this.db.admin(async (tx) => {
      const f = await this.factorOf(tx, me, factorId);
      const c = (await tx.query<{ id: string; created_at: Date | string; verified_at: unknown }>(
        'select id, created_at, verified_at from auth.mfa_challenges where id = $1 and factor_id = $2', [String(b.challenge_id ?? ''), factorId])).rows[0];
      if (!c || c.verified_at || Date.now() - new Date(c.created_at).getTime() > 300_000) {
        throw new ApiError(422, 'mfa_challenge_expired', 'MFA challenge has expired or is invalid');
      }
      if (!checkTotp(f.secret, String(b.code ?? ''))) throw new ApiError(422, 'mfa_verification_failed', 'Invalid TOTP code entered');
      right();
      await tx.query('update auth.mfa_challenges set verified_at = now() where id = $1', [c.id]);
      await tx.query(`update auth.mfa_factors set status = 'verified', updated_at = now() where id = $1`, [f.id]);
      const amr = [{ method: 'totp', timestamp: Math.floor(Date.now() / 1000) }];
      await tx.query(`update auth.sessions set aal = 'aal2', amr = $2::jsonb || amr where id = $1`, [me.session_id, JSON.stringify(amr)]);
      return this.issue(tx, String(me.session_id));
    });
  }

  private async unenroll(me: Claims, factorId: string) {
    if (me.aal !== 'aal2') {
      const verified = await this.db.admin(async (tx) => (await this.factorOf(tx, me, factorId)).status === 'verified');
      if (verified) throw new ApiError(403, 'insufficient_aal', 'AAL2 required to unenroll verified factor');
    }
    await this.db.admin((tx) => tx.query('delete from auth.mfa_factors where id = $1 and user_id = $2', [factorId, me.sub]));
    return { id: factorId };
  }

  /** One-time recovery: a valid code removes the account's factors. Five wrong codes lock it for 15 minutes. */
  async recover(userId: string, code: string): Promise<{ ok: boolean; reason?: string; retryAfterSeconds?: number }> {
    return this.db.admin(async (tx) => {
      const recent = (await tx.query<{ n: number; first: Date | string | null }>(
        `select count(*)::int as n, min(at) as first from auth.mfa_recovery_attempts where user_id = $1 and at > now() - interval '15 minutes'`, [userId])).rows[0];
      if (recent.n >= 5) {
        const left = 900 - Math.floor((Date.now() - new Date(recent.first!).getTime()) / 1000);
        return { ok: false, reason: 'locked', retryAfterSeconds: Math.max(1, left) };
      }
      const codes = (await tx.query<{ n: number }>('select count(*)::int as n from auth.mfa_recovery_codes where user_id = $1 and used_at is null', [userId])).rows[0];
      if (codes.n === 0) return { ok: false, reason: 'no_codes' };
      const hash = createHash('sha256').update(code.toUpperCase().replace(/[^A-Z0-9]/g, '')).digest('hex');
      const used = await tx.query('update auth.mfa_recovery_codes set used_at = now() where user_id = $1 and code_hash = $2 and used_at is null returning 1', [userId, hash]);
      if (used.rows.length === 0) {
        await tx.query('insert into auth.mfa_recovery_attempts (user_id) values ($1)', [userId]);
        return { ok: false, reason: 'invalid' };
      }
      await tx.query('delete from auth.mfa_factors where user_id = $1', [userId]);
      await tx.query('delete from auth.mfa_recovery_attempts where user_id = $1', [userId]);
      return { ok: true };
    });
  }

  // ------------------------------------------------------------ admin (service key only)

  private async admin(_req: IncomingMessage, res: ServerResponse, m: string, path: string, b: Record<string, unknown>, claims: Claims | null) {
    if (claims?.role !== 'service_role') throw new ApiError(403, 'not_admin', 'User not allowed');
    if (m === 'POST' && path === 'users') {
      const email = String(b.email ?? '').trim().toLowerCase();
      if (!EMAIL.test(email)) throw new ApiError(400, 'validation_failed', 'Unable to validate email address: invalid format');
      const user = await this.db.admin(async (tx) => {
        const exists = (await tx.query('select 1 from auth.users where lower(email) = $1', [email])).rows.length > 0;
        if (exists) throw new ApiError(422, 'email_exists', 'A user with this email address has already been registered');
        const meta = (b.user_metadata && typeof b.user_metadata === 'object') ? b.user_metadata as Record<string, unknown> : {};
        const id = await this.createUser(tx, email, typeof b.password === 'string' ? b.password : null, meta, b.email_confirm === true);
        return this.userJson(tx, id);
      });
      return sendJson(res, 200, user);
    }
    const um = /^users\/([0-9a-f-]{36})$/.exec(path);
    if (um && m === 'GET') return sendJson(res, 200, await this.db.admin((tx) => this.userJson(tx, um[1])));
    if (um && m === 'PUT') {
      // Only the service key sets app metadata (roles); a user's own update reaches user metadata alone.
      return sendJson(res, 200, await this.db.admin(async (tx) => {
        if (b.app_metadata && typeof b.app_metadata === 'object')
          await tx.query('update auth.users set raw_app_meta_data = raw_app_meta_data || $2 where id = $1', [um[1], JSON.stringify(b.app_metadata)]);
        if (b.user_metadata && typeof b.user_metadata === 'object')
          await tx.query('update auth.users set raw_user_meta_data = raw_user_meta_data || $2 where id = $1', [um[1], JSON.stringify(b.user_metadata)]);
        return this.userJson(tx, um[1]);
      }));
    }
    if (um && m === 'DELETE') {
      await this.db.admin((tx) => tx.query('delete from auth.users where id = $1', [um[1]]));
      return sendJson(res, 200, {});
    }
    throw new ApiError(404, 'not_found', `Not found: ${m} /auth/v1/admin/${path}`);
  }
}
