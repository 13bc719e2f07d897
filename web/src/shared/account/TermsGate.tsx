// The terms gate of the popover: agreement to the current Terms of Service before the agent
// reads the user's drives.
import { ExternalLink } from "lucide-react";
import { useState } from "react";
import { openWebAppPage } from "../frame/site";
import { signOut } from "../hosted/session";
import { recordTosConsent, TOS_VERSION } from "./tos";

export function TermsGate({ userId, onAgreed }: { userId: string; onAgreed: () => void }) {
  const [ticked, setTicked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const agree = async () => {
    if (!ticked || saving) return;
    setSaving(true);
    setError(null);
    const err = await recordTosConsent(userId, TOS_VERSION);
    setSaving(false);
    if (err) setError("Couldn't save your agreement. Check your connection and try again.");
    else onAgreed();
  };
  return (
    <div className="acct-view" data-testid="terms-gate">
      <h1>Before you continue</h1>
      <p className="acct-sub">
        Fennel Crag needs your agreement to its terms before the agent can read your drives. Version {TOS_VERSION}.
      </p>
      <div className="acct-links">
        <button type="button" className="acct-link" onClick={() => void openWebAppPage("/terms-of-service")}>
          Terms of Service <ExternalLink size={12} aria-hidden="true" />
        </button>
        <button type="button" className="acct-link" onClick={() => void openWebAppPage("/privacy-policy")}>
          Privacy Policy <ExternalLink size={12} aria-hidden="true" />
        </button>
      </div>
      <label className="acct-check">
        <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} /> I have read and agree to the Terms of
        Service and Privacy Policy.
      </label>
      {error && (
        <div className="acct-error" role="alert">
          {error}
        </div>
      )}
      <button type="button" className="acct-primary" disabled={!ticked || saving} onClick={() => void agree()}>
        {saving ? "Saving…" : "Agree and continue"}
      </button>
      <button type="button" className="acct-link acct-signout" onClick={() => void signOut().catch(() => {})}>
        Sign out
      </button>
    </div>
  );
}
