// Plugs the library's drive views into the frame: the overview (default route), "home", the
// set-up sheet and the sidebar's drive list, with the cards of the drive page's tabs.
import { registerRailSection, registerView } from "../frame/views";
import { HomeView, OverviewView, SidebarDrives } from "./Overview";
import { SetupSheet } from "./SetupSheet";
import { registerReportsCards } from "../drive/reports";
import { registerBackupsCards } from "../backups";
import { registerBackupCopyCards } from "../backupcopy";

export function registerDriveViews(): void {
  registerView("overview", OverviewView);
  registerView("home", HomeView);
  registerView("setup", SetupSheet);
  registerReportsCards();
  registerBackupsCards();
  registerBackupCopyCards();
  registerRailSection(SidebarDrives);
}
