// The Reports tab's "Share links" card: create a password link to the drive's latest synced
// snapshot, list the drive's links with their state, copy and delete them. The list reloads after
// every change and whenever a report of this drive finishes.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { errorText } from "../../../shared/shell";
import { onReportJob } from "../../../shared/reports/jobs";
import {
  createSnapshotShare,
  deleteSnapshotShare,
  EXPIRY_CHOICES,
  expiryIso,
  latestScanIdKey,
  shareLink,
  shareState,
  SHARE_PASSWORD_MIN,
  snapshotSharesKey,
} from "../../../shared/reports/shares";
import type { DrivePageProps } from "../slots";
import { useLatestScanId, useShares } from "./reportData";
import { passwordHint, SHARE_NEEDS_SYNC } from "./reportTexts";

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      onClick={() =>
        void navigator.clipboard.writeText(text).then(
          () => setCopied(true),
          () => {},
        )
      }
    >
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

export function ShareLinksCard({ record }: DrivePageProps) {
  const client = useQueryClient();
  const latest = useLatestScanId(record.id);
  const shares = useShares(record.id);
  const [form, setForm] = useState(false);
  const [password, setPassword] = useState("");
  const [days, setDays] = useState<number | null>(EXPIRY_CHOICES[0].days);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [created, setCreated] = useState<string | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const reload = () => void client.invalidateQueries({ queryKey: snapshotSharesKey(record.id) });

  useEffect(
    () =>
      onReportJob((job) => {
        if (job.driveId !== record.id) return;
        void client.invalidateQueries({ queryKey: latestScanIdKey(record.id) });
        void client.invalidateQueries({ queryKey: snapshotSharesKey(record.id) });
      }),
    [client, record.id],
  );
  useEffect(() => {
    if (!reason) return;
    const t = setTimeout(() => setReason(null), 6000);
    return () => clearTimeout(t);
  }, [reason]);

  const scanId = latest.data ?? null;
  const create = async () => {
    if (!scanId) return;
    setBusy(true);
    setError(null);
    try {
      const token = await createSnapshotShare(scanId, password, expiryIso(days));
      setCreated(shareLink(token));
      setPassword("");
      setForm(false);
      reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const hint = passwordHint(password);
  const rows = shares.data ?? [];
  return (
    <div className="lib-card" data-testid="share-links">
      <h3>Share links</h3>
      <p>Share a read-only, password-protected snapshot.</p>
      {latest.isPending ? (
        <p>Loading share links…</p>
      ) : (
        <>
          {!form && (
            <button
              type="button"
              title="Create a password-protected link to this snapshot"
              data-blocked={!scanId}
              className={scanId ? undefined : "blocked"}
              onClick={() => (scanId ? (setForm(true), setCreated(null)) : setReason(SHARE_NEEDS_SYNC))}
            >
              Create share link
            </button>
          )}
          {reason && (
            <span role="alert" className="rep-blocked">
              {reason}
            </span>
          )}
          {form && (
            <div className="rep-share-form">
              <input
                type="password"
                aria-label="Share link password"
                placeholder="Set a password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <select
                aria-label="Expires"
                value={days === null ? "never" : String(days)}
                onChange={(e) => setDays(e.target.value === "never" ? null : Number(e.target.value))}
              >
                {EXPIRY_CHOICES.map((c) => (
                  <option key={c.label} value={c.days === null ? "never" : String(c.days)}>
                    {c.label}
                  </option>
                ))}
              </select>
              <button type="button" disabled={busy || password.length < SHARE_PASSWORD_MIN} onClick={() => void create()}>
                {busy ? "…" : "Create link"}
              </button>
              <button
                type="button"
                className="link"
                onClick={() => {
                  setForm(false);
                  setError(null);
                }}
              >
                Cancel
              </button>
              {hint && <p className="rep-note">{hint}</p>}
              {error && (
                <p role="alert" className="rep-error">
                  {error}
                </p>
              )}
            </div>
          )}
          {created && (
            <p data-testid="share-created">
              ✓ Share link created <code>{created}</code> <CopyButton text={created} />
            </p>
          )}
          {rows.length > 0 && (
            <>
              <h4>Existing links</h4>
              <ul className="rep-shares">
                {rows.map((r) => {
                  const state = shareState(r);
                  const link = shareLink(r.token);
                  return (
                    <li key={r.id} data-testid="share-row">
                      <code>{link}</code> <span className={`rep-badge ${state}`}>{state}</span>{" "}
                      <span>
                        {r.view_count} {r.view_count === 1 ? "view" : "views"}
                        {r.expires_at ? ` · expires ${new Date(r.expires_at).toLocaleDateString()}` : ""}
                      </span>{" "}
                      <CopyButton text={link} />
                      <button
                        type="button"
                        onClick={() =>
                          void deleteSnapshotShare(r.id)
                            .catch(() => {})
                            .then(reload)
                        }
                      >
                        Delete
                      </button>
                    </li>
                  );
                })}
              </ul>
            </>
          )}
        </>
      )}
    </div>
  );
}
