// Plugs the drive page (#/drive/<id>/<tab>) into the frame.
import { registerView } from "../frame/views";
import { DrivePage } from "./DrivePage";

export function registerDrivePage(): void {
  registerView("details", DrivePage);
}
