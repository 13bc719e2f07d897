import { registerActivityPart, registerView } from "../frame/views";
import { registerRemovalDialog } from "../settings/slots";
import { RemovalDialog } from "../removal/RemovalDialog";
import { ReportView } from "./ReportView";
import { ReportResultDialog } from "./ResultDialog";

export function registerReportViews(): void {
  registerView("report", ReportView);
  registerRemovalDialog(RemovalDialog);
  registerActivityPart(ReportResultDialog);
}
