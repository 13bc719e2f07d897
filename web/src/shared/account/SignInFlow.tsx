// The popover's sign-in views: sign in with e-mail and password or a provider, create an
// account, and wait for the e-mail confirmation of a new account.
import { useEffect, useRef, useState } from "react";
import { HostedError } from "../hosted/errors";
import { resendSignupConfirmation, signInWithPassword, signUp } from "../hosted/session";
import { readKey, removeKey, writeKey } from "../frame/storage";
import { openWebAppPage, webAppUrl } from "../frame/site";
import { errorText } from "../shell/errorText";
import { startOAuthSignIn, type Provider } from "./oauth";
import { passwordRules, passwordStrength, strengthColour } from "./password";
import { TOS_VERSION } from "./tos";
import { Field, TextInput } from "../ui";

export const PENDING_SIGNUP_KEY = "fc_pending_signup_email";
const SAMPLE_EMAIL = "you@studio.com";
const confirmRedirect = () => webAppUrl() + "/auth/callback";

type Busy = null | "password" | "google" | "apple" | "create";

function ProviderButtons({ busy, onStart }: { busy: Busy; onStart: (p: Provider) => void }) {
  const any = busy !== null;
  return (
    <div className="acct-providers">
      <button type="button" className="acct-provider" disabled={any} onClick={() => onStart("apple")}>
        {busy === "apple" ? "Connecting…" : "Continue with Apple"}
      </button>
      <button type="button" className="acct-provider" disabled={any} onClick={() => onStart("google")}>
        {busy === "google" ? "Connecting…" : "Continue with Google"}
      </button>
    </div>
  );
}

function useProviderSignIn(setBusy: (b: Busy) => void, setError: (e: string | null) => void) {
  return (p: Provider) => {
    setBusy(p);
    setError(null);
    void startOAuthSignIn(p).then((err) => {
      if (err !== null) {
        setError(err);
        setBusy(null);
      }
      // on success the session change replaces the view; the buttons stay busy
    });
  };
}

function SignInView({ initialEmail, onCreate }: { initialEmail: string; onCreate: (email: string) => void }) {
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const startProvider = useProviderSignIn(setBusy, setError);
  const submitBlocked = busy === "password" || busy === "google" || email === "" || password === "";

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (submitBlocked) return;
    setBusy("password");
    setError(null);
    try {
      await signInWithPassword(email, password);
      removeKey(PENDING_SIGNUP_KEY);
    } catch (err) {
      setError(errorText(err instanceof HostedError ? err.message : err));
      setBusy(null);
    }
  };

  return (
    <form className="acct-view" data-testid="sign-in-view" onSubmit={(e) => void submit(e)}>
      <h1>Welcome</h1>
      <p className="acct-sub">Sign in to get started.</p>
      <Field label="Email">
        <TextInput
          type="email"
          aria-label="Email"
          autoComplete="username"
          placeholder={SAMPLE_EMAIL}
          autoFocus
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
      </Field>
      <Field label="Password">
        <TextInput
          type="password"
          aria-label="Password"
          autoComplete="current-password"
          placeholder="••••••••"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </Field>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="acct-primary" disabled={submitBlocked}>
        {busy === "password" ? "Signing in…" : "Sign In"}
      </button>
      <div className="acct-or">or</div>
      <ProviderButtons busy={busy} onStart={startProvider} />
      <p className="acct-switch">
        Don't have an account?{" "}
        <button type="button" className="acct-link" onClick={() => onCreate(email.trim())}>
          Create one
        </button>
      </p>
    </form>
  );
}

function CreateAccountView({
  initialEmail,
  onSignIn,
  onPending,
}: {
  initialEmail: string;
  onSignIn: (email: string) => void;
  onPending: (email: string, password: string) => void;
}) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [agreed, setAgreed] = useState(false);
  const [news, setNews] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const startProvider = useProviderSignIn(setBusy, setError);
  const strength = passwordStrength(password);
  const ready = name.trim() !== "" && email.trim() !== "" && strength === passwordRules.length && agreed;
  const disabled = !ready || busy === "create" || busy === "google";

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (disabled) return;
    setBusy("create");
    setError(null);
    const trimmed = email.trim();
    const metadata: Record<string, unknown> = {
      full_name: name.trim(),
      tos_version: TOS_VERSION,
      signup_source: { utm_source: "mac-app" },
      signup_client: "mac",
    };
    if (news) metadata.newsletter_opt_in = true;
    try {
      const out = await signUp(trimmed, password, confirmRedirect(), metadata);
      if (out.alreadyRegistered) {
        setError("That email already has an account.");
        setBusy(null);
        return;
      }
      if (out.session) return;
      writeKey(PENDING_SIGNUP_KEY, trimmed);
      onPending(trimmed, password);
    } catch (err) {
      setError(errorText(err));
      setBusy(null);
    }
  };

  return (
    <form className="acct-view" data-testid="create-account-view" onSubmit={(e) => void submit(e)}>
      <h1>Create account</h1>
      <Field label="Full name">
        <TextInput
          aria-label="Full name"
          autoComplete="name"
          placeholder="Full name"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </Field>
      <Field label="Email">
        <TextInput
          type="email"
          aria-label="Email"
          autoComplete="username"
          placeholder={SAMPLE_EMAIL}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
      </Field>
      <Field label="Password">
        <TextInput
          type="password"
          aria-label="Password"
          autoComplete="new-password"
          placeholder="Password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </Field>
      {password !== "" && (
        <div className="acct-rules">
          <div className="acct-meter">
            <span style={{ width: `${(strength / passwordRules.length) * 100}%`, background: strengthColour(strength) }} />
          </div>
          <ul>
            {passwordRules.map((r) => (
              <li key={r.text} className={r.test(password) ? "ok" : ""}>
                {r.text}
              </li>
            ))}
          </ul>
        </div>
      )}
      <label className="acct-check">
        <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} /> I agree to the{" "}
        <button type="button" className="acct-link" onClick={() => void openWebAppPage("/terms-of-service")}>
          Terms of Service
        </button>{" "}
        and{" "}
        <button type="button" className="acct-link" onClick={() => void openWebAppPage("/privacy-policy")}>
          Privacy Policy
        </button>
      </label>
      <label className="acct-check">
        <input type="checkbox" checked={news} onChange={(e) => setNews(e.target.checked)} /> Email me occasional product news.
      </label>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="acct-primary" disabled={disabled}>
        {busy === "create" ? "Creating account…" : "Create account"}
      </button>
      <div className="acct-or">or</div>
      <ProviderButtons busy={busy} onStart={startProvider} />
      <p className="acct-switch">
        Have an account?{" "}
        <button type="button" className="acct-link" onClick={() => onSignIn(email.trim())}>
          Sign in
        </button>
      </p>
    </form>
  );
}

