import { registerActivityPart, registerView } from "../frame/views";
import { ReportView } from "./ReportView";
import { ReportResultDialog } from "./ResultDialog";

export function registerReportViews(): void {
  registerView("report", ReportView);
  registerActivityPart(ReportResultDialog);
}
