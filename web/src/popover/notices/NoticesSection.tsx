// The popover's notices that need an answer: one card per open notice with its buttons. The
// list reloads at start, on focus and visibility, every minute, on every "needs-response"
// change and after each answer; its count goes to the status item.
import { Bell, HardDrive, X } from "lucide-react";
import { Button, IconButton } from "../../shared/ui";
import { useCallback, useEffect, useRef, useState } from "react";
import { currentSession, hosted, subscribeRows } from "../../shared/hosted";
import { errorText, invoke } from "../../shared/shell";
import { setConnectionsClient } from "../../shared/connections";
import { noticeCard, type Notice, type NoticeButton } from "../../shared/notices/kinds";
import { answerNotice, loadAcceptTeams, loadOpenNotices, SilentFailure } from "../../shared/notices/service";
import { shippingSwitch } from "../../shared/notices/switches";
import { PREVIEW_NOTE, previewNotices } from "../../shared/notices/preview";
import { registerBodySection, updateTrayFacts } from "../frame/slots";
import "./notices.css";

const RELOAD_MS = 60_000;

// The card's symbol: a letter stays a letter; the drive and bell symbols are drawn as icons (a
// font may lack them).
function noticeIcon(icon: string) {
  if (icon === "▭") return <HardDrive size={14} />;
  if (icon === "•") return <Bell size={14} />;
  return icon;
}

function buttonVariant(b: NoticeButton): "destructive" | "primary" | "secondary" {
  return b.style === "danger" ? "destructive" : b.style === "primary" ? "primary" : "secondary";
}

export function NoticesSection({ now = () => new Date() }: { now?: () => Date }) {
  const [user, setUser] = useState<{ id: string; email: string | null } | null>(null);
  const [notices, setNotices] = useState<Notice[]>([]);
  const [preview, setPreview] = useState(false);
  const [shippingOn, setShippingOn] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [choosing, setChoosing] = useState<{ notice: Notice; teams: { id: string; name: string }[] } | null>(null);
  const listRef = useRef<Notice[]>([]);
  listRef.current = notices;

  const reload = useCallback(async () => {
    const s = await currentSession().catch(() => null);
    if (!s) return;
    setUser({ id: s.user.id, email: s.user.email ?? null });
    const list = await loadOpenNotices(s.user.id).catch(() => [] as Notice[]);
    setNotices(list);
  }, []);

  useEffect(() => {
    setConnectionsClient(hosted());
    void invoke<string | null>("tray_preview").then(
      (p) => setPreview(p === "needs"),
      () => {},
    );
    void shippingSwitch().then(setShippingOn, () => setShippingOn(false));
    void reload();
    const onFocus = () => void reload();
    const onVisible = () => {
      if (document.visibilityState === "visible") void reload();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    const timer = setInterval(() => void reload(), RELOAD_MS);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      clearInterval(timer);
    };
  }, [reload]);

  useEffect(() => {
    if (!user) return;
    const stop = subscribeRows(
      "needs-response",
      { event: "*", table: "team_notifications", filter: `recipient_id=eq.${user.id}` },
      () => void reload(),
    );
    return () => void stop().catch(() => {});
  }, [user, reload]);

  const shown = preview ? previewNotices() : notices;
  useEffect(() => updateTrayFacts({ needsResponse: shown.length }), [shown.length]);
  useEffect(() => () => updateTrayFacts({ needsResponse: 0 }), []);

  const run = async (n: Notice, button: string, teamId: string | null) => {
    if (!user) return;
    const before = listRef.current;
    setNotices(before.filter((x) => x.id !== n.id));
    setError(null);
    setNote(null);
    setChoosing(null);
    setBusy(n.id);
    try {
      const out = await answerNotice({ notice: n, userId: user.id, accountEmail: user.email, teamId, shippingOn, now }, button);
      if (out.keep) setNotices(before);
      if (out.note) setNote(out.note);
    } catch (e) {
      setNotices(before);
      if (!(e instanceof SilentFailure)) {
        const text = errorText(e);
        if (text) setError(text);
      }
    } finally {
      setBusy(null);
      void reload();
    }
  };

  const press = async (n: Notice, b: NoticeButton) => {
    if (preview) {
      setNote(PREVIEW_NOTE);
      return;
    }
    if (n.type === "connection_request_received" && b.id === "accept" && user) {
      const teams = await loadAcceptTeams(user.id).catch(() => []);
      if (teams.length > 0) {
        setChoosing({ notice: n, teams });
        return;
      }
    }
    void run(n, b.id, null);
  };

  if (shown.length === 0 && !error && !note) return null;
  return (
    <div className="pop-notices" data-testid="notices">
      {error && (
        <div className="error block" role="alert">
          {error}
        </div>
      )}
      {note && (
        <div className="pop-notice-note" role="status">
          {note}
        </div>
      )}
      {shown.map((n) => {
        const card = noticeCard(n, shippingOn);
        return (
          <div key={n.id} className="pop-notice" data-notice={n.type}>
            <span className={card.teamIcon ? "pop-notice-icon team" : "pop-notice-icon"} aria-hidden>
              {noticeIcon(card.icon)}
            </span>
            <div className="pop-notice-body">
              <div className="pop-notice-title">{card.title}</div>
              {card.sub && <div className="pop-notice-sub">{card.sub}</div>}
              {choosing?.notice.id === n.id ? (
                <div className="pop-notice-actions" role="group" aria-label="Accept into">
                  <Button size="sm" variant="primary" onClick={() => void run(n, "accept", null)}>
                    Personal
                  </Button>
                  {choosing.teams.map((t) => (
                    <Button key={t.id} size="sm" variant="primary" title={t.name} onClick={() => void run(n, "accept", t.id)}>
                      {t.name}
                    </Button>
                  ))}
                  <IconButton size="sm" label="Cancel" noTooltip onClick={() => setChoosing(null)} icon={<X size={14} />} />
                </div>
              ) : (
                <div className="pop-notice-actions">
                  {card.buttons.map((b) => (
                    <Button key={b.id} size="sm" variant={buttonVariant(b)} busy={busy === n.id} onClick={() => void press(n, b)}>
                      {b.label}
                    </Button>
                  ))}
                </div>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function registerNotices(): void {
  registerBodySection("needsResponse", () => <NoticesSection />);
}
