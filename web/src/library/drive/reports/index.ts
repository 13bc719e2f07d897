// The drive page's Reports tab: its verification cards.
import { registerDriveCard } from "../slots";
import { VerifyIntegrityCard } from "./VerifyCard";

export function registerReportsCards(): void {
  registerDriveCard("reports", "verify-integrity", VerifyIntegrityCard);
}
