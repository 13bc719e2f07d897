// The library's settings page (route "/settings"): the user's settings and the agent's
// housekeeping in titled sections laid out in two balanced columns. Each control that maps to a
// setting merges its key into the page's copy, writes the whole record and announces the change.
import type { Session } from "@supabase/supabase-js";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { loginItemEnabled, setLoginItem } from "../../shared/account/loginItem";
import { firstVerifiedTotp } from "../../shared/account/mfa";
import { fetchRecheckMonths, saveRecheckMonths } from "../../shared/backuprecheck/recheckInterval";
import { rememberedPermission } from "../../shared/frame/notifier";
import { openInBrowser, openWebAppPage, webAppHost } from "../../shared/frame/site";
import { currentSession, onSessionChange, signOut } from "../../shared/hosted";
import { announceSettingsChange, onSettingsChange, readSettings, writeSettings, type AgentSettings } from "../../shared/settings/store";
import { errorText, invoke } from "../../shared/shell";
import { lastUpdaterError, manualUpdateCheck } from "../../shared/update/updater";
import { Acknowledgements } from "./Acknowledgements";
import { initialSplit, nextSplit, balancedSplit } from "./layout";
import { removalDialogComponent, stillsRowsComponent } from "./slots";
import { LutSettingsList } from "../../shared/looks/LookControls";
import { loadSaved, type SavedLook } from "../../shared/looks/looks";
import { Switch } from "../../shared/settings/Switch";
import "./settings.css";

function Choice<T extends string | number>({
  label,
  description,
  value,
  options,
  disabled,
  onChoose,
}: {
  label: string;
  description?: string;
  value: T;
  options: readonly { value: T; label: string }[];
  disabled?: boolean;
  onChoose: (v: T) => void;
}) {
  return (
    <label className={"set-row" + (disabled ? " dim" : "")}>
      <span className="set-label">
        {label}
        {description && <span className="set-desc">{description}</span>}
      </span>
      <select
        aria-label={label}
        disabled={disabled}
        value={String(value)}
        onChange={(e) => {
          const o = options.find((x) => String(x.value) === e.target.value);
          if (o) onChoose(o.value);
        }}
      >
        {options.map((o) => (
          <option key={String(o.value)} value={String(o.value)}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="set-section" data-section={title}>
      <h2>{title}</h2>
      <div className="set-group">{children}</div>
    </section>
  );
}

const CADENCES = [
  { value: "off", label: "Never" },
  { value: "connect", label: "Every time it connects" },
  { value: "daily", label: "Daily" },
  { value: "weekly", label: "Weekly" },
  { value: "monthly", label: "Monthly" },
] as const;
const IDLE_CHOICES = [5, 15, 30, 60].map((n) => ({ value: n, label: n === 60 ? "1 hour idle" : `${n} minutes idle` }));
const RECHECK_CHOICES = [6, 12, 18, 24, 0].map((n) => ({ value: n, label: n === 0 ? "Never" : `Every ${n} months` }));

function useSession(): Session | null {
  const [session, setSession] = useState<Session | null>(null);
  useEffect(() => {
    let live = true;
    currentSession().then(
      (s) => live && setSession(s),
      () => {},
    );
    let off = () => {};
    try {
      off = onSessionChange((_e, s) => live && setSession(s));
    } catch {
      // no hosted client
    }
    return () => {
      live = false;
      off();
    };
  }, []);
  return session;
}

function useLoginItem() {
  const [state, setState] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void loginItemEnabled().then((v) => live && setState(v));
    return () => {
      live = false;
    };
  }, []);
  const flip = () => {
    if (state === null) return;
    const next = !state;
    setState(next);
    setError(null);
    setLoginItem(next).catch((e) => {
      setState(!next);
      setError(errorText(e));
    });
  };
  return { state, error, flip };
}

function useVersion(): string {
  const [v, setV] = useState("");
  useEffect(() => {
    invoke<string>("plugin:app|version").then(
      (x) => setV(typeof x === "string" ? x : ""),
      () => {},
    );
  }, []);
  return v;
}

function useTwoColumns(count: number) {
  const [k, setK] = useState(() => initialSplit(count));
  const boxes = useRef<(HTMLElement | null)[]>([]);
  const measured = useRef(false);
  const width = useRef(0);
  const container = useRef<HTMLDivElement>(null);
  const heights = () => boxes.current.slice(0, count).map((b) => (b ? b.getBoundingClientRect().height : 0));

  useLayoutEffect(() => {
    const h = heights();
    if (h.every((x) => x === 0)) return;
    if (!measured.current) {
      measured.current = true;
      width.current = container.current?.getBoundingClientRect().width ?? 0;
      setK(balancedSplit(h));
    }
  });

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ro = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const w = container.current?.getBoundingClientRect().width ?? 0;
        const widthChanged = w !== width.current;
        width.current = w;
        setK((cur) => nextSplit(cur, heights(), widthChanged));
      }, 200);
    });
    if (container.current) ro.observe(container.current);
    for (const b of boxes.current) if (b) ro.observe(b);
    return () => {
      clearTimeout(timer);
      ro.disconnect();
    };
  }, [k, count]);
  const ref = (i: number) => (el: HTMLElement | null) => {
    boxes.current[i] = el;
  };
  return { k: Math.min(k, count), ref, container };
}

