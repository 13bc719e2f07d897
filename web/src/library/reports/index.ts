import { registerView } from "../frame/views";
import { registerRemovalDialog } from "../settings/slots";
import { RemovalDialog } from "../removal/RemovalDialog";
import { ReportView } from "./ReportView";

export function registerReportViews(): void {
  registerView("report", ReportView);
  registerRemovalDialog(RemovalDialog);
}
