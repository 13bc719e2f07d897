// Plugs the library's drive views into the frame: the overview (default route), "home", the
// set-up sheet and the sidebar's drive list.
import { registerRailSection, registerView } from "../frame/views";
import { HomeView, OverviewView, SidebarDrives } from "./Overview";
import { SetupSheet } from "./SetupSheet";

export function registerDriveViews(): void {
  registerView("overview", OverviewView);
  registerView("home", HomeView);
  registerView("setup", SetupSheet);
  registerRailSection(SidebarDrives);
}