export function SettingsPage() {
  const [settings, setSettings] = useState<AgentSettings>(() => readSettings());
  useEffect(() => onSettingsChange(() => setSettings(readSettings())), []);
  const session = useSession();
  const userId = session?.user.id ?? null;
  const login = useLoginItem();
  const version = useVersion();
  const host = webAppHost();
  const [update, setUpdate] = useState<{ busy: boolean; message: string | null }>({ busy: false, message: null });
  const [storedError, setStoredError] = useState<string | null>(() => lastUpdaterError());
  const [recheck, setRecheck] = useState<{ value: number; known: boolean; error: string | null }>({ value: 12, known: false, error: null });
  const [luts, setLuts] = useState<SavedLook[]>(() => loadSaved());
  const [acks, setAcks] = useState(false);
  const [removing, setRemoving] = useState(false);
  const Removal = removalDialogComponent();
  const StillsRows = stillsRowsComponent();

  const change = useCallback((key: string, value: unknown) => {
    setSettings((cur) => {
      const next = { ...cur, [key]: value } as AgentSettings;
      writeSettings(next);
      announceSettingsChange();
      return next;
    });
  }, []);

  useEffect(() => {
    if (!userId) return;
    let live = true;
    void fetchRecheckMonths(userId).then((v) => live && setRecheck({ value: v, known: true, error: null }));
    return () => {
      live = false;
    };
  }, [userId]);

  const chooseRecheck = (v: number) => {
    if (!userId) return;
    const before = recheck.value;
    setRecheck({ value: v, known: true, error: null });
    saveRecheckMonths(userId, v).catch((e) => setRecheck({ value: before, known: true, error: errorText(e) }));
  };

  const checkUpdates = async () => {
    setUpdate({ busy: true, message: null });
    const message = await manualUpdateCheck();
    setUpdate({ busy: false, message });
    setStoredError(lastUpdaterError());
  };

  const factorOn = firstVerifiedTotp(session?.user.factors ?? []) !== null;
  const denied = rememberedPermission() === "denied";

  const sections: { title: string; body: ReactNode }[] = [
    {
      title: "Account",
      body: (
        <>
          <div className="set-row">
            <span className="set-label" data-testid="settings-email">
              {session?.user.email ?? ""}
            </span>
            <button type="button" className="set-button" onClick={() => void signOut().catch(() => {})}>
              Sign out
            </button>
          </div>
          <button
            type="button"
            className="set-row set-link-row"
            title={`Manage on ${host}`}
            onClick={() => void openWebAppPage("/settings")}
          >
            <span className="set-label">Two-factor authentication</span>
            <span className="set-value">{factorOn ? "On" : "Off"} ↗</span>
          </button>
        </>
      ),
    },
    {
      title: "General",
      body: (
        <>
          <Switch label="Launch at login" on={login.state === true} disabled={login.state === null} onFlip={login.flip} />
          {login.error && (
            <div className="set-error" role="alert">
              {login.error}
            </div>
          )}
          <Switch label="Notifications" on={settings.notify === true} onFlip={() => change("notify", !settings.notify)} />
          {denied && (
            <div className="set-note">
              macOS is blocking notifications from Fennel Crag.{" "}
              <button
                type="button"
                className="set-link"
                onClick={() => void openInBrowser("x-apple.systempreferences:com.apple.preference.notifications")}
              >
                Open System Settings
              </button>
            </div>
          )}
        </>
      ),
    },
    {
      title: "Snapshots",
      body: (
        <Choice
          label="Snapshot drives automatically"
          description="Unless a drive has its own schedule."
          value={String(settings.defaultCadence)}
          options={CADENCES}
          onChoose={(v) => change("defaultCadence", v)}
        />
      ),
    },
    {
      title: "Stills",
      body: StillsRows ? (
        <StillsRows settings={settings} change={change} userId={userId} />
      ) : (
        <>
          <Switch
            label="Capture stills after each snapshot"
            on={settings.captureThumbnails === true}
            onFlip={() => change("captureThumbnails", !settings.captureThumbnails)}
          />
          <Switch
            label={`Sync stills to ${host}`}
            on={settings.syncThumbnailsToCloud === true}
            onFlip={() => change("syncThumbnailsToCloud", !settings.syncThumbnailsToCloud)}
          />
        </>
      ),
    },
    {
      title: "Verification",
      body: (
        <>
          <Switch
            label="Verify queued drives overnight"
            description="Runs from 10pm to 6am. Keep the drives connected and the lid open."
            on={settings.overnightVerify === true}
            onFlip={() => change("overnightVerify", !settings.overnightVerify)}
          />
          <Choice
            label="Start after"
            value={Number(settings.idleThresholdMin)}
            options={IDLE_CHOICES}
            disabled={settings.overnightVerify !== true}
            onChoose={(v) => change("idleThresholdMin", v)}
          />
        </>
      ),
    },
    {
      title: "Backups",
      body: (
        <>
          <Switch
            label="Verify every copy by reading it back"
            description="Already on for camera cards, tapes and footage."
            on={settings.readBackAlways === true}
            onFlip={() => change("readBackAlways", !settings.readBackAlways)}
          />
          <Choice
            label="Remind me to re-check copies"
            value={recheck.value}
            options={RECHECK_CHOICES}
            disabled={!recheck.known}
            onChoose={chooseRecheck}
          />
          {recheck.error && (
            <div className="set-error" role="alert">
              {recheck.error}
            </div>
          )}
        </>
      ),
    },
    ...(luts.length
      ? [
          {
            title: "LUTs",
            body: <LutSettingsList onChange={setLuts} />,
          },
        ]
      : []),
    {
      title: "About",
      body: (
        <>
          <div className="set-row">
            <span className="set-label" data-testid="settings-version">
              {version ? `Fennel Crag ${version}` : "Fennel Crag"}
            </span>
            <button type="button" className="set-button" disabled={update.busy} onClick={() => void checkUpdates()}>
              {update.busy ? "Checking…" : "Check for updates"}
            </button>
          </div>
          {update.message ? (
            <div className="set-note" data-testid="update-message">
              {update.message}
            </div>
          ) : storedError ? (
            <div className="set-note" data-testid="update-message">
              {`This copy couldn't reach the update channel on launch, so it may not be able to update itself. Reinstall from ${host} if it keeps happening. (${storedError})`}
            </div>
          ) : null}
          <button
            type="button"
            className="set-row set-link-row"
            onClick={() => void invoke("open_library", { route: "/report" }).catch(() => {})}
          >
            Report a Problem
          </button>
          <button type="button" className="set-row set-link-row" onClick={() => void openWebAppPage("/terms-of-service")}>
            Terms of Service ↗
          </button>
          <button type="button" className="set-row set-link-row" onClick={() => void openWebAppPage("/privacy-policy")}>
            Privacy Policy ↗
          </button>
          <button type="button" className="set-row set-link-row" onClick={() => setAcks(true)}>
            Acknowledgements
          </button>
          {Removal && (
            <button type="button" className="set-row set-link-row danger" onClick={() => setRemoving(true)}>
              Remove Fennel Crag from this Mac
            </button>
          )}
        </>
      ),
    },
  ];

  const { k, ref, container } = useTwoColumns(sections.length);
  const drawn = sections.map((s, i) => (
    <div key={s.title} ref={ref(i)}>
      <Section title={s.title}>{s.body}</Section>
    </div>
  ));

  return (
    <section className="lib-view set-page" data-testid="view-settings">
      <div className="set-overline">Fennel Crag</div>
      <h1 className="lib-view-title">Settings</h1>
      {removing && Removal ? (
        <Removal onClose={() => setRemoving(false)} />
      ) : (
        <div className="set-columns" ref={container}>
          <div className="set-column">{drawn.slice(0, k)}</div>
          <div className="set-column">{drawn.slice(k)}</div>
        </div>
      )}
      {acks && <Acknowledgements onClose={() => setAcks(false)} />}
    </section>
  );
}
