// Plugs custody into the library: the custody tab's chain, the drive page's header slots
// (location, project, holder line, Hand off, Check in, More menu) and the sidebar's context switcher.
import "./custody.css";
import { registerDriveCard, registerDriveHeaderButton } from "../drive/slots";
import { registerRailHeader } from "../frame/views";
import { ChainPanel } from "./ChainPanel";
import { CheckInButton, HandOffButton, HolderLine } from "./header";
import { LocationButton } from "./locations";
import { ContextSwitcher } from "./ContextSwitcher";
import { ProjectButton } from "./ProjectButton";
import { MoreMenu } from "./MoreMenu";

export function registerCustodyViews(): void {
  registerDriveCard("custody", "chain", ChainPanel);
  registerDriveHeaderButton("location", LocationButton);
  registerDriveHeaderButton("project", ProjectButton);
  registerDriveHeaderButton("holder", HolderLine);
  registerDriveHeaderButton("handoff", HandOffButton);
  registerDriveHeaderButton("checkin", CheckInButton);
  registerDriveHeaderButton("more", MoreMenu);
  registerRailHeader(ContextSwitcher);
}

export { registerDriveMoreItem, type MoreMenuHook, type MoreMenuItem, type MoreMenuLine } from "./moreItems";
