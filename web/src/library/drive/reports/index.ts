// The drive page's Reports tab: its report and share-link cards, its verification cards; and the connected-drives "Verify" and
// the verification queue of the overview.
import { registerConnectedDriveAction, registerOverviewCard } from "../../drives/slots";
import { LibraryQueue } from "./LibraryQueue";
import { registerDriveCard } from "../slots";
import { ConnectedVerifyAction } from "./ConnectedVerify";
import { ImportMhlCard } from "./ImportMhlCard";
import { VerifyIntegrityCard } from "./VerifyCard";
import { DriveReportCard } from "./DriveReportCard";
import { ShareLinksCard } from "./ShareLinksCard";

export function registerReportsCards(): void {
  // The report and share cards come first on the tab.
  registerDriveCard("reports", "drive-report", DriveReportCard);
  registerDriveCard("reports", "share-links", ShareLinksCard);
  registerDriveCard("reports", "verify-integrity", VerifyIntegrityCard);
  registerDriveCard("reports", "import-mhl", ImportMhlCard);
  registerConnectedDriveAction(ConnectedVerifyAction);
  registerOverviewCard("verifyQueue", LibraryQueue);
}
