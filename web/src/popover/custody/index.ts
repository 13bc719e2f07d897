// Plugs custody into the popover: "Check in" on the newly-connected card.
import { registerCardButton } from "../drives/slots";
import { CheckInCardButton } from "./CheckInButton";

export function registerCustodyButtons(): void {
  registerCardButton(CheckInCardButton);
}
