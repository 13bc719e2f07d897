// The library page's shell ("lib-shell"): title bar with the search field, sidebar and the
// workspace of the current route; the set-up sheet overlays the route under it.
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { HardDrive, PanelLeftClose, PanelLeftOpen, Search, Settings, Tag, Users, type LucideIcon } from "lucide-react";
import { IconButton } from "../../shared/ui";
import { RailEntry } from "./RailEntry";
import type { SignInState } from "../../shared/frame/session";
import { measureLabel } from "../../shared/run/labels";
import { useRunMeasure } from "../../shared/run/useRunMeasure";
import { readKey, writeKey } from "../../shared/frame/storage";
import { buildHash, navigate, type LibraryRoute } from "./router";
import { ActivitySlot, FactorSlot, RailHeaderSlot, RailItemsSlot, RailSlot, useRailHeld, ViewSlot, WorkspaceBoundary } from "./views";

export const RAIL_PINNED_KEY = "fc.library.railPinned";
const SPLASH_DELAY_MS = 150;

const RAIL: { label: string; hash: string; view: LibraryRoute["view"]; icon: LucideIcon }[] = [
  { label: "Drives", hash: buildHash([]), view: "overview", icon: HardDrive },
  { label: "Search", hash: buildHash(["search"]), view: "search", icon: Search },
  { label: "Labels", hash: buildHash(["labels"]), view: "labels", icon: Tag },
  { label: "Connections", hash: buildHash(["connections"]), view: "connections", icon: Users },
];

function Splash() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setShown(true), SPLASH_DELAY_MS);
    return () => clearTimeout(t);
  }, []);
  return shown ? (
    <div className="lib-splash">
      <div className="lib-splash-name">Fennel Crag</div>
      <div>Opening your library…</div>
    </div>
  ) : null;
}

function RunStatus() {
  const m = useRunMeasure();
  if (!m) return null;
  return (
    <div className="lib-run" data-testid="run-status" title={m.counts}>
      {m.pct !== null && <span className="lib-run-pct">{m.pct}%</span>}
      <span>{measureLabel(m)}</span>
    </div>
  );
}

export function LibShell({
  route,
  signIn,
  loading = false,
  children,
}: {
  route: LibraryRoute;
  signIn: SignInState;
  loading?: boolean;
  children?: ReactNode;
}) {
  const [pinned, setPinned] = useState(() => readKey(RAIL_PINNED_KEY) === "1");
  const [search, setSearch] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);
  const lastMain = useRef<LibraryRoute>(route.view === "setup" ? { view: "overview", tab: "files" } : route);
  const lastMainHash = useRef<string>(route.view === "setup" ? "#/" : window.location.hash || "#/");
  if (route.view !== "setup") {
    lastMain.current = route;
    lastMainHash.current = window.location.hash || "#/";
  }
  const signedIn = signIn.kind === "signedIn";
  const railHeld = useRailHeld();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === "f") {
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const togglePin = () => {
    const next = !pinned;
    setPinned(next);
    writeKey(RAIL_PINNED_KEY, next ? "1" : "0");
  };
  const closeSetup = () => {
    window.location.hash = lastMainHash.current;
  };

  const workspaceRoute = lastMain.current;
  let workspace: ReactNode;
  if (signIn.kind === "unknown" || (signedIn && loading)) workspace = <Splash />;
  else if (signIn.kind === "signedOut")
    workspace = <div className="lib-signedout">Sign in from the menu-bar popover to open your library.</div>;
  else if (signIn.kind === "needsFactor") workspace = <FactorSlot email={signIn.email} />;
  else
    workspace = (
      <WorkspaceBoundary key={`${workspaceRoute.view}|${workspaceRoute.driveId ?? ""}|${workspaceRoute.tab}`}>
        <ViewSlot route={workspaceRoute} searchText={search} closeSetup={closeSetup} />
      </WorkspaceBoundary>
    );

  return (
    <div className={"lib-shell" + (pinned ? " rail-pinned" : "")} data-view={route.view} data-tab={route.tab} data-testid="lib-shell">
      <div className="lib-backdrop" aria-hidden="true" />
      <header className="lib-titlebar" data-drag-region="">
        {signedIn && (
          <>
            <IconButton
              className="lib-pin"
              label={pinned ? "Unpin sidebar" : "Keep sidebar expanded"}
              icon={pinned ? <PanelLeftClose size={16} /> : <PanelLeftOpen size={16} />}
              onClick={togglePin}
              aria-pressed={pinned}
            />
            <div className="lib-search-box">
              <Search className="lib-search-icon" size={14} aria-hidden="true" />
              <input
                ref={searchRef}
                className="lib-search"
                type="search"
                placeholder="Search drives and files"
                aria-label="Search files across all drives"
                value={search}
                onChange={(e) => {
                  setSearch(e.target.value);
                  if (e.target.value.trim() !== "" && route.view !== "search") navigate(["search"]);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Escape") {
                    setSearch("");
                    e.currentTarget.blur();
                  }
                }}
              />
            </div>
          </>
        )}
        <div className="lib-title-end">
          <RunStatus />
          {signedIn && <ActivitySlot />}
          {signedIn && (
            <IconButton
              label="Settings"
              icon={<Settings size={16} />}
              onClick={() => navigate(["settings"])}
              aria-current={route.view === "settings" ? "page" : undefined}
            />
          )}
        </div>
      </header>
      {signedIn && (
        <nav className={"lib-rail" + (railHeld ? " rail-held" : "")} aria-label="Library">
          <RailHeaderSlot />
          {RAIL.map((r, i) => (
            <Fragment key={r.view}>
              <a
                href={r.hash}
                className={"lib-rail-item" + (workspaceRoute.view === r.view ? " active" : "")}
                aria-current={workspaceRoute.view === r.view ? "page" : undefined}
              >
                <RailEntry icon={r.icon} label={r.label} />
              </a>
              {i === 0 && <RailItemsSlot />}
            </Fragment>
          ))}
          <RailSlot />
        </nav>
      )}
      <main className="lib-workspace">{workspace}</main>
      {/* The set-up view draws its own sheet (a modal dialog over the workspace). */}
      {signedIn && route.view === "setup" && <ViewSlot route={route} searchText="" closeSetup={closeSetup} />}
      {children}
    </div>
  );
}
