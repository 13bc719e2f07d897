import { registerView } from "../frame/views";
import { SettingsPage } from "./SettingsPage";

export function registerSettingsView(): void {
  registerView("settings", SettingsPage);
}
