// The drive page's Reports tab: its verification cards.
import { registerDriveCard } from "../slots";
import { ImportMhlCard } from "./ImportMhlCard";
import { VerifyIntegrityCard } from "./VerifyCard";

export function registerReportsCards(): void {
  registerDriveCard("reports", "verify-integrity", VerifyIntegrityCard);
  registerDriveCard("reports", "import-mhl", ImportMhlCard);
}