const POLL_MS = 10_000;
const SLOW_POLL_MS = 30_000;
const SLOW_AFTER_MS = 5 * 60_000;
const GIVE_UP_MS = 30 * 60_000;

function ConfirmEmailView({
  email,
  password,
  onGiveUp,
  onOtherEmail,
}: {
  email: string;
  password: string;
  onGiveUp: () => void;
  onOtherEmail: () => void;
}) {
  const [resend, setResend] = useState<"idle" | "sending" | "sent">("idle");
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const opened = useRef(Date.now());

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async () => {
      if (running.current || !live) return;
      running.current = true;
      let outcome: "ok" | "wrong" | "wait" = "wait";
      try {
        await signInWithPassword(email, password);
        outcome = "ok";
      } catch (e) {
        outcome = e instanceof HostedError && e.code === "invalid_credentials" ? "wrong" : "wait";
      } finally {
        running.current = false;
      }
      if (!live) return;
      if (outcome === "ok") {
        removeKey(PENDING_SIGNUP_KEY);
        return;
      }
      const elapsed = Date.now() - opened.current;
      if (outcome === "wrong" || elapsed >= GIVE_UP_MS) {
        onGiveUp();
        return;
      }
      schedule();
    };
    const schedule = () => {
      const elapsed = Date.now() - opened.current;
      timer = setTimeout(() => void attempt(), elapsed < SLOW_AFTER_MS ? POLL_MS : SLOW_POLL_MS);
    };
    schedule();
    const onFocus = () => void attempt();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      clearTimeout(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [email, password, onGiveUp]);

  const doResend = async () => {
    if (resend !== "idle") return;
    setResend("sending");
    setError(null);
    try {
      await resendSignupConfirmation(email, confirmRedirect());
      setResend("sent");
    } catch (e) {
      setError(errorText(e));
      setResend("idle");
    }
  };

  return (
    <div className="acct-view" data-testid="confirm-email-view">
      <h1>Check your inbox</h1>
      <p className="acct-sub">{email}</p>
      <p className="acct-waiting">Waiting for confirmation</p>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="button" className="acct-secondary" disabled={resend !== "idle"} onClick={() => void doResend()}>
        {resend === "sending" ? "Sending…" : resend === "sent" ? "Sent" : "Resend email"}
      </button>
      <button type="button" className="acct-link" onClick={onOtherEmail}>
        Use a different email
      </button>
    </div>
  );
}

type Step = { view: "signIn"; email: string } | { view: "create"; email: string } | { view: "confirm"; email: string; password: string };

/** The sign-in views; the pending sign-up key is removed when the flow closes. */
export function SignInFlow() {
  const [step, setStep] = useState<Step>(() => ({ view: "signIn", email: readKey(PENDING_SIGNUP_KEY) ?? "" }));
  useEffect(() => () => removeKey(PENDING_SIGNUP_KEY), []);
  if (step.view === "create")
    return (
      <CreateAccountView
        initialEmail={step.email}
        onSignIn={(email) => setStep({ view: "signIn", email })}
        onPending={(email, password) => setStep({ view: "confirm", email, password })}
      />
    );
  if (step.view === "confirm")
    return (
      <ConfirmEmailView
        email={step.email}
        password={step.password}
        onGiveUp={() => setStep({ view: "signIn", email: step.email })}
        onOtherEmail={() => {
          removeKey(PENDING_SIGNUP_KEY);
          setStep({ view: "create", email: "" });
        }}
      />
    );
  return <SignInView key={step.email} initialEmail={step.email} onCreate={(email) => setStep({ view: "create", email })} />;
}
