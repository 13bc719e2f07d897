// Plugs the scanner view into the library's router.
import { registerView } from "../frame/views";
import { ScanView } from "./ScanView";

export function registerScanView(): void {
  registerView("scan", ScanView);
}
