// The settings page's "Stills" rows: capture after each snapshot, cloud sync with "Sync now",
// the cloud storage meters with their "Manage" dialog, and the library on this Mac with its
// size and the actions "Show in Finder", "Move folder", "Use another folder" and "Reset to default".
import { useEffect, useMemo, useRef, useState } from "react";
import "./stills.css";
import { AgentEvent, CloudEvent } from "../../shared/frame/events";
import { realClock } from "../../shared/frame/clock";
import { webAppHost } from "../../shared/frame/site";
import { hosted, rpc, toHostedError } from "../../shared/hosted";
import { emit, errorText, invoke, listen } from "../../shared/shell";
import {
  BACKOFF_KEY,
  backoffUntil,
  delinkThumbStore,
  formatBytes,
  pickFolder,
  relinkThumbStore,
  relocateThumbStore,
  thumbStoreStatus,
  type StoreStatus,
} from "../../shared/stills";
import { BUCKET, MANIFEST, chunks } from "../../shared/stills/cloud";
import { markCloudSyncAsked } from "../../shared/settings/store";
import { Button, Dialog } from "../../shared/ui";
import { Switch } from "../settings/SettingsPage";
import type { StillsRowsProps } from "../settings/slots";
import {
  AskedMark,
  actionLine,
  breakdownOf,
  meterOf,
  sizeTooltip,
  stillsCount,
  storageRows,
  syncRowState,
  type BreakdownRow,
  type DriveUsage,
  type LibraryAction,
  type Scope,
} from "./rows";

const PAGE = 1000;
const REMOVE_CHUNK = 100;

/** Asks the user to confirm with the system's warning dialog; true when they did. */
async function confirmWarning(title: string, message: string): Promise<boolean> {
  const answer = await invoke<unknown>("plugin:dialog|message", { title, message, kind: "warning", buttons: "OkCancel" });
  return answer === "Ok" || answer === true;
}

async function pages<T>(query: (from: number, to: number) => PromiseLike<{ data: unknown; error: unknown }>): Promise<T[]> {
  const out: T[] = [];
  for (let from = 0; ; from += PAGE) {
    const { data, error } = await query(from, from + PAGE - 1);
    if (error) throw toHostedError(error);
    const rows = (data ?? []) as T[];
    out.push(...rows);
    if (rows.length < PAGE) return out;
  }
}

function loadBreakdown(scope: Scope): Promise<DriveUsage[]> {
  return pages<BreakdownRow>((a, b) =>
    hosted()
      .from(MANIFEST)
      .select("drive_id, bytes, hard_drives(label, drive_crag_id)")
      .eq("scope_type", scope.scope_type)
      .eq("scope_id", scope.scope_id)
      .order("id", { ascending: true })
      .range(a, b),
  ).then(breakdownOf, () => []);
}

/** Removes a drive's stills of one scope from the cloud: its objects, then the rows of exactly those objects. */
async function removeDriveStills(scope: Scope, driveId: string): Promise<void> {
  const rows = await pages<{ storage_path: string }>((a, b) =>
    hosted()
      .from(MANIFEST)
      .select("storage_path")
      .eq("scope_type", scope.scope_type)
      .eq("scope_id", scope.scope_id)
      .eq("drive_id", driveId)
      .order("id", { ascending: true })
      .range(a, b),
  );
  const paths = rows.map((r) => r.storage_path).filter((p) => typeof p === "string" && p !== "");
  for (const part of chunks(paths, REMOVE_CHUNK)) {
    const { error } = await hosted().storage.from(BUCKET).remove(part);
    if (error) throw toHostedError(error);
    const del = await hosted()
      .from(MANIFEST)
      .delete()
      .eq("scope_type", scope.scope_type)
      .eq("scope_id", scope.scope_id)
      .eq("drive_id", driveId)
      .in("storage_path", part);
    if (del.error) throw toHostedError(del.error);
  }
}

