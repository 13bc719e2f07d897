// The drive page's Reports tab: its verification cards; and the connected-drives "Verify" and
// the verification queue of the overview.
import { registerConnectedDriveAction, registerOverviewCard } from "../../drives/slots";
import { LibraryQueue } from "./LibraryQueue";
import { registerDriveCard } from "../slots";
import { ConnectedVerifyAction } from "./ConnectedVerify";
import { ImportMhlCard } from "./ImportMhlCard";
import { VerifyIntegrityCard } from "./VerifyCard";

export function registerReportsCards(): void {
  registerDriveCard("reports", "verify-integrity", VerifyIntegrityCard);
  registerDriveCard("reports", "import-mhl", ImportMhlCard);
  registerConnectedDriveAction(ConnectedVerifyAction);
  registerOverviewCard("verifyQueue", LibraryQueue);
}
