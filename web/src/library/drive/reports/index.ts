// The drive page's Reports tab: its verification cards; and the connected-drives "Verify".
import { registerConnectedDriveAction } from "../../drives/slots";
import { registerDriveCard } from "../slots";
import { ConnectedVerifyAction } from "./ConnectedVerify";
import { ImportMhlCard } from "./ImportMhlCard";
import { VerifyIntegrityCard } from "./VerifyCard";

export function registerReportsCards(): void {
  registerDriveCard("reports", "verify-integrity", VerifyIntegrityCard);
  registerDriveCard("reports", "import-mhl", ImportMhlCard);
  registerConnectedDriveAction(ConnectedVerifyAction);
}
