// Where the library's frame ends and its features begin: each view of the router is drawn by
// the component registered for it here. A view whose feature has not been registered shows its
// title only.
import { Component, useEffect, useLayoutEffect, useState, type ComponentType, type ReactNode } from "react";
import type { LibraryRoute, LibraryView } from "./router";

export interface ViewProps {
  route: LibraryRoute;
  /** The title bar's search text (the search view reads it). */
  searchText: string;
  /** Ends the set-up overlay: the hash returns to the route under it. */
  closeSetup: () => void;
}

export const VIEW_TITLES: Record<LibraryView, string> = {
  overview: "Drives",
  home: "Home",
  details: "Drive",
  previews: "Previews",
  stills: "Stills",
  local: "This Mac",
  setup: "Set up drive",
  scan: "Scan a label",
  settings: "Settings",
  report: "Report a Problem",
  import: "Import a catalogue",
  labels: "Labels",
  connections: "Connections",
  search: "Search",
};

const registry = new Map<LibraryView, ComponentType<ViewProps>>();

/** Registers the component that draws a view. */
export function registerView(view: LibraryView, component: ComponentType<ViewProps>): void {
  registry.set(view, component);
}

export function ViewSlot(props: ViewProps) {
  const View = registry.get(props.route.view);
  if (View) return <View {...props} />;
  return (
    <section className="lib-view" data-testid={`view-${props.route.view}`}>
      <h1 className="lib-view-title">{VIEW_TITLES[props.route.view]}</h1>
    </section>
  );
}

/** Keeps one view's failure inside the workspace; remounted (cleared) when the route moves on. */
export class WorkspaceBoundary extends Component<{ children: ReactNode }, { failed: string | null }> {
  state = { failed: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { failed: e instanceof Error ? e.message : String(e) };
  }
  componentDidCatch(e: unknown) {
    console.error("library view failed:", e);
  }
  render() {
    if (this.state.failed !== null)
      return (
        <section className="lib-view lib-view-failed" role="alert">
          <h1 className="lib-view-title">This view stopped working.</h1>
          <p>{this.state.failed}</p>
        </section>
      );
    return this.props.children;
  }
}

let factorView: ComponentType<{ email: string | null }> | null = null;
/** Registers the verification view shown while the sign-in waits for its second factor. */
export function registerFactorView(component: ComponentType<{ email: string | null }>): void {
  factorView = component;
}

export function FactorSlot({ email = null }: { email?: string | null }) {
  const View = factorView;
  return View ? <View email={email} /> : <div className="lib-signedout">Sign in from the menu-bar popover to open your library.</div>;
}

let railSection: ComponentType | null = null;
/** Registers what the sidebar shows below its fixed items (the drive list). */
export function registerRailSection(component: ComponentType): void {
  railSection = component;
}
export function RailSlot() {
  const Section = railSection;
  return Section ? <Section /> : null;
}

let railHeader: ComponentType | null = null;
/** Registers what the sidebar shows above its fixed items (the context switcher). */
export function registerRailHeader(component: ComponentType): void {
  railHeader = component;
}
export function RailHeaderSlot() {
  const Header = railHeader;
  return Header ? <Header /> : null;
}

const railItems: ComponentType[] = [];
/** Registers an entry of the sidebar drawn right after its first fixed item ("Drives"). */
export function registerRailItem(component: ComponentType): void {
  if (!railItems.includes(component)) railItems.push(component);
}
export function RailItemsSlot() {
  return (
    <>
      {railItems.map((Item, i) => (
        <Item key={i} />
      ))}
    </>
  );
}

// Sidebar entries whose answer is not in yet (the context switcher while the teams load, This
// Mac while the agent answers) hold the sidebar: its items are drawn once every such answer is
// known, so an entry that turns out absent moves nothing the user has seen. A hold lapses after
// RAIL_HOLD_MS, so a slow answer never keeps the sidebar blank.
export const RAIL_HOLD_MS = 1500;
const railHolds = new Set<object>();
const railHoldWatchers = new Set<() => void>();
const railHoldsChanged = () => railHoldWatchers.forEach((w) => w());

/** Holds the sidebar while `pending` (an entry's place whose answer is not known yet). */
export function useRailHold(pending: boolean): void {
  // Before the first paint, so no frame draws the entries at places they may leave.
  useLayoutEffect(() => {
    if (!pending) return;
    const hold = {};
    railHolds.add(hold);
    railHoldsChanged();
    return () => {
      railHolds.delete(hold);
      railHoldsChanged();
    };
  }, [pending]);
}

/** Whether the sidebar is held: some entry's answer is pending and the hold has not lapsed. */
export function useRailHeld(): boolean {
  const [held, setHeld] = useState(() => railHolds.size > 0);
  const [lapsed, setLapsed] = useState(false);
  useLayoutEffect(() => {
    const watch = () => setHeld(railHolds.size > 0);
    railHoldWatchers.add(watch);
    watch();
    return () => void railHoldWatchers.delete(watch);
  }, []);
  // The lapse counts from the first hold (the sidebar is drawn once signed in).
  const holding = held && !lapsed;
  useEffect(() => {
    if (!holding) return;
    const t = setTimeout(() => setLapsed(true), RAIL_HOLD_MS);
    return () => clearTimeout(t);
  }, [holding]);
  return holding;
}

const activityParts: ComponentType[] = [];
/** Registers a part of the title bar's activity area (beside the run status). */
export function registerActivityPart(component: ComponentType): void {
  if (!activityParts.includes(component)) activityParts.push(component);
}
export function ActivitySlot() {
  return (
    <>
      {activityParts.map((Part, i) => (
        <Part key={i} />
      ))}
    </>
  );
}
