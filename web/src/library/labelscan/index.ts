// Plugs the scanner into the library: its view and its menu in the title bar.
import { registerActivityPart, registerView } from "../frame/views";
import { ScannerMenu } from "./ScannerMenu";
import { ScanView } from "./ScanView";
import { registerLabelsScannerMenu } from "../labels/slots";
import "./scan.css";

export function registerScanView(): void {
  registerView("scan", ScanView);
  registerActivityPart(ScannerMenu);
  registerLabelsScannerMenu(ScannerMenu);
}

export { ScannerMenu };
