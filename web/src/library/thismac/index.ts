// Plugs This Mac into the library: the local view, the sidebar entry and the activity part.
import { registerActivityPart, registerRailItem, registerView } from "../frame/views";
import { ThisMacActivity } from "./ActivityPart";
import { LocalView } from "./LocalView";
import { ThisMacEntry } from "./Sidebar";

export function registerThisMacViews(): void {
  registerView("local", LocalView);
  registerRailItem(ThisMacEntry);
  registerActivityPart(ThisMacActivity);
}