function ManageDialog({
  scope,
  title,
  used,
  drives,
  setDrives,
  onUsed,
  onClose,
}: {
  scope: Scope;
  title: string;
  used: number;
  drives: DriveUsage[] | null;
  setDrives: (f: (d: DriveUsage[] | null) => DriveUsage[] | null) => void;
  onUsed: (bytes: number) => void;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const removing = useRef(false);
  const remove = async (d: DriveUsage) => {
    if (removing.current) return;
    removing.current = true;
    try {
      const ok = await confirmWarning(
        "Remove from cloud",
        `Remove ${stillsCount(d.count)} of “${d.label}” from the cloud? The stills on this Mac stay, and you can sync them again.`,
      ).catch(() => false);
      if (!ok) return;
      setBusy(d.driveId);
      setFailed(null);
      try {
        await removeDriveStills(scope, d.driveId);
        onUsed(d.bytes);
        setDrives((cur) => (cur ?? []).filter((x) => x.driveId !== d.driveId));
      } catch {
        setFailed(d.driveId);
      } finally {
        setBusy(null);
      }
    } finally {
      removing.current = false;
    }
  };

  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={title}
      description={
        <>
          {formatBytes(used)} of {formatBytes(Number(scope.bytes_quota))}
        </>
      }
      footer={
        <>
          <span className="set-desc lib-stills-foot-note">Stills on this Mac stay.</span>
          <Button variant="primary" onClick={onClose}>
            Done
          </Button>
        </>
      }
    >
      {drives === null ? (
        <div className="set-note" role="status" aria-label="Loading…">
          Loading…
        </div>
      ) : drives.length === 0 ? (
        <div className="set-note">No stills in the cloud.</div>
      ) : (
        <div className="set-group">
          {drives.map((d) => (
            <div className="set-row" key={d.driveId} data-testid="cloud-drive">
              <span className="set-label">
                {d.label}
                <span className="set-desc">
                  {stillsCount(d.count)} · {formatBytes(d.bytes)}
                  {failed === d.driveId ? " · couldn't remove, try again" : ""}
                </span>
              </span>
              <Button size="sm" variant="destructive" busy={busy === d.driveId} onClick={() => void remove(d)}>
                {busy === d.driveId ? "Removing…" : "Remove from cloud"}
              </Button>
            </div>
          ))}
        </div>
      )}
    </Dialog>
  );
}

