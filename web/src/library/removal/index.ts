// Plugs the removal dialog into the settings page.
import { registerRemovalDialog } from "../settings/slots";
import { RemovalDialog } from "./RemovalDialog";

export function registerRemovalView(): void {
  registerRemovalDialog(RemovalDialog);
}
