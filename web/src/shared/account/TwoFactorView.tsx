// The two-factor step of both windows: a 6-digit code from the authenticator, or a one-time
// recovery code that turns two-factor authentication off.
import { useEffect, useRef, useState } from "react";
import { notifyUser } from "../frame/notifier";
import { supportEmail, webAppHost } from "../frame/site";
import { signOut } from "../hosted/session";
import { mfaErrorText, normaliseRecoveryCode, useRecoveryCode, verifyTotpCode } from "./mfa";
import { Field, TextInput } from "../ui";

export const onlyDigits = (typed: string): string => typed.replace(/\D/g, "").slice(0, 6);

function CodeMode({ email, onRecovery }: { email: string | null; onRecovery: () => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const running = useRef(false);
  const last = useRef<{ code: string; failed: boolean } | null>(null);
  useEffect(() => field.current?.focus(), []);

  const submit = async (c: string) => {
    if (c.length !== 6 || running.current) return;
    if (last.current && last.current.code === c && !last.current.failed) return;
    running.current = true;
    last.current = { code: c, failed: false };
    setBusy(true);
    setError(null);
    try {
      await verifyTotpCode(c);
    } catch (e) {
      last.current = { code: c, failed: true };
      setCode("");
      setError(mfaErrorText(e instanceof Error ? e.message : String(e ?? "")));
      field.current?.focus();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <form
      className="acct-view"
      data-testid="two-factor-view"
      onSubmit={(e) => {
        e.preventDefault();
        void submit(code);
      }}
    >
      <h1>Two-factor authentication</h1>
      <p className="acct-sub">Enter the 6-digit code from your authenticator app{email ? ` for ${email}` : ""}.</p>
      <Field label="Authentication code">
        <TextInput
          ref={field}
          aria-label="Authentication code"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123456"
          maxLength={6}
          value={code}
          onChange={(e) => {
            const c = onlyDigits(e.target.value);
            setCode(c);
            if (c.length === 6) void submit(c);
          }}
        />
      </Field>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="acct-primary" disabled={code.length !== 6 || busy}>
        {busy ? "Checking…" : "Verify"}
      </button>
      <button type="button" className="acct-link" onClick={onRecovery}>
        Lost your authenticator? Use a recovery code
      </button>
    </form>
  );
}

function RecoveryMode({ onBack }: { onBack: () => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const normal = normaliseRecoveryCode(code);
  const host = webAppHost();

  const submit = async () => {
    if (normal.length !== 10 || busy) return;
    setBusy(true);
    setError(null);
    // eslint-disable-next-line react-hooks/rules-of-hooks -- useRecoveryCode is a service call (it spends a recovery code), not a hook
    const out = await useRecoveryCode(normal, supportEmail());
    setBusy(false);
    if (!out.ok) {
      setError(out.text);
      return;
    }
    void notifyUser({
      level: "important",
      tone: "warning",
      title: "Two-factor authentication turned off",
      body: `A recovery code was used. Set it up again from Account → Security on ${host} when you have a new device.`,
      toast: "Two-factor authentication turned off. A recovery code was used.",
    });
    setDone(true);
  };

  if (done)
    return (
      <div className="acct-view" data-testid="two-factor-recovered">
        <h1>You're back in</h1>
        <p className="acct-sub">
          Two-factor authentication is now off for this account. Set it up again from Account → Security on {host} when you have a new
          device.
        </p>
      </div>
    );
  return (
    <form
      className="acct-view"
      data-testid="two-factor-recovery"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1>Use a recovery code</h1>
      <p className="acct-sub">
        Enter one of the recovery codes you saved when you turned on two-factor authentication. This turns it off so you can set up a new
        device.
      </p>
      <Field label="Recovery code">
        <TextInput
          ref={field}
          aria-label="Recovery code"
          placeholder="XXXXX-XXXXX"
          style={{ textTransform: "uppercase" }}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
      </Field>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="acct-primary" disabled={normal.length !== 10 || busy}>
        {busy ? "Checking…" : "Use recovery code"}
      </button>
      <button type="button" className="acct-link" onClick={onBack}>
        Back to authenticator code
      </button>
    </form>
  );
}

export function TwoFactorView({ email }: { email: string | null }) {
  const [mode, setMode] = useState<"code" | "recovery">("code");
  return (
    <div className="acct-shell-body">
      {mode === "code" ? (
        <CodeMode email={email} onRecovery={() => setMode("recovery")} />
      ) : (
        <RecoveryMode onBack={() => setMode("code")} />
      )}
      <button type="button" className="acct-link acct-signout" onClick={() => void signOut().catch(() => {})}>
        Sign out
      </button>
    </div>
  );
}
