import { registerView } from "../frame/views";
import { ImportView } from "./ImportView";
import { AddDriveButton } from "./AddDrive";
import { registerAddDriveButton } from "../drives/slots";

export function registerImportViews(): void {
  registerView("import", ImportView);
  registerAddDriveButton(AddDriveButton);
}
