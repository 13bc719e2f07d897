// Where the drive page (#/drive/<id>/<tab>) ends and its features begin: each of its five tabs
// shows the cards registered for it, in registration order, and its header shows the buttons
// registered for it after Eject. Cards and buttons get the page's drive: its record, the
// volume it is mounted at (null when not connected) and the route's query flags.
import type { ComponentType } from "react";
import type { DriveRecord } from "../../shared/drives/records";
import type { DetectedDrive } from "../../shared/drives";
import type { LibraryRoute } from "../frame/router";
import { DRIVE_TABS } from "../frame/router";
import { Registry } from "../../shared/frame/registry";

export type DriveTab = (typeof DRIVE_TABS)[number];

export const DRIVE_TAB_TITLES: Record<DriveTab, string> = {
  files: "Files",
  overview: "Overview",
  custody: "Custody",
  backups: "Backups",
  reports: "Reports",
};

export interface DrivePageProps {
  record: DriveRecord;
  /** The connected volume of the drive, null when it is not mounted. */
  mount: DetectedDrive | null;
  route: LibraryRoute;
}

interface Entry {
  id: string;
  component: ComponentType<DrivePageProps>;
}

type Components = Registry<string, ComponentType<DrivePageProps>>;
const cards = new Map<DriveTab, Components>();
const headerButtons: Components = new Registry();

const asEntries = (r: Components | undefined): Entry[] => (r ? r.entries().map(({ id, value }) => ({ id, component: value })) : []);

/** Adds a card to a tab of the drive page; registering the same id again replaces it. */
export function registerDriveCard(tab: DriveTab, id: string, component: ComponentType<DrivePageProps>): void {
  let tabCards = cards.get(tab);
  if (!tabCards) cards.set(tab, (tabCards = new Registry()));
  tabCards.put(id, component);
}

/** Adds a button to the drive page's header, after Eject; the same id again replaces it. */
export function registerDriveHeaderButton(id: string, component: ComponentType<DrivePageProps>): void {
  headerButtons.put(id, component);
}

export function driveCards(tab: DriveTab): readonly Entry[] {
  return asEntries(cards.get(tab));
}

export function driveHeaderButtons(): readonly Entry[] {
  return asEntries(headerButtons);
}