function StorageRow({ scope, title }: { scope: Scope; title: string }) {
  const [used, setUsed] = useState(Number(scope.bytes_used) || 0);
  const [open, setOpen] = useState(false);
  const [drives, setDrives] = useState<DriveUsage[] | null>(null);
  useEffect(() => {
    let live = true;
    void loadBreakdown(scope).then((d) => live && setDrives(d));
    return () => {
      live = false;
    };
  }, [scope]);
  const quota = Number(scope.bytes_quota) || 0;
  const m = meterOf(used, quota);
  const close = useMemo(() => () => setOpen(false), []);
  return (
    <>
      <div className="set-row" data-testid="cloud-storage">
        <span className="set-label">
          {title}
          <span className="set-meter" aria-hidden="true">
            <span className={"set-meter-bar" + (m.full ? " full" : "")} style={{ width: `${m.width}%` }} />
          </span>
          <span className="set-desc">
            {formatBytes(used)} of {formatBytes(quota)}
          </span>
        </span>
        <button type="button" className="set-button" onClick={() => setOpen(true)}>
          Manage
        </button>
      </div>
      {m.full && <div className="set-note">Full. Remove a drive's stills to make room.</div>}
      {open && (
        <ManageDialog
          scope={scope}
          title={title}
          used={used}
          drives={drives}
          setDrives={setDrives}
          onUsed={(b) => setUsed((u) => Math.max(0, u - b))}
          onClose={close}
        />
      )}
    </>
  );
}

function StorageRows() {
  const [scopes, setScopes] = useState<Scope[] | null | "failed">(null);
  useEffect(() => {
    let live = true;
    rpc<Scope[]>("my_thumbnail_usage").then(
      (s) => live && setScopes(Array.isArray(s) ? s : []),
      () => live && setScopes("failed"),
    );
    return () => {
      live = false;
    };
  }, []);
  if (scopes === null) return null;
  if (scopes === "failed") {
    return (
      <div className="set-row">
        <span className="set-label">Cloud storage</span>
        <span className="set-desc">Couldn't load</span>
      </div>
    );
  }
  const rows = storageRows(scopes);
  return (
    <>
      {rows.map((s) => (
        <StorageRow key={`${s.scope_type}:${s.scope_id}`} scope={s} title={rows.length === 1 ? "Cloud storage" : s.label} />
      ))}
    </>
  );
}

function SyncRow({ on, onFlip }: { on: boolean; onFlip: () => void }) {
  const [sweep, setSweep] = useState({ active: false, done: 0, total: 0 });
  const [asked, setAsked] = useState(false);
  const [until, setUntil] = useState<number | null>(() => backoffUntil());
  const mark = useMemo(() => new AskedMark(realClock, setAsked), []);
  useEffect(() => setUntil(backoffUntil()), [on]);
  // The popover's sweep writes the back-off; its write can reach this window after the sweep's
  // end event does, so the stored change itself is followed too.
  useEffect(() => {
    const changed = (e: StorageEvent) => {
      if (e.key === BACKOFF_KEY || e.key === null) setUntil(backoffUntil());
    };
    window.addEventListener("storage", changed);
    return () => window.removeEventListener("storage", changed);
  }, []);
  useEffect(() => {
    let off: (() => Promise<void>) | null = null;
    let live = true;
    void listen<{ active?: unknown; done?: unknown; total?: unknown }>(CloudEvent.sweep, (e) => {
      const p = e.payload ?? {};
      const active = p.active === true;
      setSweep({ active, done: Number(p.done) || 0, total: Number(p.total) || 0 });
      if (active) mark.sweepActive();
      else setUntil(backoffUntil());
    }).then((u) => (live ? (off = u) : void u()));
    return () => {
      live = false;
      mark.dispose();
      void off?.();
    };
  }, [mark]);
  const label = `Sync stills to ${webAppHost()}`;
  const row = syncRowState({ on, active: sweep.active, done: sweep.done, total: sweep.total, asked, backoffUntil: until });
  return (
    <>
      <Switch label={label} on={on} onFlip={onFlip} />
      {(row.showStatus || on) && (
        <div className="set-note" data-testid="sync-row">
          {row.showStatus && <span data-testid="sync-status">{row.status}</span>}
          {row.showStatus && on && " "}
          {on && (
            <button
              type="button"
              className="set-button"
              title="Sync anything not yet sent, and fetch what this Mac is missing"
              disabled={!row.enabled}
              onClick={() => {
                mark.press();
                setUntil(null);
                void emit(AgentEvent.requestPreviewSync).catch(() => {});
              }}
            >
              {row.button}
            </button>
          )}
        </div>
      )}
    </>
  );
}

function LibraryRow() {
  const [status, setStatus] = useState<StoreStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const reload = () =>
    thumbStoreStatus().then(
      (s) => (setStatus(s), s),
      () => (setStatus(null), null),
    );
  useEffect(() => {
    void reload();
  }, []);
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => menuRef.current && !menuRef.current.contains(e.target as Node) && setMenu(false);
    const esc = (e: KeyboardEvent) => e.key === "Escape" && setMenu(false);
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", esc);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", esc);
    };
  }, [menu]);

  const run = async (action: LibraryAction) => {
    setMenu(false);
    let chosen: string | null = null;
    if (action === "move") chosen = await pickFolder("Choose a folder for your thumbnail library").catch(() => null);
    if (action === "relink") chosen = await pickFolder("Select an existing Fennel Crag thumbnail library").catch(() => null);
    if (action !== "reset" && chosen === null) return;
    setError(null);
    setDone(null);
    setBusy(true);
    try {
      if (action === "move") await relocateThumbStore(chosen!);
      else if (action === "relink") await relinkThumbStore(chosen!);
      else await delinkThumbStore();
      setDone(actionLine(action, await reload(), chosen));
    } catch (e) {
      setError(errorText(e));
      await reload();
    } finally {
      setBusy(false);
    }
  };

  const reveal = () => {
    if (!status) return;
    setError(null);
    invoke("plugin:opener|reveal_item_in_dir", { paths: [status.root] }).catch((e) => setError(errorText(e)));
  };

  return (
    <>
      <div className="set-row" data-testid="stills-library">
        <span className="set-label">On this Mac</span>
        <span className="set-actions">
          {status && (
            <span className="set-value" data-testid="stills-size" title={sizeTooltip(status)}>
              {formatBytes(status.totalBytes)}
            </span>
          )}
          <button
            type="button"
            className="set-button"
            disabled={busy || !status || !status.exists}
            title={status?.exists ? status.root : "No stills captured yet"}
            onClick={reveal}
          >
            Show in Finder
          </button>
          <span className="set-menu" ref={menuRef}>
            <button
              type="button"
              className="set-button"
              aria-label="More"
              aria-haspopup="menu"
              aria-expanded={menu}
              disabled={busy}
              onClick={() => setMenu((m) => !m)}
            >
              ⋯
            </button>
            {menu && (
              <span className="set-menu-list" role="menu">
                <button type="button" role="menuitem" onClick={() => void run("move")}>
                  Move folder
                </button>
                <button type="button" role="menuitem" onClick={() => void run("relink")}>
                  Use another folder
                </button>
                {status && !status.isDefault && (
                  <button type="button" role="menuitem" onClick={() => void run("reset")}>
                    Reset to default
                  </button>
                )}
              </span>
            )}
          </span>
        </span>
      </div>
      {error ? (
        <div className="set-error" role="alert" data-testid="stills-line">
          {error}
        </div>
      ) : done ? (
        <div className="set-note set-ok" data-testid="stills-line">
          {done}
        </div>
      ) : null}
    </>
  );
}

export function StillsRows({ settings, change, userId }: StillsRowsProps) {
  return (
    <>
      <Switch
        label="Capture stills after each snapshot"
        on={settings.captureThumbnails === true}
        onFlip={() => change("captureThumbnails", !settings.captureThumbnails)}
      />
      <SyncRow
        on={settings.syncThumbnailsToCloud === true}
        onFlip={() => {
          // Flipping the switch is the user's answer to the sync question too.
          if (userId) markCloudSyncAsked(userId);
          change("syncThumbnailsToCloud", !settings.syncThumbnailsToCloud);
        }}
      />
      <StorageRows />
      <LibraryRow />
    </>
  );
}
